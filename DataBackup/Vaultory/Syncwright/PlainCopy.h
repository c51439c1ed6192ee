#pragma once
// Plain copies of protected product databases: made in a fresh folder that only this user can
// read (under the runtime folder), and removed with the object.
#include <filesystem>
#include <optional>
#include <string>

namespace VaultorySync {

// True when the file starts with the plain SQLite header.
bool IsPlainSqliteFile(const std::filesystem::path& file);

class PlainCopy {
 public:
  // Copies the protected database (with its write-ahead log, when there is one) and decrypts the
  // copy. Path() is empty when that failed.
  explicit PlainCopy(const std::filesystem::path& protectedFile);
  ~PlainCopy();
  PlainCopy(const PlainCopy&) = delete;
  PlainCopy& operator=(const PlainCopy&) = delete;

  const std::filesystem::path& Path() const { return plain_; }
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path plain_;
};

}  // namespace VaultorySync
