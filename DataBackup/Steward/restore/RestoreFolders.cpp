#include "DataBackup/Steward/restore/RestoreFolders.h"

#include <cstdlib>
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

// The note: the folder, then on a line of its own the restore number.
void NotePartialRestore(const std::filesystem::path& folder, int32_t restoreSeq) {
  auto note = NoteFile();
  if (!note) return;
  if (folder.empty()) {
    std::error_code ec;
    std::filesystem::remove(*note, ec);
    return;
  }
  plat::WriteFileAtomic(*note, folder.string() + "\n" + std::to_string(restoreSeq), 0600);
}

std::optional<PartialRestoreNote> PartialRestore() {
  auto note = NoteFile();
  if (!note) return std::nullopt;
  auto text = plat::ReadFileBytes(*note);
  if (!text || text->empty() || (*text)[0] != '/') return std::nullopt;
  PartialRestoreNote n;
  auto nl = text->find('\n');
  n.folder = text->substr(0, nl);
  if (nl != std::string::npos) n.restoreSeq = static_cast<int32_t>(std::strtol(text->c_str() + nl + 1, nullptr, 10));
  return n;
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

std::optional<NewRestoreFolder> RestoreFolders::MakeRestoreFolder(const std::string& label, int32_t restoreSeq,
                                                                  std::string* why) const {
  auto fail = [&](const std::string& text) -> std::optional<NewRestoreFolder> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  auto parent = plat::winpath::ToHost(restoreParent);
  if (!parent) return fail("the folder cannot be mapped: " + restoreParent);
  plat::CreateFolderChain(*parent);
  const bool shared = plat::OthersMayWrite(*parent);
  std::string windowsParent = plat::winpath::AddBackslash(restoreParent);
  for (int i = 1; i < 1000; ++i) {
    const std::string name = i == 1 ? label : label + "_" + std::to_string(i);
    std::error_code ec;
    if (std::filesystem::symlink_status(*parent / name, ec).type() != std::filesystem::file_type::not_found) continue;
    // Noted first: a restore killed once the folder is made always has it removed.
    NotePartialRestore(*parent / name, restoreSeq);
    bool taken = false;
    auto made = plat::OwnFolder::MakeNew(*parent, name, shared ? 0700 : 0755, &taken, why);
    if (made) return NewRestoreFolder{std::move(*made), windowsParent + name, *parent / name, shared};
    if (!taken) {
      NotePartialRestore({});
      return std::nullopt;
    }
  }
  NotePartialRestore({});
  return fail("no free restore folder below " + restoreParent);
}

}  // namespace steward
