/*
 * Wraps POSIX file descriptors as the reference-counted input and output streams that the library
 * reads and writes through, and converts between FILETIME and Unix time. The static factories open
 * or adopt a descriptor, the stream then owns it, and dropping the last reference closes it if it
 * is still open. A mutex in each stream keeps a seek and a transfer from running at once on the
 * shared file position, though a Seek followed by a Read remains two separate steps. For output,
 * the size and time must be set before Close, which gives up the descriptor.
 */
#include "libs/SevenZip/FileStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace sz {

namespace {
constexpr uint64_t kEpochDiff = 116444736000000000ull;  // 1601-01-01 to 1970-01-01 in 100 ns
constexpr off_t kSequentialHintBytes = 1 << 20;

int OpenFd(const std::filesystem::path& path, int flags, int* err) {
  // O_CLOEXEC keeps the descriptor out of programs started by exec. The mode 0644, reduced by the
  // umask, matters only when O_CREAT makes the file.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0 && err) *err = errno;
  return fd;
}

HRESULT SeekFd(int fd, int64_t offset, uint32_t origin, uint64_t* newPosition) {
  int whence = origin == seek_origin::kSet ? SEEK_SET : origin == seek_origin::kCur ? SEEK_CUR
                                                      : origin == seek_origin::kEnd ? SEEK_END : -1;
  if (whence < 0) return STG_E_INVALIDFUNCTION;
  off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (pos < 0) return HResultFromErrno(errno);
  if (newPosition) *newPosition = static_cast<uint64_t>(pos);
  return S_OK;
}
}  // namespace

// Times before 1601 have no FILETIME form and become 0. One second and 500 ns gives 10000000 + 5 +
// 116444736000000000 = 116444736010000005, then split into its low and high 32 bits.
FILETIME FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  int64_t v = seconds * 10000000 + nanoseconds / 100 + static_cast<int64_t>(kEpochDiff);
  if (v < 0) v = 0;
  uint64_t u = static_cast<uint64_t>(v);
  return FILETIME{static_cast<uint32_t>(u), static_cast<uint32_t>(u >> 32)};
}

uint64_t FileTimeValue(FILETIME ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

void FileTimeToUnix(FILETIME ft, int64_t* seconds, uint32_t* nanoseconds) {
  // Times past the largest signed value (year 30828) are taken as that value.
  const uint64_t raw = std::min<uint64_t>(FileTimeValue(ft), static_cast<uint64_t>(INT64_MAX));
  int64_t v = static_cast<int64_t>(raw) - static_cast<int64_t>(kEpochDiff);
  int64_t s = v / 10000000;
  int64_t rest = v % 10000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative rest, while
  // nanoseconds must not be negative. One tick before 1970, v = -1 gives s = 0 and rest = -1,
  // which become s = -1 and rest = 9999999, that is 999999900 ns.
  if (rest < 0) {
    rest += 10000000;
    --s;
  }
  *seconds = s;
  *nanoseconds = static_cast<uint32_t>(rest * 100);
}

// ---- InFileStream

ComPtr<InFileStream> InFileStream::Open(const std::filesystem::path& path, int* err) {
  int fd = OpenFd(path, O_RDONLY, err);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Opening a directory read-only succeeds, so it has to be turned away here. If fstat itself
  // fails, st is still all zero and does not look like a directory, so errno is what gets
  // reported.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    if (err) *err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return nullptr;
  }
  // A small file is read in one go: telling the kernel how would cost a call more than it saves.
  if (st.st_size >= kSequentialHintBytes) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ComPtr<InFileStream>(new InFileStream(fd, static_cast<int64_t>(st.st_size)));
}

ComPtr<InFileStream> InFileStream::FromFd(int fd) { return ComPtr<InFileStream>(new InFileStream(fd)); }

InFileStream::~InFileStream() {
  if (fd_ < 0) return;
  struct stat st {};
  // Must run before the close, as fstat needs the open descriptor. Exceptions from the callback
  // are swallowed because one leaving the destructor would end the program.
  if (onRelease_ && ::fstat(fd_, &st) == 0) {
    try {
      onRelease_(st);
    } catch (...) {
    }
  }
  ::close(fd_);
}

HRESULT InFileStream::Read(void* data, uint32_t size, uint32_t* processed) noexcept {
  if (processed) *processed = 0;
  if (abort_ && abort_->load(std::memory_order_relaxed)) return E_ABORT;
  std::lock_guard lock(mu_);
  for (;;) {
    ssize_t n = ::read(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return HResultFromErrno(errno);
    // A short read is passed on as it is; 0 bytes with S_OK means the end of the file.
    if (processed) *processed = static_cast<uint32_t>(n);
    return S_OK;
  }
}

HRESULT InFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept {
  std::lock_guard lock(mu_);
  return SeekFd(fd_, offset, origin, newPosition);
}

HRESULT InFileStream::GetSize(uint64_t* size) noexcept {
  if (!size) return E_POINTER;
  // The library asks right after the open, which has just looked.
  if (size_ >= 0) {
    *size = static_cast<uint64_t>(size_);
    return S_OK;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return HResultFromErrno(errno);
  *size = static_cast<uint64_t>(st.st_size);
  return S_OK;
}

// ---- OutFileStream

ComPtr<OutFileStream> OutFileStream::Create(const std::filesystem::path& path, int* err) {
  int fd = OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC, err);
  if (fd < 0) return nullptr;
  return FromFd(fd);
}

ComPtr<OutFileStream> OutFileStream::CreateNew(const std::filesystem::path& path, int* err) {
  int fd = OpenFd(path, O_WRONLY | O_CREAT | O_EXCL, err);
  if (fd < 0) return nullptr;
  return FromFd(fd);
}

ComPtr<OutFileStream> OutFileStream::FromFd(int fd) { return ComPtr<OutFileStream>(new OutFileStream(fd)); }

OutFileStream::~OutFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

HRESULT OutFileStream::Write(const void* data, uint32_t size, uint32_t* processed) noexcept {
  if (processed) *processed = 0;
  std::lock_guard lock(mu_);
  if (fd_ < 0) return E_FAIL;
  const char* p = static_cast<const char*>(data);
  uint32_t done = 0;
  // Unlike Read, this goes on until all bytes are written, since write may accept only a part. On
  // an error the caller still learns how many bytes went out.
  while (done < size) {
    ssize_t n = ::write(fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (processed) *processed = done;
      HRESULT hr = HResultFromErrno(errno);
      if (firstError_ == S_OK) firstError_ = hr;
      return hr;
    }
    done += static_cast<uint32_t>(n);
  }
  // Counts bytes passed to write, not the file size: a range rewritten after a Seek is counted
  // again.
  written_.fetch_add(done);
  if (processed) *processed = done;
  return S_OK;
}

HRESULT OutFileStream::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) noexcept {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return E_FAIL;
  return SeekFd(fd_, offset, origin, newPosition);
}

HRESULT OutFileStream::SetSize(uint64_t newSize) noexcept {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return E_FAIL;
  if (::ftruncate(fd_, static_cast<off_t>(newSize)) != 0) return HResultFromErrno(errno);
  return S_OK;
}

HRESULT OutFileStream::SetModificationTime(FILETIME time) noexcept {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return E_FAIL;
  int64_t s;
  uint32_t ns;
  FileTimeToUnix(time, &s, &ns);
  struct timespec ts[2];
  // UTIME_OMIT leaves the access time alone. Set the time after the last write, because a later
  // write moves it to the present.
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = static_cast<time_t>(s);
  ts[1].tv_nsec = static_cast<long>(ns);
  if (::futimens(fd_, ts) != 0) return HResultFromErrno(errno);
  return S_OK;
}

HRESULT OutFileStream::Close() noexcept {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return E_FAIL;
  int fd = fd_;
  // Cleared before the close and whatever its result, so neither the destructor nor a second Close
  // can close a descriptor number that may already belong to another file.
  fd_ = -1;
  HRESULT closeHr = ::close(fd) != 0 ? HResultFromErrno(errno) : S_OK;
  return firstError_ != S_OK ? firstError_ : closeHr;
}

}  // namespace sz
