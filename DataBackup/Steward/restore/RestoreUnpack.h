#pragma once
// Unpacking of one downloaded archive into a target folder: 7z archives through the 7-Zip
// binding (with the second, upper-case password), ".zip" archives through libzip.
//
// Every entry is checked before anything is written: a name that is absolute, climbs out
// (".."), carries a drive prefix, or an entry that is a symbolic link refuses the whole archive
// (the backup never packs links). Files are written below the target only.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/PackedStrings.h"

namespace sz { class Library; }

namespace steward {

enum class UnpackStatus {
  Ok,
  Cancelled,      // the cancel flag stopped it
  WrongPassword,  // no password opened it
  Unsafe,         // an entry would leave the target or is a link; nothing was written
  Empty,          // a 0-byte file or an archive without entries
  Failed,         // not an archive, damaged, or a file could not be written
};
const char* UnpackStatusName(UnpackStatus s);

// Relative paths ('/'-separated), each kept once, in the order first added, in one block of text
// (a restore of many files keeps no string per file).
class PathList {
 public:
  // False when the path is in the list already.
  bool Add(std::string_view path);
  size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  std::string_view operator[](size_t i) const { return paths_[i]; }

 private:
  PackedStrings paths_;
  std::vector<uint32_t> slots_;  // hash table of positions + 1; 0: free
};

struct UnpackResult {
  UnpackStatus status = UnpackStatus::Ok;
  std::string message;
  PathList written;  // files written, each once, below the target
  bool zipEntryError = false;  // ZIP: an entry could not be read or written (the message describes it)
  bool ok() const { return status == UnpackStatus::Ok; }
};

struct UnpackControl {
  const std::atomic<bool>* cancel = nullptr;
  // done and total bytes of the archive's content; called one at a time.
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// 7z: opens with `password`, and when that is refused as wrong, with `secondPassword`; an
// extraction that fails for any reason but a stop is made again with `secondPassword`.
// Before extracting, deletes the "-shm" and "-wal" companions in the target of every ".ddf"
// entry. The target folder is created when missing.
UnpackResult Unpack7z(const std::shared_ptr<const sz::Library>& lib, const std::filesystem::path& archive,
                      const std::filesystem::path& target, const std::string& password,
                      const std::optional<std::string>& secondPassword, const UnpackControl& control);

// ZIP (libzip): every entry, in order, with its stored path, decrypted with `password` when it
// is encrypted.
UnpackResult UnpackZip(const std::filesystem::path& archive, const std::filesystem::path& target,
                       const std::string& password, const UnpackControl& control);

}  // namespace steward
