#include "DataBackup/Steward/restore/RestoreFolders.h"

#include <stdexcept>
#include <system_error>

#include "common/InstallFolder.h"
#include "platform/fs.h"
#include "platform/winpath.h"

namespace steward {
namespace {

std::optional<std::filesystem::path> NoteFile() {
  auto folder = vo::InstallHostFolder();
  if (!folder) return std::nullopt;
  return *folder / "RestorePartial.txt";
}

}  // namespace

void NotePartialRestore(const std::filesystem::path& folder) {
  auto note = NoteFile();
  if (!note) return;
  if (folder.empty()) {
    std::error_code ec;
    std::filesystem::remove(*note, ec);
    return;
  }
  plat::WriteFileAtomic(*note, folder.string(), 0600);
}

std::optional<std::filesystem::path> PartialRestore() {
  auto note = NoteFile();
  if (!note) return std::nullopt;
  auto text = plat::ReadFileBytes(*note);
  if (!text || text->empty() || (*text)[0] != '/') return std::nullopt;
  return std::filesystem::path(*text);
}

RestoreFolders RestoreFolders::Read(SQLite::Database& serviceDb) {
  std::string dir = serviceDb.QueryScalar("select value FROM BACKUP_CONFIG where Key=?", {std::string("RESTOREDIR")});
  RestoreFolders f;
  if (!dir.empty()) {
    f.base = plat::winpath::AddBackslash(dir);
    f.restoreParent = f.base;
  } else {
    f.base = vo::GetInstallPath();
    if (f.base.empty()) throw std::runtime_error("the install folder is unknown");
    f.restoreParent = f.base + "restore\\";
  }
  f.downloadFolder = f.base + "restore\\down\\";
  return f;
}

std::optional<plat::OwnFolder> RestoreFolders::OpenDownloadFolder(bool create, std::string* why) const {
  auto host = plat::winpath::ToHost(base);
  if (!host) {
    if (why != nullptr) *why = "the folder cannot be mapped: " + base;
    return std::nullopt;
  }
  return plat::OwnFolder::Open(*host, {"restore", "down"}, create, why);
}

}  // namespace steward
