/*
 * Works out where a restore reads and writes, makes those folders and keeps two small note files
 * in the install folder about them. A note holds a path and, once known, the device and inode of
 * the folder made, so that later code can tell that folder from another one under the same name.
 * Deletion and reuse both compare this identity first; without it a folder may go only when it is
 * empty. Without an install folder no note is written or read, and the folders then count as
 * unknown.
 */
#include "DataBackup/Steward/restore/RestoreFolders.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/fs.h"
#include "platform/winpath.h"

namespace steward {
namespace {

std::optional<std::filesystem::path> NoteFile(const char* name) {
  auto folder = vo::InstallHostFolder();
  if (!folder) return std::nullopt;
  return *folder / name;
}

constexpr const char* kPartialNote = "RestorePartial.txt";
constexpr const char* kDownloadNote = "RestoreDown.txt";

std::string IdText(const std::optional<plat::FolderId>& id) {
  return id ? std::to_string(id->dev) + " " + std::to_string(id->ino) : std::string();
}

// Reads back what IdText wrote: "12 345" gives dev 12 and ino 345. Exactly one space must follow
// the first number; an empty or damaged line gives nullopt, which callers treat as an unknown
// identity.
std::optional<plat::FolderId> IdFrom(const std::string& line) {
  char* end = nullptr;
  plat::FolderId id;
  id.dev = std::strtoull(line.c_str(), &end, 10);
  if (end == line.c_str() || *end != ' ') return std::nullopt;
  const char* ino = end + 1;
  id.ino = std::strtoull(ino, &end, 10);
  if (end == ino) return std::nullopt;
  return id;
}

// A note: lines of text; nullopt when there is none or its first line is no absolute path.
std::optional<std::vector<std::string>> ReadNote(const char* name) {
  auto note = NoteFile(name);
  if (!note) return std::nullopt;
  auto text = plat::ReadFileBytes(*note);
  if (!text || text->empty() || (*text)[0] != '/') return std::nullopt;
  std::vector<std::string> lines;
  // The bound includes the size, so text ending in a newline yields a last empty line: "/a\n"
  // gives "/a" and "". Without a further newline, at becomes size + 1 and the loop ends.
  for (size_t at = 0; at <= text->size();) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    lines.push_back(text->substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

void WriteNote(const char* name, const std::filesystem::path& folder, const std::string& rest) {
  auto note = NoteFile(name);
  if (!note) return;
  // An empty folder means the note is to be deleted; a note that is already gone is no error.
  if (folder.empty()) {
    std::error_code ec;
    std::filesystem::remove(*note, ec);
    return;
  }
  // The path has to come first, because ReadNote rejects a note that does not begin with a slash.
  plat::WriteFileAtomic(*note, folder.string() + "\n" + rest, 0600);
}

}  // namespace

// The note: the folder, then on lines of their own the restore number and, once it is made, the
// folder's device and inode.
void NotePartialRestore(const std::filesystem::path& folder, int32_t restoreSeq, std::optional<plat::FolderId> id) {
  WriteNote(kPartialNote, folder, std::to_string(restoreSeq) + (id ? "\n" + IdText(id) : std::string()));
}

std::optional<PartialRestoreNote> PartialRestore() {
  auto lines = ReadNote(kPartialNote);
  if (!lines) return std::nullopt;
  PartialRestoreNote n;
  n.folder = (*lines)[0];
  // The later lines are optional: a note holding only the path leaves restoreSeq at 0 and the
  // identity unset.
  if (lines->size() > 1) n.restoreSeq = static_cast<int32_t>(std::strtol((*lines)[1].c_str(), nullptr, 10));
  if (lines->size() > 2) n.id = IdFrom((*lines)[2]);
  return n;
}

void NoteDownloadFolder(const std::filesystem::path& folder, std::optional<plat::FolderId> id) {
  WriteNote(kDownloadNote, folder, IdText(id));
}

std::optional<MadeFolderNote> DownloadFolderNote() {
  auto lines = ReadNote(kDownloadNote);
  if (!lines) return std::nullopt;
  MadeFolderNote n;
  n.folder = (*lines)[0];
  // A note written without an identity has an empty second line, which IdFrom turns into nullopt.
  if (lines->size() > 1) n.id = IdFrom((*lines)[1]);
  return n;
}

bool RemoveMadeFolder(const std::filesystem::path& path, std::optional<plat::FolderId> id) {
  // A folder that cannot be opened counts as removed only when nothing stands under the name.
  // symlink_status looks at the name itself, so even a dangling link gives false.
  auto folder = plat::OwnFolder::Open(path.parent_path(), {path.filename().string()}, false);
  if (!folder) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found;
  }
  if (id) {
    // The identity is taken from the opened folder, not from its name, so a different folder put
    // there since the note was written is kept.
    if (folder->Id() == id) return folder->Remove();
    LogLine("left alone, not the folder made here: " + path.string());
    return false;
  }
  if (folder->RemoveIfEmpty()) return true;
  LogLine("left alone, a folder not known to be made here: " + path.string());
  return false;
}

RestoreFolders RestoreFolders::Read(SQLite::Database& serviceDb) {
  std::string dir = serviceDb.QueryScalar("select value FROM BACKUP_CONFIG where Key=?", {std::string("RESTOREDIR")});
  RestoreFolders f;
  // With the setting "D:\r", restore folders go directly below "D:\r\" and downloads to
  // "D:\r\restore\down\". Without it, an install folder "C:\x\" gives "C:\x\restore\" as the
  // parent and "C:\x\restore\down\" for downloads.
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
  auto restore = plat::OwnFolder::Open(*host, {"restore"}, create, why);
  if (!restore) return std::nullopt;
  const std::filesystem::path named = *host / "restore" / "down";
  auto note = DownloadFolderNote();
  // The noted identity counts only for this very path. After the base folder changes, an existing
  // "down" is therefore treated as unknown.
  const std::optional<plat::FolderId> made = note && note->folder == named ? note->id : std::nullopt;
  // Below the folder held open, never by its name again.
  const std::filesystem::path at = restore->Path();
  std::string found;
  if (auto down = plat::OwnFolder::Open(at, {"down"}, false, &found)) {
    if (made && down->Id() == made) return down;
    // Not the one made here: an empty one is made anew, anything in it is left alone.
    if (!down->RemoveIfEmpty()) {
      if (why != nullptr) *why = named.string() + " is not the folder made here and is not empty: left alone";
      LogLine("OpenDownloadFolder: " + named.string() + " left alone, not the folder made here");
      return std::nullopt;
    }
  } else {
    std::error_code ec;
    // Opening failed: go on only if the name is free. Anything else there, such as a link, stays
    // in place and the reason from the open is passed on.
    if (std::filesystem::symlink_status(at / "down", ec).type() != std::filesystem::file_type::not_found) {
      if (why != nullptr) *why = found;
      return std::nullopt;
    }
  }
  // By now an empty unknown folder has been removed, so a call without create also serves as a
  // cleanup.
  if (!create) return std::nullopt;
  auto down = plat::OwnFolder::MakeNew(at, "down", 0700, nullptr, why);
  if (down) NoteDownloadFolder(named, down->Id());
  return down;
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
  // When others can write to the parent, the new folder gets 0700 instead of 0755, and the result
  // carries the flag so that its files can be restricted too.
  const bool shared = plat::OthersMayWrite(*parent);
  std::string windowsParent = plat::winpath::AddBackslash(restoreParent);
  for (int i = 1; i < 1000; ++i) {
    // The names tried are the label, then label_2 up to label_999.
    const std::string name = i == 1 ? label : label + "_" + std::to_string(i);
    std::error_code ec;
    if (std::filesystem::symlink_status(*parent / name, ec).type() != std::filesystem::file_type::not_found) continue;
    // Noted first: a restore killed once the folder is made always has it removed.
    NotePartialRestore(*parent / name, restoreSeq);
    bool taken = false;
    auto made = plat::OwnFolder::MakeNew(*parent, name, shared ? 0700 : 0755, &taken, why);
    if (made) {
      NotePartialRestore(*parent / name, restoreSeq, made->Id());
      return NewRestoreFolder{std::move(*made), windowsParent + name, *parent / name, shared};
    }
    // A name taken between the check above and the creation moves on to the next number, whose
    // note replaces this one. Any other failure ends the search and drops the note, since no
    // folder was made.
    if (!taken) {
      NotePartialRestore({});
      return std::nullopt;
    }
  }
  NotePartialRestore({});
  return fail("no free restore folder below " + restoreParent);
}

}  // namespace steward
