#pragma once
// The folders of a restore (Windows form): the base folder B (the "RESTOREDIR" setting or the
// install folder), the download folder B\restore\down\ and the parent of the restore folders.
#include <optional>
#include <string>

#include "libs/Dbshim/Dbshim.h"
#include "platform/fs.h"

namespace steward {

// The restore folder being filled is noted in the install folder until its restore ends (empty:
// the note goes), so that a restore killed meanwhile has its partial folder removed at the next
// start (RemoveRestoreLeftovers).
void NotePartialRestore(const std::filesystem::path& folder);
std::optional<std::filesystem::path> PartialRestore();

struct RestoreFolders {
  std::string base;            // B, ending in a backslash
  std::string downloadFolder;  // B + "restore\down\"
  std::string restoreParent;   // "RESTOREDIR\" or "<install>restore\"; the label follows

  // Reads "RESTOREDIR" of BACKUP_CONFIG. Throws SQLite::Exception, or std::runtime_error when
  // neither the setting nor the install folder is known.
  static RestoreFolders Read(SQLite::Database& serviceDb);

  // The download folder held open: "restore" and "down" below B are never followed as links and
  // must be this user's folders (made when missing and `create` is set). B may be a shared folder.
  std::optional<plat::OwnFolder> OpenDownloadFolder(bool create, std::string* why = nullptr) const;
};

}  // namespace steward
