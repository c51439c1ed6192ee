#pragma once
// The folders of a restore (Windows form): the base folder B (the "RESTOREDIR" setting or the
// install folder), the download folder B\restore\down\ and the parent of the restore folders.
#include <cstdint>
#include <optional>
#include <string>

#include "libs/Dbshim/Dbshim.h"
#include "platform/fs.h"

namespace steward {

// The restore folder being filled is noted in the install folder, before it is made, and with its
// identity once made, until its restore ends (empty: the note goes), so that a restore killed
// meanwhile has its partial folder removed at the next start (CloseLeftOpenRestores) unless its run
// was recorded restored.
struct PartialRestoreNote {
  std::filesystem::path folder;
  int32_t restoreSeq = 0;            // 0: not known
  std::optional<plat::FolderId> id;  // none: not made yet when noted
};
void NotePartialRestore(const std::filesystem::path& folder, int32_t restoreSeq = 0,
                        std::optional<plat::FolderId> id = std::nullopt);
std::optional<PartialRestoreNote> PartialRestore();

// The download folder the agent made, noted with its identity until it is removed (empty: the
// note goes).
struct MadeFolderNote {
  std::filesystem::path folder;
  std::optional<plat::FolderId> id;
};
void NoteDownloadFolder(const std::filesystem::path& folder, std::optional<plat::FolderId> id = std::nullopt);
std::optional<MadeFolderNote> DownloadFolderNote();

// Removes the folder at `path` (this user's, its name never followed as a link) with everything in
// it when it is the folder `id` names; one whose identity was never known only when it is empty.
// Anything else under that name is left alone. True when nothing stands under the name afterwards.
bool RemoveMadeFolder(const std::filesystem::path& path, std::optional<plat::FolderId> id);

// A new restore folder, held open: made here (never an existing name) and used through its handle.
struct NewRestoreFolder {
  plat::OwnFolder folder;
  std::string windowsPath;          // as the user knows it, no trailing backslash
  std::filesystem::path hostPath;   // by its name, to show it
  bool isPrivate = false;           // 0700, its files to become 0600: the parent is shared
};

struct RestoreFolders {
  std::string base;            // B, ending in a backslash
  std::string downloadFolder;  // B + "restore\down\"
  std::string restoreParent;   // "RESTOREDIR\" or "<install>restore\"; the label follows

  // Reads "RESTOREDIR" of BACKUP_CONFIG. Throws SQLite::Exception, or std::runtime_error when
  // neither the setting nor the install folder is known.
  static RestoreFolders Read(SQLite::Database& serviceDb);

  // The download folder held open: "restore" and "down" below B are never followed as links and
  // must be this user's folders (made when missing and `create` is set). B may be a shared folder.
  // "down" is used only when it is the folder the agent made (noted with its identity): an empty
  // one of unknown identity is made anew, one that holds anything is left alone (nullopt).
  std::optional<plat::OwnFolder> OpenDownloadFolder(bool create, std::string* why = nullptr) const;

  // The folder of a new restore below restoreParent: the label, or "_2", "_3"... when something of
  // that name exists (a failed restore removes its folder, which must never be an earlier
  // restore's, nor a link or a folder someone else put there). Noted before it is made.
  std::optional<NewRestoreFolder> MakeRestoreFolder(const std::string& label, int32_t restoreSeq,
                                                    std::string* why = nullptr) const;
};

}  // namespace steward
