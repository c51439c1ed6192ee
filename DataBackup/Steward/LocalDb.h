#pragma once
// The agent's local databases in the install folder: file names and connections, the layout of
// every table, the creation scripts of an installation and the schema upgrade run at start-up.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/Dbshim/Dbshim.h"

namespace plat { class Clock; }

namespace steward {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ files and connections

inline constexpr int kAgentBusyTimeoutMs = 240000;
inline constexpr int kWatchdogBusyTimeoutMs = 60000;

enum class LocalDb { Service, Trans, FileHistory, File, Log };

// "BackupService.db3", "BackupTrans.db3", "BackupFileHistory.db3", "BackupFile.db3", "BackupLog.db3".
const char* LocalDbFileName(LocalDb which);
inline constexpr const char* kSnapshotDbName = "SynDB.db3";
// What the sums over the successful run details at a run's end read instead of the rows (the
// daily sums, the permanent total, the size per job): every column they need, narrow, led by the
// job so that no other lookup of the table takes it.
inline constexpr const char* kDetailSumsIndex =
    "CREATE INDEX BACKUP_START_LOG_DETAIL_Index5 ON "
    "BACKUP_START_LOG_DETAIL(JobSeq,Result,ForeverYN,ZipSize,Type,Dir_PK)";
// The permanent archives' total (the quota check) and the newest successful run's time (the daily
// sums), each read from an index of the few rows it needs.
inline constexpr const char* kPermanentSizeIndex =
    "CREATE INDEX BACKUP_START_LOG_DETAIL_Index6 ON BACKUP_START_LOG_DETAIL(ZipSize) WHERE Result=1 AND ForeverYN=1";
inline constexpr const char* kSuccessTimeIndex =
    "CREATE INDEX BACKUP_START_LOG_Index3 ON BACKUP_START_LOG(Time) WHERE Result=1";

// Host path of a database in the install folder; nullopt when the install folder is unknown
// (key or value missing or empty, drive not mapped). Callers then do nothing: there is no
// fallback to the current folder.
std::optional<fs::path> LocalDbHostPath(LocalDb which);

// Opens a connection on a host path with the given busy time-out. Throws SQLite::Exception.
SQLite::Database OpenDbAt(const fs::path& hostPath, SQLite::OpenMode mode = SQLite::OpenMode::ReadWriteCreate,
                          int busyTimeoutMs = kAgentBusyTimeoutMs);
// An agent connection: read-write, created when missing, busy time-out 240000 ms. Throws
// SQLite::Exception (SQLITE_CANTOPEN) when the install folder is unknown.
SQLite::Database OpenAgentDb(LocalDb which, SQLite::OpenMode mode = SQLite::OpenMode::ReadWriteCreate,
                             int busyTimeoutMs = kAgentBusyTimeoutMs);

// A connection held open without use (BackupFile.db3 beside the automatic login and the snapshot
// exchange); nullopt when it cannot be opened, which stops nothing.
std::optional<SQLite::Database> OpenIdleDb(LocalDb which);

// Settings of the engine's run connection to BackupService.db3: write-ahead log (which stays on
// the file for every other user), file-backed temporary storage, a 6000-page cache.
void ApplyRunConnectionSettings(SQLite::Database& db);
// "pragma wal_checkpoint;"
void CheckpointWal(SQLite::Database& db);

// ------------------------------------------------------------------ layout

// Schema versions kept in TABLE_VESION (8-digit dates, compared as text).
namespace version {
inline constexpr const char* kInstalled = "20120109";        // every versioned table at installation
inline constexpr const char* kBackupLogInstalled = "20120327";
inline constexpr const char* kStartLog = "20120210";
inline constexpr const char* kStartLogDetailMid = "20120210";
inline constexpr const char* kStartLogDetail = "20120510";
inline constexpr const char* kBackupLog = "20120329";
inline constexpr const char* kTableSync = "20120910";
inline constexpr const char* kBackupJob = "20130515";
inline constexpr const char* kFileHistory = "20161215";
}  // namespace version

// Statements creating one table of BackupService.db3 (with its indexes) as it stands at a
// version of TABLE_VESION; "" for the tables without a version row. The last versions hold every
// column and index. Throws std::invalid_argument for an unknown table or version.
std::vector<std::string> ServiceTableDdl(std::string_view table, std::string_view version);

// The tables of BackupService.db3 in creation order, and the versioned ones.
const std::vector<std::string>& ServiceTables();
struct VersionedTable {
  const char* table;
  const char* installed;  // version an installation brings (nullptr: the table is absent)
  const char* final;
};
const std::vector<VersionedTable>& VersionedTables();

// "insert or replace" of one TABLE_VESION row.
void SetTableVersion(SQLite::Database& db, std::string_view table, std::string_view version);
// The version row of a table; nullopt when there is none (a null Version reads as "").
std::optional<std::string> GetTableVersion(SQLite::Database& db, std::string_view table);

enum class SchemaLevel {
  Installation,                // versioned tables at 20120109, BACKUP_LOG at 20120327
  InstallationWithoutBackupLog,  // the same without BACKUP_LOG and its row
  Final,                       // every column and index, final versions: the upgrade does nothing
};

// Creation scripts of the databases an installation brings, run on an empty connection inside
// one transaction. BackupFile.db3 holds no table.
void CreateServiceDb(SQLite::Database& db, SchemaLevel level);
void CreateTransDb(SQLite::Database& db);
void CreateFileHistoryDb(SQLite::Database& db);
void CreateLogDb(SQLite::Database& db);
// The four tables of the snapshot database SynDB.db3 (declared types and defaults of the
// service database, no indexes).
void CreateSnapshotTables(SQLite::Database& db);

// Creates, in a host folder that exists, every installation database that is missing there
// (built under a temporary name and renamed into place); existing files are left as they are.
// Returns the file names created. Throws SQLite::Exception or std::runtime_error.
std::vector<std::string> CreateInstallationDatabases(const fs::path& hostFolder, SchemaLevel level);

// ------------------------------------------------------------------ upgrade

struct SchemaUpgradeResult {
  bool ok = true;
  int code = 0;                      // SQLite code of the failure
  std::string error;                 // "NAME[code]: text" of the failure, for the file log
  std::vector<std::string> changes;  // one line per step that changed the database
};

// The server time text (asked only when the job step needs it).
using ServerTimeFn = std::function<std::string()>;

// Brings BackupService.db3 to the final schema, step by step, each step guarded by its version
// or by inspection so that a second run changes nothing. Never throws: a failure comes back in
// the result (the steps already committed stay; the next start tries the rest again). The file
// must exist: a missing database is reported, not created.
SchemaUpgradeResult UpgradeDbSchemaAt(const fs::path& serviceDbHostPath, const ServerTimeFn& serverTime);
// The same on the install folder's BackupService.db3; an unknown install folder is a failure
// (SQLITE_CANTOPEN) and creates nothing anywhere.
SchemaUpgradeResult UpgradeDbSchema(const ServerTimeFn& serverTime);

// The start-up sequence of the session: the install-key migration, then the upgrade. The caller
// writes a failure to the file log and starts with the schema it has.
SchemaUpgradeResult RunStartupSchemaSequence(const ServerTimeFn& serverTime);

// The move of BACKUP_FILE_HISTORY into BackupFileHistory.db3 (after each login): when the version
// row reads 20120109, every row is copied in one transaction into the emptied table of the
// history database, then the version becomes 20161215; the source rows stay. Returns whether
// rows were moved. Throws SQLite::Exception (the caller reports it; the next login tries again).
bool MoveFileHistory(const fs::path& serviceDbHostPath, const fs::path& historyDbHostPath);
bool MoveFileHistory();  // on the install folder; SQLITE_CANTOPEN when it is unknown

// ------------------------------------------------------------------ shared statements

// TABLE_SYNC: one row per (Name, ID). The stamp of the last snapshot of a user, "" when none.
inline constexpr const char* kSyncTimeName = "SyncTime";
std::string ReadSyncStamp(SQLite::Database& serviceDb, std::string_view userId);
void WriteSyncStamp(SQLite::Database& serviceDb, std::string_view stamp, std::string_view userId);

// Retention of BACKUP_TRANSACTION_LOG: the 12-digit yyyyMMddHHmm of local midnight of the clock's
// day less 15 days (1296000 s), and the purge of older rows. The purge compares the Time text
// with that text (bound), never with a number, and gives the freed space back to the file
// system when it is a quarter of the file or more. Returns the rows deleted.
std::string TransactionLogCutoff(const plat::Clock& clock);
int PurgeTransactionLog(SQLite::Database& transDb, std::string_view cutoff);

// Shrinks the file (VACUUM, then a WAL checkpoint) when its free pages are a quarter of it or
// more; true when it did.
bool ReleaseFreePages(SQLite::Database& db);

// Counts, in this process, removals of run rows (BACKUP_START_LOG, BACKUP_START_LOG_DETAIL) and
// replacements of those tables: caches built from the run history compare it to know they are stale.
void NoteRunHistoryRemoval();
uint64_t RunHistoryRemovals();

}  // namespace steward
