/*
 * Recognises plain SQLite files and makes short-lived decrypted copies of protected ones. The
 * PlainCopy constructor clears old copies, copies the database and its write-ahead log into a
 * fresh private folder and decrypts there; plain_ is set only once every step has succeeded. The
 * destructor removes the folder.
 */
#include "DataBackup/Vaultory/Syncwright/PlainCopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "libs/Dbshim/Dbshim.h"
#include "platform/fs.h"
#include "platform/root.h"

namespace VaultorySync {

bool IsPlainSqliteFile(const std::filesystem::path& file) {
  static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  std::ifstream in(file, std::ios::binary);
  char buf[16] = {};
  // A file shorter than 16 bytes, an empty one included, fails here and does not count as plain.
  if (!in.read(buf, sizeof buf)) return false;
  return std::equal(buf, buf + 16, kHeader);
}

namespace {

// Copies left behind by a process that ended before removing its copy.
void RemoveStaleCopies(const std::filesystem::path& parent) {
  std::error_code ec;
  auto limit = std::filesystem::file_time_type::clock::now() - std::chrono::hours(12);
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    // A failed last_write_time returns the minimum time, which would look stale, hence the ec2
    // test.
    if (it->path().filename().string().rfind("db-", 0) == 0 && it->last_write_time(ec2) < limit && !ec2) {
      plat::RemoveTree(it->path());
    }
  }
}

}  // namespace

PlainCopy::PlainCopy(const std::filesystem::path& protectedFile) {
  std::filesystem::path parent = plat::RuntimeDir() / "plain";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  ::chmod(parent.c_str(), 0700);
  RemoveStaleCopies(parent);
  std::string tmpl = (parent / "db-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;  // mkdtemp makes the folder 0700
  // Recorded before any copying, so the destructor also cleans up after an early return below.
  folder_ = tmpl;
  std::filesystem::path copy = folder_ / "plain.db";
  if (!plat::CopyFileOverwrite(protectedFile, copy)) return;
  ::chmod(copy.c_str(), 0600);
  std::filesystem::path wal = protectedFile;
  wal += "-wal";
  if (plat::FileExists(wal)) {
    // SQLite finds the log by name beside its database, and commits not yet checkpointed exist
    // only there.
    std::filesystem::path walCopy = copy;
    walCopy += "-wal";
    if (!plat::CopyFileOverwrite(wal, walCopy)) return;
    ::chmod(walCopy.c_str(), 0600);
  }
  if (!SQLite::DecryptDB(copy.string())) return;
  plain_ = copy;
}

PlainCopy::~PlainCopy() {
  if (!folder_.empty()) plat::RemoveTree(folder_);
}

}  // namespace VaultorySync
