#pragma once
// U_Unzip: the updater's ZIP extractor. libzip opens the archive (with its consistency checks)
// and reads each entry's stored bytes; this class adds the decisions of its own:
//   - the end record must close the file (no archive comment) with the central directory right
//     before it, and every central and local header must lie inside the file;
//   - encrypted entries, methods other than stored and deflate, entries whose sizes follow
//     their data (data descriptors) and links are refused;
//   - names are CP949 (the ANSI code page) unless their UTF-8 flag is set, "\" counts as "/",
//     and no name may lead outside the target folder (absolute, drive, ".."), nor have a part
//     longer than NAME_MAX or a length of PATH_MAX or more;
//   - a deflate stream must end exactly with the entry's data and give its size; every written
//     file is read back and checked against the entry's CRC-32;
//   - a failed or cancelled extraction removes the files it wrote and the folders it created,
//     newest first; every failure is a result, nothing throws out of it;
//   - no file is given group or other write permission.
// Entries are checked when the archive is opened, so a refused archive writes nothing.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct zip;

namespace uplift {

class U_Unzip {
 public:
  struct Entry {
    std::string name;          // UTF-8, "/" as separator; folders end with "/"
    bool folder = false;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    uint16_t method = 0;
    unsigned mode = 0644;      // permission bits to give the file
    std::chrono::system_clock::time_point mtime;
    uint64_t dataOffset = 0;   // where the stored bytes start
  };
  // Called after every written piece with the bytes written by this extraction so far; true
  // cancels the extraction.
  using Progress = std::function<bool(uint64_t written)>;

  U_Unzip() = default;
  ~U_Unzip();
  U_Unzip(const U_Unzip&) = delete;
  U_Unzip& operator=(const U_Unzip&) = delete;

  // 1 when the archive opened and every entry passed the checks; on failure it is closed and
  // Error() says why. A new Open forgets everything of the previous archive.
  int Open(const std::filesystem::path& path);
  void Close();
  bool IsOpen() const { return za_ != nullptr; }
  const std::vector<Entry>& Entries() const { return entries_; }
  // Sum of the uncompressed sizes.
  uint64_t GetTotalSize() const;

  // One entry's content in memory, checked. 1 on success.
  int ExtractEntry(size_t index, uint32_t& crc, std::string& content);
  // Extracts every entry under `target` (a host folder). 1 when all were written and verified;
  // otherwise what it wrote is removed again.
  int ExtractAll(const std::filesystem::path& target);

  void SetProgress(Progress progress) { progress_ = std::move(progress); }
  const std::string& Error() const { return error_; }

 private:
  // Streams one entry's content into `sink`; false (Error() set) on any fault or a cancel.
  bool Stream(size_t index, const std::function<bool(const char*, size_t)>& sink);
  bool Fail(std::string why);

  std::filesystem::path path_;
  zip* za_ = nullptr;
  int fd_ = -1;  // for the local headers
  std::vector<Entry> entries_;
  Progress progress_;
  std::string error_;
};

}  // namespace uplift
