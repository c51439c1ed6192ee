/*
 * Two independent upkeep steps: an exception from moving the history goes to the engine's error
 * report, and a failed ini write is only logged.
 */
#include "DataBackup/Steward/restore/LoginUpkeep.h"

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/profile.h"

namespace steward {

void Check_BACKUP_FILE_HISTORY(BackupEngine& engine) {
  LogLine("Check_BACKUP_FILE_HISTORY");
  try {
    if (MoveFileHistory()) LogLine("BACKUP_FILE_HISTORY moved to BackupFileHistory.db3");
  } catch (const std::exception& e) {
    ReportDbError(engine, 36, e);
  }
}

void CheckMirrorDriver() {
  auto install = vo::InstallHostFolder();
  if (!install) return;
  const auto ini = *install / "Update.ini";
  // A missing entry reads as 0, so the first run goes on to write 3 and later runs stop here.
  if (plat::profile::GetInt(ini, "VNC", "Mirror", 0) == 3) return;
  if (!plat::profile::WriteString(ini, "VNC", "Mirror", "3")) LogLine("CheckMirrorDriver: Update.ini cannot be written");
}

}  // namespace steward
