// The local databases on the install folder, and the start-up sequence.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>

#include "DataBackup/Steward/LocalDb.h"
#include "common/InstallFolder.h"
#include "platform/clock.h"

namespace steward {

// Resolves database names against the install folder and passes the work to the functions that
// take explicit paths. An unknown folder ends differently by caller: nullopt from the lookup and
// the idle open, an exception from the agent open and the history move, a filled result from the
// upgrade. The start-up sequence migrates the install key first, because the upgrade then looks
// the folder up.
std::optional<fs::path> LocalDbHostPath(LocalDb which) {
  auto folder = vo::InstallHostFolder();
  if (!folder || folder->empty()) return std::nullopt;
  return *folder / LocalDbFileName(which);
}

SQLite::Database OpenAgentDb(LocalDb which, SQLite::OpenMode mode, int busyTimeoutMs) {
  auto path = LocalDbHostPath(which);
  if (!path) throw SQLite::Exception(SQLITE_CANTOPEN, std::string("install folder unknown: ") + LocalDbFileName(which));
  return OpenDbAt(*path, mode, busyTimeoutMs);
}

std::optional<SQLite::Database> OpenIdleDb(LocalDb which) {
  try {
    return OpenAgentDb(which);
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
}

SchemaUpgradeResult UpgradeDbSchema(const ServerTimeFn& serverTime) {
  auto path = LocalDbHostPath(LocalDb::Service);
  if (!path) {
    SchemaUpgradeResult r;
    r.ok = false;
    r.code = SQLITE_CANTOPEN;
    // The exception is built only for its text and not thrown, so this failure reaches the caller
    // through the result.
    r.error = SQLite::Exception(SQLITE_CANTOPEN, "install folder unknown: BackupService.db3").what();
    return r;
  }
  return UpgradeDbSchemaAt(*path, serverTime);
}

SchemaUpgradeResult RunStartupSchemaSequence(const ServerTimeFn& serverTime) {
  vo::MigrateInstallKey();
  return UpgradeDbSchema(serverTime);
}

bool MoveFileHistory() {
  auto service = LocalDbHostPath(LocalDb::Service);
  auto history = LocalDbHostPath(LocalDb::FileHistory);
  if (!service || !history) throw SQLite::Exception(SQLITE_CANTOPEN, "install folder unknown: BackupFileHistory.db3");
  return MoveFileHistory(*service, *history);
}

std::string TransactionLogCutoff(const plat::Clock& clock) {
  plat::LocalTime midnight = clock.Local();
  midnight.hour = midnight.minute = midnight.second = midnight.millisecond = 0;
  // 1296000 s is 15 days of 86400 s: a clock at 14:37 on 20 January gives text ending in 01050000.
  // A daylight saving change within the span shifts the result off midnight, so hour and minute
  // come from the converted time.
  auto cutoff = plat::FromLocal(midnight) - std::chrono::seconds(1296000);
  plat::LocalTime c = plat::ToLocal(cutoff);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace steward
