#include "DataBackup/Steward/restore/RestoreFolders.h"

#include <stdexcept>

#include "common/InstallFolder.h"
#include "platform/winpath.h"

namespace steward {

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

}  // namespace steward
