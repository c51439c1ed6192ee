/*
 * Builds the agent's file paths from the install folder, reads two product locations from the
 * registry, and creates, checks and removes folders. Paths come in Windows form, and each folder
 * helper maps its argument with ToHost first, returning 0 when that fails. The filesystem calls
 * take an error_code, so their failures turn into return values, and RemoveFolder leaves the
 * recursive work to RemoveContents.
 */
#include "DataBackup/Steward/session/SessionPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/registry.h"
#include "platform/winpath.h"

namespace steward {
namespace fs = std::filesystem;

std::string GetServiceDbPath() { return vo::GetInstallPath() + "BackupService.db3"; }
std::string GetTransDbPath() { return vo::GetInstallPath() + "BackupTrans.db3"; }
std::string GetFileHistoryDbPath() { return vo::GetInstallPath() + "BackupFileHistory.db3"; }
std::string GetFileDbPath() { return vo::GetInstallPath() + "BackupFile.db3"; }
std::string GetLogDbPath() { return vo::GetInstallPath() + "BackupLog.db3"; }
std::string GetSyncFolder() { return vo::GetInstallPath() + "sync"; }
std::string GetSyncFilePath(std::string_view name) { return GetSyncFolder() + "\\" + std::string(name); }

namespace {
// A missing key and a missing value both come back as "", so callers cannot tell them apart.
std::string RegValue(const char* key, const char* value) {
  auto k = plat::RegKey::Open(plat::Hive::LocalMachine, key);
  if (!k) return {};
  return k->GetString(value).value_or("");
}
}  // namespace

std::string GetLedgeraPath() {
  std::string p = RegValue("SOFTWARE\\Hollin\\Ledgera", "path");
  return p.empty() ? p : p + "\\";
}

std::string GetTallyxDbPath() { return RegValue("SOFTWARE\\Hollin\\Tallyx", "DBPath"); }

// The part after the last backslash is taken as a file name and not created: "C:\a\b\c.txt" makes
// C:\a\b. End the path with a backslash to create its last folder too.
int CreateDirectoryChain(std::string_view path) {
  size_t last = path.rfind('\\');
  if (last == std::string_view::npos) return 0;
  auto host = plat::winpath::ToHost(path.substr(0, last));
  if (!host) return 0;
  std::error_code ec;
  fs::create_directories(*host, ec);
  // Asks for the folder itself because create_directories also returns false when nothing had to
  // be created.
  return fs::is_directory(*host, ec) ? 1 : 0;
}

int FolderExists(std::string_view path) {
  auto host = plat::winpath::ToHost(path);
  if (!host) return 0;
  std::error_code ec;
  return fs::is_directory(*host, ec) && ::access(host->c_str(), X_OK) == 0 ? 1 : 0;
}

namespace {

// Removes the contents of a folder by absolute paths; false at the first failure.
bool RemoveContents(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    LogLine("RemoveFolder: cannot read " + folder.string() + ": " + ec.message());
    return false;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and only the
  // final check of ec reports the error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::path p = it->path();
    // Does not follow links: a link to a folder is deleted as an entry and its target stays
    // untouched.
    auto st = fs::symlink_status(p, ec);
    if (ec) return false;
    if (fs::is_directory(st)) {
      ::chmod(p.c_str(), 0700);  // what "attributes to normal" is for a folder here
      // The contents go first because remove takes only an empty folder. It returns false without
      // an error when the entry has already vanished, which counts as a failure here.
      if (!RemoveContents(p) || !fs::remove(p, ec) || ec) {
        LogLine("RemoveFolder: cannot remove " + p.string());
        return false;
      }
    } else {
      if (!fs::remove(p, ec) || ec) {
        LogLine("RemoveFolder: cannot remove " + p.string() + ": " + ec.message());
        return false;
      }
    }
  }
  return !ec;
}

}  // namespace

int RemoveFolder(std::string_view path, bool keep) {
  auto host = plat::winpath::ToHost(path);
  if (!host) return 0;
  std::error_code ec;
  auto st = fs::symlink_status(*host, ec);
  // Tested before ec, since a missing path may set ec as well.
  if (st.type() == fs::file_type::not_found) return 1;  // nothing to remove
  if (ec || !fs::is_directory(st)) return 0;            // cannot be looked at, or not a folder
  // Nothing is rolled back: after a failure, entries already deleted stay deleted.
  if (!RemoveContents(*host)) return 0;
  if (!keep && (!fs::remove(*host, ec) || ec)) return 0;
  return 1;
}

}  // namespace steward
