#pragma once
// File streams handed to the library. Each stream serialises its own calls (the library may call
// from its worker threads) and never lets an exception out.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>

#include "libs/SevenZip/ComBase.h"
#include "libs/SevenZip/SevenZipApi.h"

namespace sz {

class InFileStream final : public IInStream, public IStreamGetSize, public RefCounted {
 public:
  // Opens an existing file for reading; nullptr and the errno in *err on failure.
  static ComPtr<InFileStream> Open(const std::filesystem::path& path, int* err = nullptr);
  // Adopts an open descriptor.
  static ComPtr<InFileStream> FromFd(int fd);

  SZ_IMPLEMENT_UNKNOWN(IInStream, ISequentialInStream, IStreamGetSize)
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) noexcept override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept override;
  HRESULT GetSize(uint64_t* size) noexcept override;

  // Set while a read should fail with E_ABORT (a cancel reaches the library at its next read).
  void SetAbortFlag(const std::atomic<bool>* flag) { abort_ = flag; }
  // Called with what the file looks like when the stream is let go (after the library has read it),
  // unless that cannot be looked at.
  void OnRelease(std::function<void(const struct stat&)> done) { onRelease_ = std::move(done); }

  ~InFileStream() override;

 private:
  explicit InFileStream(int fd, int64_t size = -1) : fd_(fd), size_(size) {}
  std::mutex mu_;
  int fd_;
  const int64_t size_;  // the size seen at the open; -1: not looked at
  const std::atomic<bool>* abort_ = nullptr;
  std::function<void(const struct stat&)> onRelease_;
};

class OutFileStream final : public IOutStream, public RefCounted {
 public:
  // Creates the file, replacing an existing one; nullptr and the errno in *err on failure.
  static ComPtr<OutFileStream> Create(const std::filesystem::path& path, int* err = nullptr);
  // Creates a new file; fails (EEXIST) when it exists.
  static ComPtr<OutFileStream> CreateNew(const std::filesystem::path& path, int* err = nullptr);
  static ComPtr<OutFileStream> FromFd(int fd);

  SZ_IMPLEMENT_UNKNOWN(IOutStream, ISequentialOutStream)
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) noexcept override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept override;
  HRESULT SetSize(uint64_t newSize) noexcept override;

  // Sets the last-write time (100 ns units since 1601) before closing.
  HRESULT SetModificationTime(FILETIME time) noexcept;
  // Closes the file; the first write or close error, S_OK otherwise. Later calls fail.
  HRESULT Close() noexcept;
  uint64_t BytesWritten() const { return written_.load(); }

  ~OutFileStream() override;

 private:
  explicit OutFileStream(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_;
  std::atomic<uint64_t> written_{0};
  HRESULT firstError_ = S_OK;  // the first failed write, reported again by Close
};

// FILETIME <-> time since the Unix epoch.
FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds);
void FileTimeToUnix(FILETIME ft, int64_t* seconds, uint32_t* nanoseconds);
uint64_t FileTimeValue(FILETIME ft);

}  // namespace sz
