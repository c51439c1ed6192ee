#pragma once
// The folders of a restore (Windows form): the base folder B (the "RESTOREDIR" setting or the
// install folder), the download folder B\restore\down\ and the parent of the restore folders.
#include <string>

#include "libs/Dbshim/Dbshim.h"

namespace steward {

struct RestoreFolders {
  std::string base;            // B, ending in a backslash
  std::string downloadFolder;  // B + "restore\down\"
  std::string restoreParent;   // "RESTOREDIR\" or "<install>restore\"; the label follows

  // Reads "RESTOREDIR" of BACKUP_CONFIG. Throws SQLite::Exception, or std::runtime_error when
  // neither the setting nor the install folder is known.
  static RestoreFolders Read(SQLite::Database& serviceDb);
};

}  // namespace steward
