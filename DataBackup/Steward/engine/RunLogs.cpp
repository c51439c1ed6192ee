/*
 * Writes the agent's log rows and turns database failures into reports. The BACKUP_LOG writers
 * open their own connection, while ERROR_LOG rows go through the caller's. When the disk is full
 * they drop and count the row, and a shared flag lets the handler be called once until a row is
 * written again or a new handler is set. ReportDbError joins these parts, trying the file log, the
 * window, BACKUP_LOG, the server and ERROR_LOG in turn so that one failure does not stop the next.
 * The remaining functions purge, compact and rebuild tables.
 */
#include "DataBackup/Steward/engine/RunLogs.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SessionPaths.h"
#include "common/FileLog.h"
#include "platform/clock.h"

namespace steward {

namespace {
// Counts up from program start; nothing here sets it back.
std::atomic<uint64_t> g_droppedRows{0};
std::atomic<bool> g_diskFullTold{false};
std::mutex g_diskFullLock;
std::function<void()> g_diskFullHandler;

// A row that went in shows there is room again, so the next full disk is announced anew.
void RowWritten() { g_diskFullTold = false; }
}  // namespace

bool IsDiskFull(const std::exception& error) {
  if (auto* se = dynamic_cast<const SQLite::Exception*>(&error)) {
    const int primary = se->Code() & 0xff;
    if (primary == 13 /* SQLITE_FULL */) return true;
  }
  // The text is searched as well, for errors that are not SQLite exceptions or carry another code.
  const std::string m = error.what();
  return m.find("disk is full") != std::string::npos || m.find("No space left") != std::string::npos;
}

void NoteDiskFull() {
  // exchange tests and sets in one step, so of several threads failing together only one goes on
  // to the handler.
  if (g_diskFullTold.exchange(true)) return;
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(g_diskFullLock);
    // The handler is copied under the lock and called outside it. It may therefore call
    // SetDiskFullHandler without a deadlock, and a slow one holds nobody up.
    handler = g_diskFullHandler;
  }
  if (handler) handler();
}

uint64_t DroppedLogRows() { return g_droppedRows.load(); }

void SetDiskFullHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_diskFullLock);
  g_diskFullHandler = std::move(handler);
  // A disk that was already full before the handler was set is thus announced to it at the next
  // failed row.
  g_diskFullTold = false;
}

// A full disk costs the row but does not throw. Other errors are thrown on, so callers must be
// ready for them.
void WriteBackupLog(AgentSession& session, int type, std::string_view text, int error) {
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    db.Exec("insert into  BACKUP_LOG (Time,Type,Log,Error)  values ( ?,?,?,?)",
            {session.GetTimeStampMs(), int64_t{type}, std::string(text), int64_t{error}});
    RowWritten();
  } catch (const std::exception& e) {
    if (!IsDiskFull(e)) throw;
    // Counted before the log line, so that the number in the line includes this row.
    ++g_droppedRows;
    LogLine(fmt::format("WriteBackupLog: {} (dropped rows: {})", e.what(), DroppedLogRows()));
    NoteDiskFull();
  }
}

// Writes to the Log database, not to the BACKUP_LOG table of the service database. Unlike
// WriteBackupLog it passes no standard exception on, whatever the error.
void WriteEventLog(AgentSession& session, int type, std::string_view text) {
  try {
    plat::LocalTime t = session.Clock().Local();
    SQLite::Database db = OpenAgentDb(LocalDb::Log);
    db.Exec("insert or replace into BACKUP_LOG (Date,Time,Type,Log) values (?,?,?,?)",
            {fmt::format("{:04d}{:02d}{:02d}", t.year, t.month, t.day),
             fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", t.year, t.month, t.day, t.hour, t.minute, t.second),
             int64_t{type}, std::string(text)});
    RowWritten();
  } catch (const std::exception& e) {
    LogLine(std::string("WriteEventLog: ") + e.what());
    if (IsDiskFull(e)) {
      ++g_droppedRows;
      NoteDiskFull();
    }
  }
}

void WriteErrorLog(SQLite::Database& serviceDb, AgentSession& session, std::string_view text, int JobSeq,
                   int JobDetailSeq) {
  WriteErrorLogRow(serviceDb, text, JobSeq, JobDetailSeq, session.GetTimeStampMs());
}

void WriteErrorLogRow(SQLite::Database& serviceDb, std::string_view text, int JobSeq, int JobDetailSeq,
                      const std::string& stamp) {
  // Logged before the insert, so the text is on record even if the insert throws. This line is
  // only a readable copy; the statement below binds its values, so quotes in the text need no
  // escaping.
  LogLine(fmt::format("insert  into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values ( {}, {},'{}','{}')", JobSeq,
                      JobDetailSeq, text, stamp));
  serviceDb.Exec("insert  into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values ( ?,?,?,?)",
                 {int64_t{JobSeq}, int64_t{JobDetailSeq}, std::string(text), stamp});
}

namespace {

bool IsDamaged(const std::exception& error) {
  std::string m = error.what();
  if (m.find("malformed") != std::string::npos) return true;
  if (auto* se = dynamic_cast<const SQLite::Exception*>(&error)) {
    // The low byte of an extended code is its primary code: 267 & 0xff is 11, so special forms of
    // corruption are recognised too.
    int primary = se->Code() & 0xff;
    return primary == 11 /* SQLITE_CORRUPT */ || primary == 26 /* SQLITE_NOTADB */;
  }
  return false;
}

}  // namespace

// Returns the text it reported. Each database or server step has its own try block, because the
// database that just failed may well fail again here.
std::string ReportDbError(AgentSession& session, MessagePoster* window, int code, const std::exception& error) {
  std::string m = error.what();
  bool damaged = IsDamaged(error);
  std::string text = damaged ? fmt::format("DB 파일 오류:{} [{}] (프로그램 재설치 필요합니다.)", m, code)
                             : fmt::format("Error:{} [{}]", m, code);
  // The file log first: it needs no database.
  LogLine(text);
  // Posted before the database is touched again, so the window hears of the damage even if the
  // later steps fail.
  if (damaged && window) window->Post(kMsgDbMalformed, 0, 0);
  bool logged = false;
  try {
    WriteBackupLog(session, kLogBackup, text, 1);
    logged = true;
  } catch (const std::exception& e) {
    LogLine(std::string("ReportDbError: BACKUP_LOG: ") + e.what());
  }
  try {
    if (logged) {
      SendBackupLogs(session);
    } else {
      // The database cannot take the row: tell the server straight away.
      std::vector<STR_LOG_INFO> one{
          MakeLogInfo(session.GetUserId(), session.m_strProductCode, session.GetTimeStampMs(), kLogBackup, text, 1)};
      session.SetLogInfoList(one);
    }
  } catch (const std::exception& e) {
    LogLine(std::string("ReportDbError: report: ") + e.what());
  }
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    // The error code is stored in the JobSeq column, with 0 as the job detail.
    WriteErrorLog(db, session, text, code, 0);
  } catch (const std::exception& e) {
    LogLine(std::string("ReportDbError: ERROR_LOG: ") + e.what());
  }
  return text;
}

// Without a session there is no time stamp, user or server to report with, so only the file log
// gets the error, and the bare message is returned instead of the formatted text.
std::string ReportDbError(BackupEngine& engine, int code, const std::exception& error) {
  if (engine.m_pSession == nullptr) {
    LogLine(fmt::format("Error:{} [{}]", error.what(), code));
    return error.what();
  }
  return ReportDbError(*engine.m_pSession, engine.m_hMainWnd, code, error);
}

// Returns the result of PurgeTransactionLog, or -1 after an exception, which is only logged to the
// file.
int DeleteBACKUP_TRANSACTION_LOG(AgentSession& session) {
  LogLine("DeleteBACKUP_TRANSACTION_LOG");
  try {
    std::string cutoff = TransactionLogCutoff(session.Clock());
    SQLite::Database db = OpenAgentDb(LocalDb::Trans);
    return PurgeTransactionLog(db, cutoff);
  } catch (const std::exception& e) {
    LogLine(std::string("DeleteBACKUP_TRANSACTION_LOG: ") + e.what());
    return -1;
  }
}

void VacuumDb(BackupEngine& engine) {
  try {
    // SQLite refuses VACUUM inside a transaction; a newly opened connection has none of its own.
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    db.Exec("VACUUM;");
  } catch (const std::exception& e) {
    ReportDbError(engine, 100, e);
  }
}

int DeleteFolder(std::string_view path) { return RemoveFolder(path, false); }

// Rebuilds BACKUP_SCH_LOG from the transaction rows of the latest run. The table is emptied before
// the progress is checked, so it stays empty when no backup is running.
void BuildSchDBLog(BackupEngine& engine) {
  try {
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    SQLite::Database trans = OpenAgentDb(LocalDb::Trans);
    service.Exec("delete from BACKUP_SCH_LOG");
    VoBackUp::MapInfo info;
    if (!ReadProgressBlock(kProgressBlockName, info) || info.backupState == 0) return;
    std::string r = service.QueryScalar("select Seq  from BACKUP_START_LOG  order by Seq DESC limit 1");
    if (r.empty()) return;
    struct Row {
      int64_t zip = 0, ftp = 0;
    };
    using Key = std::tuple<int64_t, int64_t, int64_t>;
    std::vector<Key> order;
    std::map<Key, Row> rows;
    auto q = trans.Prepare(
        "select BackUpSeq, JobSeq,JobDetailSeq ,nType from BACKUP_TRANSACTION_LOG where BackUpSeq=? order by "
        "JobSeq,JobDetailSeq");
    q.Bind(1, int64_t{std::stoll(r)});
    // Many transaction rows fold into one per run, job and detail. Rows with nType 1 and 3 give
    // ZIP 100 and FTP 0, and a row with nType 5 then sets FTP to 100. There are no values in
    // between.
    while (q.Step()) {
      Key k{q.ColumnInt64(0), q.ColumnInt64(1), q.ColumnInt64(2)};
      auto [it, fresh] = rows.try_emplace(k);
      if (fresh) order.push_back(k);
      int64_t nType = q.ColumnInt64(3);
      if (nType == 3) it->second.zip = 100;
      if (nType == 5) it->second.ftp = 100;
    }
    SQLite::InTransaction(service, [&] {
      auto ins = service.Prepare(
          "insert  into BACKUP_SCH_LOG (BackUpSeq,JobSeq,JobDetailSeq,ZIP,FTP) values ( ?,?,?,?,?)");
      for (const auto& k : order) {
        const Row& row = rows[k];
        ins.BindAll({std::get<0>(k), std::get<1>(k), std::get<2>(k), row.zip, row.ftp});
        ins.Step();
        // SQLite does not accept new bindings on a statement that has been stepped until it is
        // reset.
        ins.Reset();
      }
    });
  } catch (const std::exception& e) {
    ReportDbError(engine, 14, e);
  }
}

}  // namespace steward
