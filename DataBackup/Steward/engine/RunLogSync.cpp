// Job and run-log synchronisation to the backup server.
#include "DataBackup/Steward/engine/RunLogSync.h"

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "common/FileLog.h"
#include "platform/text.h"

namespace steward {

SyncDailyLogRow MakeDailyLogRow(std::string_view userId, int32_t JobSeq, int32_t count, int32_t fail, int64_t zipSize,
                                std::string_view runTime, int32_t runType, int32_t runResult,
                                std::string_view lastDt, int32_t startSeq) {
  SyncDailyLogRow r;
  r.userId = userId;
  r.JobSeq = JobSeq;
  r.Time = runTime;
  r.Type = runType;
  r.Fail = fail;
  // count(a.Result) skips a NULL Result, while a detail with a note counts as failed even then.
  // Such a row can push fail above count, and the limit keeps the number from going negative.
  r.Succcess = std::max(0, count - fail);
  // The run's Result covers the whole run, in which another job may have failed. With count 5 and
  // fail 0 this job gets 1 whatever runResult is; with fail 2 it gets runResult and 3 successes.
  r.Result = fail == 0 ? 1 : runResult;
  r.ZipSize = zipSize;
  r.LastDt = lastDt;
  r.StartSeq = startSeq;
  return r;
}

// Sends jobs first and then their details, each table against its own mark, asked from the server
// on each call; no mark is kept here. A refused send is noted in ERROR_LOG and does not end the
// function, while an exception skips whatever is left and is reported under code 1.
void BackupEngine::CheckJobTableSync() {
  AgentSession& s = *m_pSession;
  LogLine("CheckJobTableSync");
  try {
    // Thrown so that a closed database takes the same way out as a failed query, through the catch
    // below.
    if (!m_ServiceDb) throw SQLite::Exception(21 /* SQLITE_MISUSE */, "the service database is not open");
    SQLite::Database& db = *m_ServiceDb;
    const std::string user = s.GetUserId();
    std::string mark = s.GetSyncLastData("BACKUP_JOB");
    // "-1" skips this table only; the details below still get their turn.
    if (mark != "-1") {
      // Rows marked as deleted are left out, and the oldest changes come first.
      SQLite::Table t = db.Query(
          "select Seq, JobName, Src_Ext, Src_No_Ext, UseYN, LastDt, Del, Type from BACKUP_JOB "
          "where del = 0 and LastDt > ? order by LastDt",
          {mark});
      std::vector<SyncJobRow> rows;
      for (bool more = t.GoFirst(); more; more = t.GoNext()) rows.push_back(SyncJobRowFrom(t, user));
      // A return of 0 means failure. The jobs go in a single call, so an empty list has to be held
      // back here.
      if (!rows.empty() && s.SetSyncJob(rows) == 0)
        WriteErrorLog(db, s, "[CheckJobTableSync] BACKUP_JOB SetSyncRecData False Return:" + s.GetLastError(), 0, 0);
    }
    mark = s.GetSyncLastData("BACKUP_JOB_DETAIL");
    if (mark != "-1") {
      SQLite::Table t = db.Query(
          "select JobSeq, Seq, Dir, CompCode, CompName, UseYN, SchTime, SchType, Master, ForeverYN, Del, LastDt, Memo "
          "from BACKUP_JOB_DETAIL where del = 0 and LastDt > ? order by LastDt",
          {mark});
      std::vector<SyncJobDetailRow> rows;
      for (bool more = t.GoFirst(); more; more = t.GoNext()) rows.push_back(SyncJobDetailRowFrom(t, user));
      // 250 rows go as 100, 100 and 50. No rows give no chunks and therefore no call.
      for (const auto& chunk : Chunks(rows)) {
        if (s.SetSyncJobDetail(chunk) == 0)
          WriteErrorLog(db, s,
                        "[SetSyncRecData] BACKUP_JOB_DETAIL SetSyncRecData False Return:" + s.GetLastError(), 0, 0);
      }
    }
  } catch (const std::exception& e) {
    ReportDbError(*this, 1, e);
  }
  LogLine("End CheckJobTableSync");
}

// Sends one row per run and job for the details changed since the server's mark. It opens a
// connection of its own instead of using m_ServiceDb, and reports exceptions under code 2.
void BackupEngine::CheckBackUpLogTableSync() {
  AgentSession& s = *m_pSession;
  LogLine("CheckBackUpLogTableSync");
  try {
    const std::string mark = s.GetSyncLastData("BACKUP_DAILY_LOG");
    if (mark == "-1") return;
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    // A detail whose archive was sent without some of its files carries a note (Memo): it failed.
    // The rows come by their LastDt index: "+" keeps the grouping from walking every row in
    // StartSeq order. The bare columns are those of the row of max(LastDt), whatever the order.
    SQLite::Table t = db.Query(
        "select a.JobSeq, count(a.Result), "
        "sum(case when a.Result <> 1 or coalesce(a.Memo, '') <> '' then 1 else 0 end) as Fail, "
        "total(a.ZipSize), b.Time, b.Type, b.Result, max(a.LastDt), a.StartSeq "
        "from BACKUP_START_LOG_DETAIL a left join BACKUP_START_LOG b on a.StartSeq = b.Seq "
        "where a.LastDt > ? group by +a.StartSeq, a.JobSeq order by a.LastDt",
        {mark});
    const std::string user = s.GetUserId();
    std::vector<SyncDailyLogRow> rows;
    for (bool more = t.GoFirst(); more; more = t.GoNext()) {
      // The arguments follow the order of the selected columns. The where clause works before the
      // grouping, so count, Fail and size cover only details newer than the mark. total() yields a
      // floating-point number, which is why the size is parsed as a double and then cut to an
      // integer.
      rows.push_back(MakeDailyLogRow(user, static_cast<int32_t>(t.GetInt64(0)), static_cast<int32_t>(t.GetInt64(1)),
                                     static_cast<int32_t>(t.GetInt64(2)),
                                     static_cast<int64_t>(std::strtod(t.Get(3).c_str(), nullptr)), t.Get(4),
                                     static_cast<int32_t>(t.GetInt64(5)),
                                     static_cast<int32_t>(t.GetInt64(6)), t.Get(7),
                                     static_cast<int32_t>(t.GetInt64(8))));
    }
    for (const auto& chunk : Chunks(rows)) {
      // A refused chunk is noted with the mark it was selected by, and the loop goes on with the
      // next one.
      if (s.SetSyncDailyLog(chunk) == 0)
        WriteErrorLog(db, s,
                      plat::Format("[BACKUP_DAILY_LOG] SetSyncDailyLog  False Return:%s,Time:%s", s.GetLastError(),
                                   mark),
                      0, 0);
    }
    LogLine("CheckBackUpLogTableSync Send End");
  } catch (const std::exception& e) {
    ReportDbError(*this, 2, e);
  }
}

}  // namespace steward
