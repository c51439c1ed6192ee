// The schema upgrade of BackupService.db3 and the move of the file history.
#include <fmt/format.h>
#include <sqlite3.h>

#include "DataBackup/Steward/LocalDb.h"

namespace steward {

namespace {

using SQLite::Database;

bool IndexExists(Database& db, std::string_view index) {
  return !db.QueryScalar("SELECT 1 FROM sqlite_master WHERE type='index' AND name=?1 COLLATE NOCASE",
                         {std::string(index)})
              .empty();
}

// Every step reads its version with a finished query before it changes anything, and runs its
// changes in one transaction so that a step is either done whole or not at all.
void StepStartLog(Database& db, std::vector<std::string>& changes) {
  if (GetTableVersion(db, "BACKUP_START_LOG") != version::kInstalled) return;
  SQLite::InTransaction(db, [&] {
    db.Exec("ALTER  TABLE BACKUP_START_LOG ADD  LastDt  DATETEXT");
    db.Exec("CREATE INDEX  BACKUP_START_LOG_Index1 ON BACKUP_START_LOG(LastDt)");
    db.Exec("update  TABLE_VESION set  Version='20120210'  where name='BACKUP_START_LOG'");
    db.Exec("update  BACKUP_START_LOG set  LastDt='20120210000000000'");
  });
  changes.emplace_back("BACKUP_START_LOG 20120109 -> 20120210");
}

void StepStartLogDetail(Database& db, std::vector<std::string>& changes) {
  auto v = GetTableVersion(db, "BACKUP_START_LOG_DETAIL");
  if (!v) return;
  if (*v == version::kInstalled) {
    SQLite::InTransaction(db, [&] {
      db.Exec("ALTER  TABLE BACKUP_START_LOG_DETAIL ADD  Memo TEXT");
      db.Exec("ALTER  TABLE BACKUP_START_LOG_DETAIL ADD  LastDt  DATETEXT");
      db.Exec("CREATE INDEX  BACKUP_START_LOG_DETAIL_Index1 ON BACKUP_START_LOG_DETAIL(LastDt)");
      db.Exec("update  TABLE_VESION set  Version='20120210'  where name='BACKUP_START_LOG_DETAIL'");
      db.Exec("update  BACKUP_START_LOG_DETAIL set  LastDt='20120210000000000'");
    });
    changes.emplace_back("BACKUP_START_LOG_DETAIL 20120109 -> 20120210");
    v = version::kStartLogDetailMid;
  }
  if (*v == version::kStartLogDetailMid) {
    SQLite::InTransaction(db, [&] {
      db.Exec("CREATE INDEX  BACKUP_START_LOG_DETAIL_Index2 ON BACKUP_START_LOG_DETAIL(JobSeq,JobDetailSeq,Result,Dir_PK)");
      db.Exec("update  TABLE_VESION set  Version='20120510'  where name='BACKUP_START_LOG_DETAIL'");
    });
    changes.emplace_back("BACKUP_START_LOG_DETAIL 20120210 -> 20120510");
  }
}

void StepServerType(Database& db, std::vector<std::string>& changes) {
  if (db.ColumnExists("BACKUP_START_LOG_DETAIL", "ServerType")) return;
  db.Exec("ALTER  TABLE BACKUP_START_LOG_DETAIL ADD  [ServerType] INTEGER");
  changes.emplace_back("BACKUP_START_LOG_DETAIL + ServerType");
}

// The run lookups by number (the newest run, a run's details, a detail row) use an index on every
// installation, and so do the sums over the successful details at a run's end (kDetailSumsIndex,
// kPermanentSizeIndex, kSuccessTimeIndex).
void StepRunIndexes(Database& db, std::vector<std::string>& changes) {
  const struct {
    const char* table;
    const char* index;
    const char* ddl;
  } indexes[] = {
      {"BACKUP_START_LOG", "BACKUP_START_LOG_Index2", "CREATE INDEX BACKUP_START_LOG_Index2 ON BACKUP_START_LOG(Seq)"},
      {"BACKUP_START_LOG_DETAIL", "BACKUP_START_LOG_DETAIL_Index3",
       "CREATE INDEX BACKUP_START_LOG_DETAIL_Index3 ON BACKUP_START_LOG_DETAIL(StartSeq)"},
      {"BACKUP_START_LOG_DETAIL", "BACKUP_START_LOG_DETAIL_Index4",
       "CREATE INDEX BACKUP_START_LOG_DETAIL_Index4 ON BACKUP_START_LOG_DETAIL(Seq)"},
      {"BACKUP_START_LOG_DETAIL", "BACKUP_START_LOG_DETAIL_Index5", kDetailSumsIndex},
      {"BACKUP_START_LOG_DETAIL", "BACKUP_START_LOG_DETAIL_Index6", kPermanentSizeIndex},
      {"BACKUP_START_LOG", "BACKUP_START_LOG_Index3", kSuccessTimeIndex},
  };
  for (const auto& i : indexes) {
    if (!db.TableExists(i.table) || IndexExists(db, i.index)) continue;
    db.Exec(i.ddl);
    changes.emplace_back(std::string(i.index) + " created");
  }
}

void StepBackupLog(Database& db, std::vector<std::string>& changes) {
  auto v = GetTableVersion(db, "BACKUP_LOG");
  if (!v) {
    SQLite::InTransaction(db, [&] {
      if (!db.TableExists("BACKUP_LOG")) {
        db.Exec("CREATE TABLE [BACKUP_LOG] ( [Time] DATETEXT, [Type] INTEGER, [Log] TEXT,[Error] INTEGER)");
      } else if (!db.ColumnExists("BACKUP_LOG", "Error")) {
        // A table left without its version row keeps its rows and gains the column.
        db.Exec("ALTER  TABLE BACKUP_LOG ADD  Error INTEGER");
      }
      db.Exec("insert  into  TABLE_VESION  (Version,name) values('20120329','BACKUP_LOG')");
    });
    changes.emplace_back("BACKUP_LOG created at 20120329");
  } else if (*v == version::kBackupLogInstalled) {
    SQLite::InTransaction(db, [&] {
      db.Exec("ALTER  TABLE BACKUP_LOG ADD  Error INTEGER");
      db.Exec("update  TABLE_VESION set  Version='20120329'  where name='BACKUP_LOG'");
    });
    changes.emplace_back("BACKUP_LOG 20120327 -> 20120329");
  }
}

// One row per (Name, ID), so that "insert or replace" replaces a user's stamp: the newest stamp
// of each pair stays (stamps compare as numbers, as the snapshot exchange compares them; a row
// without a stamp counts below every stamp). Done with the move to the ID column only, so a
// database at its final version is never changed; an extra that never stops the steps after it.
void MakeTableSyncUnique(Database& db, std::vector<std::string>& changes) {
  try {
    int removed = SQLite::InTransaction(db, [&] {
      int n = db.Exec(
          "DELETE FROM TABLE_SYNC WHERE rowid NOT IN (SELECT rowid FROM (SELECT rowid, row_number() OVER ("
          "PARTITION BY Name, ifnull(ID,'') ORDER BY Version IS NULL, CAST(Version AS INTEGER) DESC, rowid DESC) "
          "AS n FROM TABLE_SYNC) WHERE n = 1)");
      db.Exec("CREATE UNIQUE INDEX TABLE_SYNC_Index1 ON TABLE_SYNC(Name, ifnull(ID,''))");
      return n;
    });
    changes.emplace_back(fmt::format("TABLE_SYNC one row per (Name, ID), {} duplicate(s) removed", removed));
  } catch (const std::exception& e) {
    changes.emplace_back(fmt::format("TABLE_SYNC left without its unique index: {}", e.what()));
  }
}

void StepTableSync(Database& db, std::vector<std::string>& changes) {
  if (GetTableVersion(db, "TABLE_SYNC") != version::kInstalled) return;
  SQLite::InTransaction(db, [&] {
    db.Exec("ALTER  TABLE TABLE_SYNC ADD  ID TEXT");
    db.Exec("update  TABLE_VESION set  Version='20120910'  where name='TABLE_SYNC'");
    std::string id = db.QueryScalar("select value  from BACKUP_CONFIG where key='ID'");
    if (!id.empty()) db.Exec("update  TABLE_SYNC set  ID=?", {id});
  });
  changes.emplace_back("TABLE_SYNC 20120109 -> 20120910");
  if (!IndexExists(db, "TABLE_SYNC_Index1")) MakeTableSyncUnique(db, changes);
}

void StepBackupJob(Database& db, const ServerTimeFn& serverTime, std::vector<std::string>& changes) {
  if (GetTableVersion(db, "BACKUP_JOB") != version::kInstalled) return;
  // The server is asked before the write lock is taken.
  const std::string t = serverTime ? serverTime() : std::string();
  SQLite::Table rows = db.Query("select seq  from BACKUP_JOB where Del>0");
  SQLite::InTransaction(db, [&] {
    auto st = db.Prepare("update  BACKUP_JOB set  LastDt=? where seq=?");
    int n = 1;
    for (bool more = rows.GoFirst(); more; more = rows.GoNext(), ++n) {
      st.Bind(1, fmt::format("{}{:03d}", t, n));
      st.Bind(2, rows.GetInt64(0));
      while (st.Step()) {
      }
      st.Reset();
    }
    db.Exec("update  TABLE_VESION set  Version='20130515'  where name='BACKUP_JOB'");
  });
  changes.emplace_back(fmt::format("BACKUP_JOB 20120109 -> 20130515, {} parked job(s) stamped", rows.GetRowCount()));
}

}  // namespace

SchemaUpgradeResult UpgradeDbSchemaAt(const fs::path& serviceDbHostPath, const ServerTimeFn& serverTime) {
  SchemaUpgradeResult r;
  try {
    Database db = OpenDbAt(serviceDbHostPath, SQLite::OpenMode::ReadWrite, kAgentBusyTimeoutMs);
    StepStartLog(db, r.changes);
    StepStartLogDetail(db, r.changes);
    StepServerType(db, r.changes);
    StepRunIndexes(db, r.changes);
    StepBackupLog(db, r.changes);
    StepTableSync(db, r.changes);
    StepBackupJob(db, serverTime, r.changes);
  } catch (const SQLite::Exception& e) {
    r.ok = false;
    r.code = e.Code();
    r.error = e.what();
  } catch (const std::exception& e) {
    r.ok = false;
    r.code = SQLITE_ERROR;
    r.error = e.what();
  }
  return r;
}

bool MoveFileHistory(const fs::path& serviceDbHostPath, const fs::path& historyDbHostPath) {
  Database service = OpenDbAt(serviceDbHostPath, SQLite::OpenMode::ReadWrite, kAgentBusyTimeoutMs);
  auto v = GetTableVersion(service, "BACKUP_FILE_HISTORY");
  if (v != version::kInstalled) return false;
  SQLite::Table rows =
      service.Query("select BackUpSeq,JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,FILE_SIZE from BACKUP_FILE_HISTORY");

  Database history = OpenDbAt(historyDbHostPath, SQLite::OpenMode::ReadWrite, kAgentBusyTimeoutMs);
  SQLite::InTransaction(history, [&] {
    history.Exec("delete from BACKUP_FILE_HISTORY");
    // Rows come in the order they were written; a later row of the same file replaces an earlier one.
    auto st = history.Prepare(
        "insert or replace into BACKUP_FILE_HISTORY (BackUpSeq,JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,FILE_SIZE) "
        "values (?,?,?, ?,?,?,?,?)");
    for (bool more = rows.GoFirst(); more; more = rows.GoNext()) {
      st.Bind(1, rows.GetInt64(0));
      st.Bind(2, rows.GetInt64(1));
      st.Bind(3, rows.GetInt64(2));
      st.Bind(4, rows.Get(3));
      st.Bind(5, rows.GetInt64(4));
      st.Bind(6, rows.Get(5));
      st.Bind(7, rows.GetInt64(6));
      st.Bind(8, rows.GetInt64(7));
      while (st.Step()) {
      }
      st.Reset();
    }
  });
  history.Close();
  service.Exec("update TABLE_VESION  set   Version='20161215'   where Name='BACKUP_FILE_HISTORY'");
  return true;
}

}  // namespace steward
