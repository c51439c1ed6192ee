// Layout of the local databases and the creation scripts of an installation.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "DataBackup/Steward/LocalDb.h"

namespace steward {

namespace {

// Holds the table layouts as SQL text keyed by table name and version, and builds new database
// files from them. Creating an installation walks the table list, picks one layout per table, runs
// it in a transaction and records the versions; each file is built under a temporary name and then
// renamed. The snapshot tables reuse the same entries, so a column change here reaches them too.
// The rest works on open databases: connection settings, version and sync rows, the transaction
// log purge, and a process-wide counter of run history removals.
struct TableDdl {
  const char* table;
  const char* version;  // "" for tables without a version row
  std::vector<std::string> statements;
};

// One entry per table and version. Later versions are what the upgrade leaves (same columns in
// the same order, same indexes), written out whole.
const std::vector<TableDdl>& AllDdl() {
  // Built once on first use and then shared. In each entry the CREATE TABLE statement must stay
  // first, because the snapshot tables take only the first statement. Both BACKUP_JOB versions
  // have the same columns but need separate entries, as the lookup matches table and version
  // exactly. The TABLE_SYNC index wraps ID in ifnull because SQLite treats nulls in a unique index
  // as distinct, which would let rows without an ID repeat.
  static const std::vector<TableDdl> ddl = {
      {"BACKUP_CONFIG", "", {"CREATE TABLE [BACKUP_CONFIG] ( [Key] TEXT NOT NULL PRIMARY KEY, [Value] TEXT)"}},
      {"BACKUP_JOB",
       version::kInstalled,
       {"CREATE TABLE [BACKUP_JOB] ( [Seq] INTEGER NOT NULL, [JobName] TEXT, [Type] INTEGER, [Src_Ext] TEXT, "
        "[Src_No_Ext] TEXT, [UseYN] INTEGER, [Del] INTEGER DEFAULT 0, [LastDt] DATETEXT)"}},
      {"BACKUP_JOB",
       version::kBackupJob,
       {"CREATE TABLE [BACKUP_JOB] ( [Seq] INTEGER NOT NULL, [JobName] TEXT, [Type] INTEGER, [Src_Ext] TEXT, "
        "[Src_No_Ext] TEXT, [UseYN] INTEGER, [Del] INTEGER DEFAULT 0, [LastDt] DATETEXT)"}},
      {"BACKUP_JOB_DETAIL",
       "",
       {"CREATE TABLE [BACKUP_JOB_DETAIL] ( [JobSeq] INTEGER NOT NULL, [Seq] INTEGER NOT NULL, [Dir] TEXT, "
        "[CompCode] TEXT, [CompName] TEXT, [UseYN] INTEGER DEFAULT 1, [SchTime] DATETEXT, [SchType] INTEGER, "
        "[Master] INTEGER, [ForeverYN] INTEGER, [Del] INTEGER DEFAULT 0, [Memo] TEXT, [LastDt] DATETEXT)"}},
      {"BACKUP_START_LOG",
       version::kInstalled,
       {"CREATE TABLE [BACKUP_START_LOG] ( [Seq] INTEGER NOT NULL, [Time] DATETEXT, [Type] INTEGER, "
        "[Result] INTEGER DEFAULT 0)"}},
      {"BACKUP_START_LOG",
       version::kStartLog,
       {"CREATE TABLE [BACKUP_START_LOG] ( [Seq] INTEGER NOT NULL, [Time] DATETEXT, [Type] INTEGER, "
        "[Result] INTEGER DEFAULT 0, [LastDt] DATETEXT)",
        "CREATE INDEX BACKUP_START_LOG_Index1 ON BACKUP_START_LOG(LastDt)",
        "CREATE INDEX BACKUP_START_LOG_Index2 ON BACKUP_START_LOG(Seq)", kSuccessTimeIndex}},
      {"BACKUP_START_LOG_DETAIL",
       version::kInstalled,
       {"CREATE TABLE [BACKUP_START_LOG_DETAIL] ( [Seq] INTEGER, [StartSeq] INTEGER, [JobSeq] INTEGER, "
        "[JobDetailSeq] INTEGER, [Result] INTEGER DEFAULT -1, [ForeverYN] INTEGER, [ZipSize] INT64, "
        "[FileCount] INTEGER, [Dir_PK] TEXT, [ZipFileName] TEXT, [Type] TEXT)"}},
      {"BACKUP_START_LOG_DETAIL",
       version::kStartLogDetailMid,
       {"CREATE TABLE [BACKUP_START_LOG_DETAIL] ( [Seq] INTEGER, [StartSeq] INTEGER, [JobSeq] INTEGER, "
        "[JobDetailSeq] INTEGER, [Result] INTEGER DEFAULT -1, [ForeverYN] INTEGER, [ZipSize] INT64, "
        "[FileCount] INTEGER, [Dir_PK] TEXT, [ZipFileName] TEXT, [Type] TEXT, [Memo] TEXT, [LastDt] DATETEXT)",
        "CREATE INDEX BACKUP_START_LOG_DETAIL_Index1 ON BACKUP_START_LOG_DETAIL(LastDt)"}},
      {"BACKUP_START_LOG_DETAIL",
       version::kStartLogDetail,
       {"CREATE TABLE [BACKUP_START_LOG_DETAIL] ( [Seq] INTEGER, [StartSeq] INTEGER, [JobSeq] INTEGER, "
        "[JobDetailSeq] INTEGER, [Result] INTEGER DEFAULT -1, [ForeverYN] INTEGER, [ZipSize] INT64, "
        "[FileCount] INTEGER, [Dir_PK] TEXT, [ZipFileName] TEXT, [Type] TEXT, [Memo] TEXT, [LastDt] DATETEXT, "
        "[ServerType] INTEGER)",
        "CREATE INDEX BACKUP_START_LOG_DETAIL_Index1 ON BACKUP_START_LOG_DETAIL(LastDt)",
        "CREATE INDEX BACKUP_START_LOG_DETAIL_Index2 ON BACKUP_START_LOG_DETAIL(JobSeq,JobDetailSeq,Result,Dir_PK)",
        "CREATE INDEX BACKUP_START_LOG_DETAIL_Index3 ON BACKUP_START_LOG_DETAIL(StartSeq)",
        "CREATE INDEX BACKUP_START_LOG_DETAIL_Index4 ON BACKUP_START_LOG_DETAIL(Seq)",
        kDetailSumsIndex, kPermanentSizeIndex}},
      {"BACKUP_SCH_LOG",
       "",
       {"CREATE TABLE [BACKUP_SCH_LOG] ( [BackUpSeq] INTEGER, [JobSeq] INTEGER, [JobDetailSeq] INTEGER, "
        "[ZIP] REAL, [FTP] REAL)"}},
      {"BACKUP_LOG",
       version::kBackupLogInstalled,
       {"CREATE TABLE [BACKUP_LOG] ( [Time] DATETEXT, [Type] INTEGER, [Log] TEXT)"}},
      {"BACKUP_LOG",
       version::kBackupLog,
       {"CREATE TABLE [BACKUP_LOG] ( [Time] DATETEXT, [Type] INTEGER, [Log] TEXT,[Error] INTEGER)"}},
      {"ERROR_LOG",
       "",
       {"CREATE TABLE [ERROR_LOG] ( [JobSeq] INTEGER, [JobDetailSeq] INTEGER, [Error] TEXT, [Time] TEXT)"}},
      {"RESTORE_START_LOG", "", {"CREATE TABLE [RESTORE_START_LOG] ( [Seq] INTEGER, [Time] TEXT, [Result] INTEGER)"}},
      {"RESTORE_START_LOG_DETAIL",
       "",
       {"CREATE TABLE [RESTORE_START_LOG_DETAIL] ( [Seq] INTEGER, [StartSeq] INTEGER, [JobSeq] INTEGER, "
        "[JobDetailSeq] INTEGER, [ZipSize] INT64, [Dir_PK] TEXT, [ZipFileName] TEXT, [Result] INTEGER)"}},
      {"TABLE_VESION", "", {"CREATE TABLE [TABLE_VESION] ( [Name] TEXT NOT NULL PRIMARY KEY, [Version] TEXT)"}},
      {"TABLE_SYNC", version::kInstalled, {"CREATE TABLE [TABLE_SYNC] ( [Name] TEXT, [Version] TEXT)"}},
      {"TABLE_SYNC",
       version::kTableSync,
       {"CREATE TABLE [TABLE_SYNC] ( [Name] TEXT, [Version] TEXT, [ID] TEXT)",
        "CREATE UNIQUE INDEX TABLE_SYNC_Index1 ON TABLE_SYNC(Name, ifnull(ID,''))"}},
      {"BACKUP_FILE_HISTORY",
       version::kInstalled,
       {"CREATE TABLE [BACKUP_FILE_HISTORY] ( [BackUpSeq] INTEGER, [JobSeq] INTEGER, [JobDetailSeq] INTEGER, "
        "[Path] TEXT, [AccessTime] INT64, [Time] TEXT, [Type] INTEGER, [FILE_SIZE] INT64)"}},
      {"BACKUP_FILE_HISTORY",
       version::kFileHistory,
       {"CREATE TABLE [BACKUP_FILE_HISTORY] ( [BackUpSeq] INTEGER, [JobSeq] INTEGER, [JobDetailSeq] INTEGER, "
        "[Path] TEXT, [AccessTime] INT64, [Time] TEXT, [Type] INTEGER, [FILE_SIZE] INT64)"}},
  };
  return ddl;
}

void ExecAll(SQLite::Database& db, const std::vector<std::string>& statements) {
  // Order matters, since an index can only be created after its table. No transaction is opened
  // here; the callers wrap the whole set in one.
  for (const auto& s : statements) db.Exec(s);
}

// Builds a database file under a temporary name and renames it into place once complete.
void BuildFile(const fs::path& target, const std::function<void(SQLite::Database&)>& build) {
  // The temporary file sits beside the target, so the rename stays within one folder and file
  // system.
  fs::path tmp = target;
  tmp += ".creating";
  std::error_code ec;
  // An interrupted earlier build may have left this file; its tables would make the plain CREATE
  // TABLE statements fail. A missing file is no error here.
  fs::remove(tmp, ec);
  {
    SQLite::Database db = OpenDbAt(tmp, SQLite::OpenMode::ReadWriteCreate);
    build(db);
    // The connection is closed before the rename, so SQLite no longer holds the file under its
    // temporary name. If the build throws, the partial file stays under that name and the next
    // attempt removes it.
    db.Close();
  }
  fs::remove(fs::path(tmp.string() + "-journal"), ec);
  fs::rename(tmp, target, ec);
  // Only the rename's outcome counts, as it overwrites the error code left by the removal before
  // it.
  if (ec) {
    fs::remove(tmp, ec);
    throw std::runtime_error("cannot create " + target.string());
  }
}

}  // namespace

const char* LocalDbFileName(LocalDb which) {
  switch (which) {
    case LocalDb::Service: return "BackupService.db3";
    case LocalDb::Trans: return "BackupTrans.db3";
    case LocalDb::FileHistory: return "BackupFileHistory.db3";
    case LocalDb::File: return "BackupFile.db3";
    case LocalDb::Log: return "BackupLog.db3";
  }
  return "";
}

SQLite::Database OpenDbAt(const fs::path& hostPath, SQLite::OpenMode mode, int busyTimeoutMs) {
  SQLite::Database db;
  // Open reports failure by return code; it becomes an exception here, with the host path added so
  // that the message tells which database failed.
  if (db.Open(hostPath.string(), mode, busyTimeoutMs) != 0) {
    throw SQLite::Exception(db.GetLastError(), db.GetLastErrorText() + " (" + hostPath.string() + ")");
  }
  return db;
}

void ApplyRunConnectionSettings(SQLite::Database& db) {
  // SQLite cannot switch to the write-ahead log inside a transaction, so this must be called with
  // none open. The two settings after it last only for this connection and have to be applied
  // again after each open; a positive cache_size counts pages, not kibibytes.
  db.Exec("PRAGMA journal_mode=WAL;");
  db.Exec("PRAGMA temp_store=FILE;");
  db.Exec("PRAGMA cache_size=6000;");
}

// Without a mode SQLite runs a passive checkpoint: it copies what it can into the database without
// waiting for readers or writers, so part of the log may remain.
void CheckpointWal(SQLite::Database& db) { db.Exec("pragma wal_checkpoint;"); }

std::vector<std::string> ServiceTableDdl(std::string_view table, std::string_view version) {
  for (const auto& d : AllDdl()) {
    // Both parts must match exactly: BACKUP_LOG with an empty version throws, because its entries
    // all carry one. The caller gets its own copy of the statements.
    if (table == d.table && version == d.version) return d.statements;
  }
  throw std::invalid_argument("no layout for " + std::string(table) + " at '" + std::string(version) + "'");
}

const std::vector<std::string>& ServiceTables() {
  // Each name needs an entry in the layout list, under its installed and final versions if it is
  // versioned and under the empty version otherwise; a name without one makes the creation of the
  // service database throw.
  static const std::vector<std::string> tables = {
      "BACKUP_CONFIG",   "BACKUP_JOB",        "BACKUP_JOB_DETAIL",        "BACKUP_START_LOG",
      "BACKUP_START_LOG_DETAIL", "BACKUP_SCH_LOG", "BACKUP_LOG",           "ERROR_LOG",
      "RESTORE_START_LOG", "RESTORE_START_LOG_DETAIL", "TABLE_VESION",     "TABLE_SYNC",
      "BACKUP_FILE_HISTORY",
  };
  return tables;
}

const std::vector<VersionedTable>& VersionedTables() {
  // BACKUP_START_LOG_DETAIL also has a layout between these two versions, which is not listed
  // because an installation starts at one end or the other.
  static const std::vector<VersionedTable> v = {
      {"BACKUP_START_LOG", version::kInstalled, version::kStartLog},
      {"BACKUP_START_LOG_DETAIL", version::kInstalled, version::kStartLogDetail},
      {"BACKUP_LOG", version::kBackupLogInstalled, version::kBackupLog},
      {"TABLE_SYNC", version::kInstalled, version::kTableSync},
      {"BACKUP_JOB", version::kInstalled, version::kBackupJob},
      {"BACKUP_FILE_HISTORY", version::kInstalled, version::kFileHistory},
  };
  return v;
}

void SetTableVersion(SQLite::Database& db, std::string_view table, std::string_view ver) {
  // The replacement works through the primary key on Name: a second call for the same table
  // overwrites its row instead of adding one.
  db.Exec("insert or replace into TABLE_VESION (Name,Version) values (?,?)",
          {std::string(table), std::string(ver)});
}

std::optional<std::string> GetTableVersion(SQLite::Database& db, std::string_view table) {
  SQLite::Table t = db.Query("select Version  from TABLE_VESION where name=?", {std::string(table)});
  if (!t.GoFirst()) return std::nullopt;
  return t.Get(0);
}

void CreateServiceDb(SQLite::Database& db, SchemaLevel level) {
  // Tables and version rows share one transaction, so a failure cannot leave tables without the
  // versions that describe them.
  SQLite::InTransaction(db, [&] {
    for (const auto& table : ServiceTables()) {
      const VersionedTable* vt = nullptr;
      for (const auto& v : VersionedTables()) {
        // The pointer refers to an element of a static vector, so it stays valid after the loop;
        // null afterwards means the table has no version row.
        if (table == v.table) vt = &v;
      }
      if (vt == nullptr) {
        ExecAll(db, ServiceTableDdl(table, ""));
        continue;
      }
      if (level == SchemaLevel::Final) {
        // The file history lives in its own database at the final version.
        if (table != "BACKUP_FILE_HISTORY") ExecAll(db, ServiceTableDdl(table, vt->final));
        continue;
      }
      // The version loop below applies the same condition, so that no row claims a BACKUP_LOG
      // table that was not created.
      if (table == "BACKUP_LOG" && level == SchemaLevel::InstallationWithoutBackupLog) continue;
      ExecAll(db, ServiceTableDdl(table, vt->installed));
    }
    // Runs after all tables exist: TABLE_VESION is created eleventh, while the first versioned
    // table, BACKUP_JOB, is second.
    for (const auto& v : VersionedTables()) {
      if (level == SchemaLevel::Final) {
        // BACKUP_FILE_HISTORY gets its final version although no such table was created here. That
        // row keeps the later history move, which acts on 20120109, from looking for source rows.
        SetTableVersion(db, v.table, v.final);
      } else if (!(std::string_view(v.table) == "BACKUP_LOG" && level == SchemaLevel::InstallationWithoutBackupLog)) {
        SetTableVersion(db, v.table, v.installed);
      }
    }
  });
}

void CreateTransDb(SQLite::Database& db) {
  SQLite::InTransaction(db, [&] {
    db.Exec(
        "CREATE TABLE [BACKUP_TRANSACTION_LOG] ( [BackUpSeq] INTEGER, [JobSeq] INTEGER, [JobDetailSeq] INTEGER, "
        "[FileName] TEXT, [Time] TEXT, [Type] TEXT, [nType] INTEGER, [Result] INTEGER, [Error] TEXT)");
  });
}

void CreateFileHistoryDb(SQLite::Database& db) {
  SQLite::InTransaction(db, [&] {
    // The columns come from the service layout, which keeps both sides of the history move alike;
    // the unique index is added here because that layout has none.
    ExecAll(db, ServiceTableDdl("BACKUP_FILE_HISTORY", version::kFileHistory));
    // One entry per file of a job detail: "insert or replace" keeps the newest.
    db.Exec(
        "CREATE UNIQUE INDEX BACKUP_FILE_HISTORY_Index1 ON BACKUP_FILE_HISTORY(JobSeq,JobDetailSeq,Path)");
  });
}

void CreateLogDb(SQLite::Database& db) {
  SQLite::InTransaction(db, [&] {
    // This BACKUP_LOG is not the service table of the same name: it has a separate Date column and
    // no version, so its layout stays out of the shared list.
    db.Exec("CREATE TABLE [BACKUP_LOG] ( [Date] TEXT, [Time] TEXT, [Type] INTEGER, [Log] TEXT)");
  });
}

void CreateSnapshotTables(SQLite::Database& db) {
  SQLite::InTransaction(db, [&] {
    // front() takes the CREATE TABLE statement and leaves the indexes behind.
    db.Exec(ServiceTableDdl("BACKUP_JOB", version::kBackupJob).front());
    db.Exec(ServiceTableDdl("BACKUP_JOB_DETAIL", "").front());
    db.Exec(ServiceTableDdl("BACKUP_START_LOG", version::kStartLog).front());
    db.Exec(ServiceTableDdl("BACKUP_START_LOG_DETAIL", version::kStartLogDetail).front());
  });
}

std::vector<std::string> CreateInstallationDatabases(const fs::path& hostFolder, SchemaLevel level) {
  if (hostFolder.empty() || !fs::is_directory(hostFolder)) {
    throw std::runtime_error("install folder does not exist: " + hostFolder.string());
  }
  std::vector<std::string> created;
  auto make = [&](LocalDb which, const std::function<void(SQLite::Database&)>& build) {
    fs::path target = hostFolder / LocalDbFileName(which);
    // An existing file is skipped whatever it contains. If a later database fails, those already
    // renamed stay, and a repeated call creates only the missing ones.
    if (fs::exists(target)) return;
    BuildFile(target, build);
    created.emplace_back(LocalDbFileName(which));
  };
  make(LocalDb::Service, [&](SQLite::Database& db) { CreateServiceDb(db, level); });
  make(LocalDb::Trans, CreateTransDb);
  make(LocalDb::FileHistory, CreateFileHistoryDb);
  // This build adds nothing, so the file comes from opening it in create mode.
  make(LocalDb::File, [](SQLite::Database&) {});
  make(LocalDb::Log, CreateLogDb);
  return created;
}

std::string ReadSyncStamp(SQLite::Database& serviceDb, std::string_view userId) {
  // Both sync statements name the ID column, so they need TABLE_SYNC at its final layout; the
  // installed one lacks it.
  return serviceDb.QueryScalar("select Version from   TABLE_SYNC where Name=? and ID=?",
                               {std::string(kSyncTimeName), std::string(userId)});
}

void WriteSyncStamp(SQLite::Database& serviceDb, std::string_view stamp, std::string_view userId) {
  // Replacement depends on the unique index over Name and ID, which keeps one stamp per user;
  // without it each call would add a row.
  serviceDb.Exec("insert  or replace into TABLE_SYNC (Name,Version,ID) values (?,?,?)",
                 {std::string(kSyncTimeName), std::string(stamp), std::string(userId)});
}

int PurgeTransactionLog(SQLite::Database& transDb, std::string_view cutoff) {
  // Time holds digit text; the cast keeps the comparison textual whatever the column's affinity.
  int n = transDb.Exec("delete from BACKUP_TRANSACTION_LOG  where CAST(Time AS TEXT) < ?", {std::string(cutoff)});
  if (n > 0) {
    // The rows are already deleted at this point, so a failed shrink must not hide the count from
    // the caller.
    try {
      ReleaseFreePages(transDb);
    } catch (const SQLite::Exception&) {
      // Busy elsewhere: the space is given back after a later purge.
    }
  }
  return n;
}

bool ReleaseFreePages(SQLite::Database& db) {
  const int64_t free = std::strtoll(db.QueryScalar("PRAGMA freelist_count").c_str(), nullptr, 10);
  const int64_t pages = std::strtoll(db.QueryScalar("PRAGMA page_count").c_str(), nullptr, 10);
  // With 1000 pages, 250 free ones reach the quarter (250 * 4 = 1000) and 249 do not (996). The
  // first test stops an empty database, where 0 < 0 would be false and let VACUUM run.
  if (free <= 0 || free * 4 < pages) return false;
  // SQLite refuses VACUUM inside a transaction, so the caller must have none open on this
  // connection.
  db.Exec("VACUUM;");
  db.QueryScalar("PRAGMA wal_checkpoint(TRUNCATE)");
  return true;
}

namespace {
// Starts at zero in each process and is not stored, so a value means something only against
// another read in the same process.
std::atomic<uint64_t> g_runHistoryRemovals{0};
}  // namespace

// The atomic increment loses no removal when threads report at once. It only signals that
// something changed, not which rows, so a cache that sees a different number has to reload.
void NoteRunHistoryRemoval() { g_runHistoryRemovals.fetch_add(1); }
uint64_t RunHistoryRemovals() { return g_runHistoryRemovals.load(); }

}  // namespace steward
