// The schedule tick: the due job details of BackupService.db3, the daily failure limit, the
// last-success cache and the long-run warning.
#include <algorithm>
#include <map>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunControl.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/engine/Schedule.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "common/FileLog.h"
#include "platform/bus.h"
#include "platform/text.h"

namespace steward {

// ------------------------------------------------------------------ shared helpers

std::string WithTrailingBackslash(std::string dir) {
  // An empty folder stays empty, since a lone backslash would turn it into a root path; "C:\Data"
  // becomes "C:\Data\" and a text already ending in one is unchanged.
  if (!dir.empty() && dir.back() != '\\') dir += '\\';
  return dir;
}

// The column numbers follow the order of the select list in kDetailSelect, so the two must change
// together. StartSeq and Seq are left for StartRun, which numbers the items when it records the
// run.
BackupQueueItem DetailItem(const SQLite::Table& row, AgentSession& session, const std::string& serverTime,
                           int32_t counter) {
  BackupQueueItem item;
  item.JobSeq = static_cast<int32_t>(row.GetInt64(0));
  item.JobDetailSeq = static_cast<int32_t>(row.GetInt64(1));
  item.Dir = row.Get(2);
  item.Src_Ext = row.Get(3);
  item.SchType = static_cast<int32_t>(row.GetInt64(4));
  item.SchTime = row.Get(5);
  item.ForeverYN = static_cast<int16_t>(row.GetInt64(6));
  item.Master = static_cast<int16_t>(row.GetInt64(7));
  item.JobType = static_cast<int32_t>(row.GetInt64(8));
  item.ZipPath = session.MakeArchivePath(item.JobSeq, item.JobDetailSeq, serverTime, counter);
  item.Password = session.GetArchivePassword(1);
  return item;
}

// A failing event row goes to the file log and no further, so record keeping cannot break off the
// work of the caller.
void BackupLogRow(AgentSession& session, int type, std::string_view text, int error) {
  try {
    WriteBackupLog(session, type, text, error);
  } catch (const std::exception& e) {
    LogLine(std::string("WriteBackupLog: ") + e.what());
  }
}

void BackupLogAndSend(AgentSession& session, int type, std::string_view text, int error) {
  BackupLogRow(session, type, text, error);
  SendBackupLogs(session);
}

namespace {

SQLite::Database OpenScheduleDb() {
  SQLite::Database db = OpenAgentDb(LocalDb::Service);
  db.ExecuteSQL("PRAGMA temp_store=FILE;");
  db.ExecuteSQL("PRAGMA cache_size=6000;");
  return db;
}

// The pointer leads into the caller's list, which must stay unchanged while it is used; nullptr
// means that no success counts for this detail.
const LastSuccessEntry* FindEntry(const std::vector<LastSuccessEntry>& list, const BackupQueueItem& item) {
  for (const auto& e : list)
    if (e.JobSeq == item.JobSeq && e.JobDetailSeq == item.JobDetailSeq) return &e;
  return nullptr;
}

}  // namespace

// ------------------------------------------------------------------ the tick

void BackupEngine::CheckSch() {
  AgentSession& s = *m_pSession;
  // While a backup or a restore holds the progress block, a tick starts nothing; its one task is
  // the long-run warning.
  if (s.IsBackUping() || s.IsRestoreing()) {
    WarnLongRunningBackup();
    LogLine("백업 진행중 리턴");
    return;
  }
  m_bCancel = 0;
  // First pass, answering just yes or no and stopping at the first due detail, so an idle tick is
  // spared the product database sync and the preparation below.
  if (IsExistSchBackUp() == 0) {
    if (m_hooks.checkWindowsAutoExit) m_hooks.checkWindowsAutoExit(*this);
    return;
  }
  try {
    s.SyncProductDatabases();
  } catch (const std::exception& e) {
    LogLine(std::string("SyncProductDatabases: ") + e.what());
  }
  std::vector<BackupQueueItem> items;
  // The list is read afresh after the sync instead of being carried over from the first pass, so
  // it can turn out empty although something was due a moment ago.
  GetSchBackUpList(items);
  if (items.empty()) {
    if (m_hooks.checkWindowsAutoExit) m_hooks.checkWindowsAutoExit(*this);
    return;
  }
  // State 1 with run 0 makes the block show a backup during the preparation, while no number
  // exists yet; StartRun sets state 1 again with the real number. A way out before that must put
  // the state back to 0.
  s.SetBackupState(1, 0);
  m_bScheduledRun = 1;
  const char* text = m_bBackupThenShutdown.load() ? "백업후 종료 백업시작" : "스케줄백업시작";
  WriteEventLog(s, 3, text);
  if (BeforeBackUp() == 0) {
    s.SetBackupState(0, 0);
    m_bScheduledRun = 0;
    return;
  }
  BackupLogAndSend(s, kLogBackup, text, 0);
  if (!m_bBackupThenShutdown.load() && m_hMainWnd != nullptr) m_hMainWnd->Post(kMsgScheduleBackupStart, 0, 0);
  plat::bus::PostToClass(kConsoleClass, kMsgScheduleBackupStart);
  // The items enter the run queue only now because BeforeBackUp empties it.
  for (auto& item : items) m_RunQue.push_back(std::move(item));
  if (!StartRun(0)) m_bScheduledRun = 0;
}

// ------------------------------------------------------------------ lists

void BackupEngine::GetBackUpList(SQLite::Database& db, std::vector<BackupQueueItem>& out) {
  AgentSession& s = *m_pSession;
  LogLine("GetBackUpList");
  try {
    const bool qor = s.GetProType() == "QOR";
    const std::string serverTime = s.GetServerTime();
    // Details with SchType 0 are left out of ordinary ticks and come in only while one of the two
    // modes is on. Master details are not listed here; GetMasterBackUpList adds them.
    const bool modeOn = m_bBackupThenShutdown.load() || m_bFullBackup.load();
    std::string sql = std::string(kDetailSelect) +
                      "where a.Del = 0 and b.Del = 0 and a.UseYN = 1 and a.Master = 0" +
                      (modeOn ? "" : " and a.SchType <> 0") + " order by a.CompCode";
    SQLite::Table t = db.Query(sql);
    LogLine("GetBackUpList 1");
    int32_t counter = 1;
    int32_t scheduleHour = 0;
    for (bool more = t.GoFirst(); more; more = t.GoNext(), ++counter) {
      BackupQueueItem item = DetailItem(t, s, serverTime, counter);
      item.Dir = WithTrailingBackslash(item.Dir);
      if (qor && scheduleHour == 0) scheduleHour = s.GetScheduleHour();
      item.SchTime = NormaliseSchTime(item.SchTime, item.SchType, qor, scheduleHour);
      out.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    // A list cut short by an error is thrown away whole, so the callers see an empty list and find
    // nothing to do.
    out.clear();
    ReportDbError(*this, 3, e);
  }
  LogLine("GetBackUpList 2");
}

void BackupEngine::GetLastSuccessTimes(SQLite::Database& db, std::vector<LastSuccessEntry>& out) {
  try {
    // Two layers are kept: m_NewestSuccess holds the newest successful run per detail,
    // m_LastSuccess the filtered list drawn from it. While the highest run number and the removal
    // count stay the same, that list is handed out again without reading the result rows.
    std::string max = db.QueryScalar("select max(seq) from BACKUP_START_LOG");
    int32_t run = static_cast<int32_t>(std::strtol(max.c_str(), nullptr, 10));
    const uint64_t removals = RunHistoryRemovals();
    if (run == m_nLastSuccessRun && removals == m_nNewestSuccessRemovals) {
      out = m_LastSuccess;
      return;
    }
    m_LastSuccess.clear();
    m_nLastSuccessRun = run;
    // With 40 as the last update and 42 as the highest run, only runs 40 to 42 are read. A whole
    // rebuild is needed when nothing is kept yet, when the highest number has gone down, or when
    // history was removed, since kept entries may then name runs that no longer exist.
    const bool whole = m_nNewestSuccessRun == 0 || run < m_nNewestSuccessRun || removals != m_nNewestSuccessRemovals;
    const int32_t since = m_nNewestSuccessRun;
    m_nNewestSuccessRun = 0;  // until the update below is complete
    m_nNewestSuccessRemovals = removals;
    if (whole) {
      m_NewestSuccess.clear();
      // Per detail the row of the newest successful run (SQLite takes the bare columns from the
      // row that gives max()).
      SQLite::Table t = db.Query(
          "select a.JobSeq, a.JobDetailSeq, b.Time, b.Type, max(b.Seq) from BACKUP_START_LOG_DETAIL a "
          "left join BACKUP_START_LOG b on a.StartSeq = b.Seq where a.Result = 1 group by a.JobSeq, a.JobDetailSeq");
      for (bool more = t.GoFirst(); more; more = t.GoNext())
        m_NewestSuccess[{static_cast<int32_t>(t.GetInt64(0)), static_cast<int32_t>(t.GetInt64(1))}] = {
            t.GetInt64(4), t.GetInt64(3), t.Get(2)};
    } else {
      // Only the runs numbered since the last update; the run that was newest then may have had
      // results still to come.
      SQLite::Table t = db.Query(
          "select a.JobSeq, a.JobDetailSeq, b.Time, b.Type, b.Seq from BACKUP_START_LOG b "
          "join BACKUP_START_LOG_DETAIL a on a.StartSeq = b.Seq where b.Seq >= ? and a.Result = 1",
          {int64_t{since}});
      for (bool more = t.GoFirst(); more; more = t.GoNext()) {
        auto [it, added] = m_NewestSuccess.try_emplace(
            {static_cast<int32_t>(t.GetInt64(0)), static_cast<int32_t>(t.GetInt64(1))});
        // The rows come in no promised order, so an older run must not replace a newer one: after
        // run 42 a row of run 41 is ignored, while run 42 itself is taken again.
        if (added || t.GetInt64(4) >= it->second.run) it->second = {t.GetInt64(4), t.GetInt64(3), t.Get(2)};
      }
    }
    m_nNewestSuccessRun = run;
    std::set<int32_t> live;
    SQLite::Table details = db.Query("select Seq from BACKUP_JOB_DETAIL where del = 0");
    for (bool more = details.GoFirst(); more; more = details.GoNext())
      live.insert(static_cast<int32_t>(details.GetInt64(0)));
    for (const auto& [key, newest] : m_NewestSuccess) {
      // Type 0 is the kind CheckSch passes to StartRun. Only the newest success is looked at: if
      // it came from another kind of run, the detail gets no entry, even when a scheduled run
      // succeeded before it.
      if (newest.type != 0 || live.count(key.second) == 0) continue;  // not a scheduled run; a deleted detail
      LastSuccessEntry e{key.first, key.second, newest.time};
      m_LastSuccess.push_back(e);
      out.push_back(e);
    }
  } catch (const std::exception& e) {
    ReportDbError(*this, 6, e);
  }
}

// Answers 1 while the detail may still run and 0 once the limit is reached: nine failed rows today
// give 1, ten give 0. A database error also gives 1, so that an unreadable log does not hold back
// the backups.
int BackupEngine::CheckTodayFailCount(std::string_view now, int32_t JobSeq, int32_t JobDetailSeq) {
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    // The day's rows come by their LastDt index (a row of the day sorts at or after the day's
    // digits), not by the detail's every failure on record; "+" keeps the planner off the latter.
    const std::string day(now.substr(0, 8));
    std::string n = db.QueryScalar(
        "select count(*) from BACKUP_START_LOG_DETAIL where LastDt >= ? and substr(LastDt, 1, 8) = ? "
        "and +JobSeq = ? and +JobDetailSeq = ? and +Result = -1",
        {day, day, int64_t{JobSeq}, int64_t{JobDetailSeq}});
    return std::strtol(n.c_str(), nullptr, 10) >= 10 ? 0 : 1;
  } catch (const std::exception& e) {
    ReportDbError(*this, 21, e);
    return 1;
  }
}

int BackupEngine::IsScheduleDue(const LastSuccessEntry* entry, const BackupQueueItem& item, std::string_view now,
                                int* doneToday) {
  if (doneToday) *doneToday = 0;
  ScheduleQuestion q;
  if (entry) q.lastSuccess = entry->Time;
  q.schType = item.SchType;
  q.schTime = item.SchTime;
  q.now = std::string(now);
  q.modeOn = m_bBackupThenShutdown.load() || m_bFullBackup.load();
  q.modeStart = m_strModeStartTime.Get();
  ScheduleAnswer a = MatchSchedule(q);
  if (a.timeError) LogLine("Time Error:" + *q.lastSuccess);
  if (a.neverFires) {
    // Reported once a day per detail, instead of being skipped without a word.
    auto key = std::make_pair(item.JobSeq, item.JobDetailSeq);
    std::string day(now.substr(0, 8));
    if (m_badScheduleReported[key] != day) {
      // The day is noted before the writes, so a failing database does not bring the same report
      // back at each tick.
      m_badScheduleReported[key] = day;
      std::string text = plat::Format("(%s) 실행될 수 없는 스케줄 시간 %s Job:%d,JobDetail:%d", item.Dir, item.SchTime,
                                      item.JobSeq, item.JobDetailSeq);
      LogLine(text);
      try {
        SQLite::Database db = OpenAgentDb(LocalDb::Service);
        WriteErrorLog(db, *m_pSession, text, item.JobSeq, item.JobDetailSeq);
      } catch (const std::exception& e) {
        ReportDbError(*this, 25, e);
      }
      BackupLogAndSend(*m_pSession, kLogBackup, text, 1);
    }
  }
  if (doneToday && a.doneToday) *doneToday = 1;
  return a.due ? 1 : 0;
}

int BackupEngine::IsExistSchBackUp() {
  AgentSession& s = *m_pSession;
  std::vector<BackupQueueItem> list;
  std::vector<LastSuccessEntry> last;
  std::string now;
  {
    // The inner block closes this connection before the loop, whose steps open their own.
    SQLite::Database db;
    try {
      db = OpenAgentDb(LocalDb::Service);
    } catch (const std::exception& e) {
      ReportDbError(*this, 3, e);
      return 0;
    }
    GetBackUpList(db, list);
    if (list.empty()) return 0;
    GetLastSuccessTimes(db, last);
  }
  // One stamp serves the whole pass, so that midnight cannot fall between two details.
  now = s.GetServerTimeStamp();
  for (const auto& item : list) {
    if (CheckTodayFailCount(now, item.JobSeq, item.JobDetailSeq) == 1) {
      if (IsScheduleDue(FindEntry(last, item), item, now) == 1) return 1;
      continue;
    }
    try {
      SQLite::Database db = OpenAgentDb(LocalDb::Service);
      // This row is written on each pass that reaches the detail. The event below goes out once a
      // day for all details together, judged by the first 8 digits of the stamp, so it names the
      // first detail found at its limit.
      WriteErrorLog(db, s,
                    plat::Format("(%s) 10번 백업실패로 작업 취소 Job:%d,JobDetail:%d", item.Dir, item.JobSeq,
                                 item.JobDetailSeq),
                    item.JobSeq, item.JobDetailSeq);
      std::string reported = m_strLastDailyLimitReport.Get();
      if (reported.empty() || reported.compare(0, 8, now, 0, 8) != 0) {
        m_strLastDailyLimitReport.Set(now);
        SQLite::Table t = db.Query("select Dir, CompCode, CompName from BACKUP_JOB_DETAIL where JobSeq = ? and Seq = ?",
                                   {int64_t{item.JobSeq}, int64_t{item.JobDetailSeq}});
        t.GoFirst();
        std::string text = plat::Format("하루 10번이상 백업실패되어 작업취소 Dir:%s,회사코드:%s,회사이름:%s", t.Get(0),
                                        t.Get(1), t.Get(2));
        LogLine(text);
        BackupLogAndSend(s, kLogBackup, text, 0);
      }
    } catch (const std::exception& e) {
      ReportDbError(*this, 25, e);
    }
  }
  LogLine("IsExistSchBackUp end");
  return 0;
}

void BackupEngine::GetSchBackUpList(std::vector<BackupQueueItem>& out) {
  std::vector<BackupQueueItem> list;
  std::vector<LastSuccessEntry> last;
  try {
    SQLite::Database db = OpenScheduleDb();
    GetBackUpList(db, list);
    if (list.empty()) return;
    GetLastSuccessTimes(db, last);
  } catch (const std::exception& e) {
    ReportDbError(*this, 3, e);
    return;
  }
  const std::string now = m_pSession->GetServerTimeStamp();
  for (auto& item : list) {
    // Details at their limit are skipped without a record here; IsExistSchBackUp does that
    // reporting.
    if (CheckTodayFailCount(now, item.JobSeq, item.JobDetailSeq) != 1) continue;
    if (IsScheduleDue(FindEntry(last, item), item, now) == 1) out.push_back(std::move(item));
  }
  if (out.empty()) return;
  std::set<int32_t> jobs;
  for (const auto& item : out) jobs.insert(item.JobSeq);
  GetMasterBackUpList(jobs, out);
  if (std::all_of(out.begin(), out.end(), [](const BackupQueueItem& i) { return i.Master == 1; })) out.clear();
}

void BackupEngine::GetMasterBackUpList(const std::set<int32_t>& jobs, std::vector<BackupQueueItem>& out) {
  if (jobs.empty()) return;
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    // Master rows come along because another detail of their job is due; their own schedule is not
    // asked. Jobs 3 and 7 give "in (?,?)", with the numbers bound in that order.
    std::string in = "where a.Master = 1 and a.JobSeq in (";
    SQLite::Params params;
    for (int32_t j : jobs) {
      in += params.empty() ? "?" : ",?";
      params.emplace_back(int64_t{j});
    }
    in += ")";
    const std::string serverTime = m_pSession->GetServerTime();
    SQLite::Table t = db.Query(std::string(kDetailSelect) + in, params);
    int32_t counter = 1;
    for (bool more = t.GoFirst(); more; more = t.GoNext(), ++counter)
      out.push_back(DetailItem(t, *m_pSession, serverTime, counter));
  } catch (const std::exception& e) {
    ReportDbError(*this, 7, e);
  }
}

bool BackupEngine::IsSchBackUpToday() {
  std::vector<BackupQueueItem> list;
  std::vector<LastSuccessEntry> last;
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    GetBackUpList(db, list);
    GetLastSuccessTimes(db, last);
  } catch (const std::exception& e) {
    ReportDbError(*this, 3, e);
    return false;
  }
  const std::string now = m_pSession->GetServerTimeStamp();
  for (const auto& item : list) {
    int done = 0;
    // Only the flag counts, not the return value, and the failure limit is not asked. One detail
    // not yet done today is enough for true; an empty list gives false.
    IsScheduleDue(FindEntry(last, item), item, now, &done);
    if (done == 0) return true;
  }
  return false;
}

void BackupEngine::WarnLongRunningBackup() {
  std::string start = m_strRunStartTime.Get();
  if (start.size() <= 10) return;
  std::string now = m_pSession->GetServerTime();
  // Only the day and the hour are compared, the minutes being cut off: a start at 09:50 and a tick
  // at 09:05 the next day already count as 24 hours.
  auto hourOnly = [](const std::string& t) { return TimeTextToPoint(t.substr(0, 10)); };
  int64_t hours = HoursBetween(hourOnly(now), hourOnly(start));
  if (hours < 24) return;
  // With the start time cleared, the length test above ends later calls, so a run is warned about
  // once; BeforeBackUp sets the time anew for the next run.
  m_strRunStartTime.Clear();
  BackupLogAndSend(*m_pSession, kLogBackup,
                   plat::Format("%d 시간동안 백업중 입니다. 백업작업 확인해 주세요.", static_cast<int>(hours)), 1);
}

}  // namespace steward
