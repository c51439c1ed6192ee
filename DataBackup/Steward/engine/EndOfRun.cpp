// End of a run: results, messages, the storage quota, the backup-then-shutdown path, and the
// automatic shutdown after scheduled backups.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>

#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "libs/Shutgate/Shutgate.h"
#include "platform/bus.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace steward {

namespace {

int32_t ReadRunResult(SQLite::Database& service, int32_t runSeq) {
  std::string r = service.QueryScalar("select Result  from BACKUP_START_LOG  where Seq=?", {int64_t{runSeq}});
  return r.empty() ? 0 : static_cast<int32_t>(std::strtol(r.c_str(), nullptr, 10));
}

void PostConsole(const RunHooks& hooks, uint32_t msg, uint64_t wParam) {
  if (hooks.console) {
    hooks.console->Post(msg, wParam, 0);
    return;
  }
  if (plat::bus::FindByClass(kConsoleClass)) plat::bus::PostToClass(kConsoleClass, msg, wParam, 0);
}

void BackupLog(AgentSession& s, int type, const std::string& text, int error) {
  try {
    WriteBackupLog(s, type, text, error);
  } catch (const std::exception& ex) {
    LogLine(plat::Format("WriteBackupLog: %s", ex.what()));
  }
}

}  // namespace

void EndBackUp(BackupEngine& e, const BackupQueueItem& item, const RunHooks& hooks) {
  AgentSession& s = *e.m_pSession;
  e.WriteLog("EndBackUp");
  e.ClearUploadMap();
  if (e.m_bCancel.load() != 0) return;  // the cancel has ended the run
  // One run, one end: a run that a cancel has ended already is not ended again.
  if (!e.ClaimRunEnd(item.StartSeq) && e.RunEnded(item.StartSeq)) return;
  WriteEventLog(s, kLogInfo, "백업완료");
  UpdateLastResult(e, item.StartSeq);
  DeleteFolder(plat::winpath::AddBackslash(vo::GetInstallPath()) + "Copy\\Lock");
  int32_t result = 0;
  std::string runTime;
  try {
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    result = ReadRunResult(service, item.StartSeq);
    runTime = service.QueryScalar("select Time from BACKUP_START_LOG where Seq=?", {int64_t{item.StartSeq}});
  } catch (const std::exception& ex) {
    ReportDbError(e, 34, ex);
  }
  e.WriteLog("JobSyncStart");
  CheckOverBackupSize(e, item.StartSeq);
  // The snapshot's tables change no more: it is made while the server hears of the run, sent after.
  std::function<void()> sendSnapshot = hooks.startSyncTable ? hooks.startSyncTable(s) : nullptr;
  if (hooks.checkJobTableSync) hooks.checkJobTableSync(e);
  if (hooks.checkBackUpLogTableSync) hooks.checkBackUpLogTableSync(e);
  SendBackupDailySum(e);
  if (sendSnapshot) {
    sendSnapshot();
  } else if (hooks.uploadSyncTable) {
    hooks.uploadSyncTable(s);
  }
  ShowPopUpResult(e, item.RunKind, item.StartSeq, hooks);
  UpLoadErrorLog(e);

  // The run state goes first, then the block turns idle: a tick that sees an idle block never
  // meets the state of the run that just ended.
  const bool shutdownMode = e.m_bBackupThenShutdown.load() != 0;
  e.Dir_PK.Clear();
  // A full backup asked for during this run has not run yet: it waits for the next tick.
  const std::string modeStart = e.m_strModeStartTime.Get();
  if (runTime.empty() || modeStart.empty() || modeStart <= runTime) e.m_bFullBackup = 0;
  e.m_bBackupThenShutdown = 0;
  e.ClearArchivedFiles();
  e.m_FailedUploads.clear();
  // The cache may have been filled during the run, before its results: the next tick reads anew.
  e.m_LastSuccess.clear();
  e.m_nLastSuccessRun = 0;
  e.TakeZipQue();
  e.TakeUploadQue();
  // The run's connections end with it; the next run's preparation opens them again.
  e.CloseRunDatabases();
  s.SetBackupState(0, 0);
  // What the run's lists and the packing took goes back to the system now, not at the next tick.
  plat::ReleaseFreeMemory();

  bool retry = false;
  if (shutdownMode) {
    if (result == 1) {
      e.WriteLog("원도우 종료");
      BackupLog(s, kLogBackup, "백업완료후 윈도우종료 합니다.", 0);
      SendBackupLogs(s);
      s.ShutDownWindows();
    } else {
      e.WriteLog("백업이 실패하여  윈도우종료 취소");
      BackupLog(s, kLogBackup, "백업이 실패하여  윈도우종료 취소 되었습니다.", 0);
      SendBackupLogs(s);
      retry = true;
    }
  }
  if (retry && e.m_nShutdownRetry.load() < 7) {
    ++e.m_nShutdownRetry;
    if (e.m_hMainWnd) e.m_hMainWnd->Post(kMsgBackupShutdownRetry, 0, 0);
  }
}

void UpdateLastResult(BackupEngine& e, int32_t runSeq) {
  AgentSession& s = *e.m_pSession;
  e.WriteLog("UpdateLastResult");
  try {
    SQLite::Database trans = OpenAgentDb(LocalDb::Trans);
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    const int64_t r = runSeq;
    auto t = trans.Query(
        "select count(BackUpSeq),(select count(BackUpSeq)from BACKUP_TRANSACTION_LOG where  BackUpSeq=? and nType=3 "
        "and Result=-1)\t\t\t\t\t   ,(select count(BackUpSeq)from BACKUP_TRANSACTION_LOG where  BackUpSeq=? and "
        "nType=5 and Result=-1),\t\t\t\t\t   (select count(BackUpSeq)from BACKUP_TRANSACTION_LOG where  BackUpSeq=? "
        "and nType=5 and Result=0) \t\t\t\t\t   from BACKUP_TRANSACTION_LOG where  BackUpSeq=? and nType=1",
        {r, r, r, r});
    int64_t total = 0, zipFailed = 0, uploadFailed = 0, uploaded = 0;
    if (t.GoFirst()) {
      total = t.GetInt64(0);
      zipFailed = t.GetInt64(1);
      uploadFailed = t.GetInt64(2);
      uploaded = t.GetInt64(3);
    }
    if (zipFailed == 1) {
      std::string detail = trans.QueryScalar(
          "select JobDetailSeq from BACKUP_TRANSACTION_LOG where  BackUpSeq=? and nType=3 and Result=-1", {r});
      std::string master =
          service.QueryScalar("select Master from  BACKUP_JOB_DETAIL where Seq=?", {std::strtoll(detail.c_str(), nullptr, 10)});
      if (master == "1") e.WriteLog("마스터만 압축실패해서 백업성공 처리");
    }
    // Archives sent without some of their files (step 3 failed, step 5 done): the run is not a success.
    const int64_t incomplete = std::strtoll(
        trans
            .QueryScalar("select count(*) from BACKUP_TRANSACTION_LOG a where a.BackUpSeq=? and a.nType=3 and "
                         "a.Result=-1 and exists (select 1 from BACKUP_TRANSACTION_LOG b where b.BackUpSeq=a.BackUpSeq "
                         "and b.JobSeq=a.JobSeq and b.JobDetailSeq=a.JobDetailSeq and b.nType=5 and b.Result=0)",
                         {r})
            .c_str(),
        nullptr, 10);
    if (uploadFailed == 0 && incomplete == 0) {
      service.Exec("update  BACKUP_START_LOG set Result=1,LastDt=? where Seq=?", {s.GetServerTime(), r});
      WriteBackupLog(s, kLogBackup, plat::Format("백업완료-성공(백업개수:%d)", static_cast<int>(total)), 0);
    } else {
      std::string text = plat::Format("백업완료-실패(전체:%d,성공:%d,압축실패:%d, 전송실패:%d)", static_cast<int>(total),
                                      static_cast<int>(uploaded), static_cast<int>(zipFailed),
                                      static_cast<int>(uploadFailed));
      auto dirs = service.Query(
          "select Dir from    backup_job_detail where seq in (select  jobDetailSeq from BACKUP_START_LOG_DETAIL where "
          "Result =-1 and StartSeq=?) limit 4",
          {r});
      if (dirs.GoFirst()) {
        do {
          text += dirs.Get(0) + ",";
        } while (dirs.GoNext());
      }
      if (uploadFailed > 4) text += " 외.....";
      if (incomplete > 0) text += plat::Format(" 일부 파일 누락:%d", static_cast<int>(incomplete));
      WriteBackupLog(s, kLogBackup, text, 1);
    }
  } catch (const std::exception& ex) {
    ReportDbError(e, 34, ex);
  }
  e.WriteLog("UpdateLastResult end");
  SendBackupLogs(s);
}

void ShowPopUpResult(BackupEngine& e, int32_t runKind, int32_t runSeq, const RunHooks& hooks) {
  e.WriteLog("ShowPopUpResult");
  int32_t result = 0;
  try {
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    result = ReadRunResult(service, runSeq);
  } catch (const std::exception& ex) {
    ReportDbError(e, 34, ex);
    return;
  }
  const uint64_t w = static_cast<uint64_t>(runKind);
  auto agent = [&](uint32_t msg) {
    if (e.m_hMainWnd) e.m_hMainWnd->Post(msg, w, 0);
  };
  if (result == 1) {
    if (e.m_bBackupThenShutdown.load() == 0) agent(kMsgBackupEnd);
    PostConsole(hooks, kMsgBackupEnd, w);
  } else if (result == -1) {
    agent(kMsgManualBackupFail);
    PostConsole(hooks, kMsgManualBackupFail, w);
  } else if (result == -2) {
    PostConsole(hooks, kMsgBackupCancel, w);
    agent(kMsgBackupCancel);
  }
}

QuotaWalkResult RunQuotaWalk(SQLite::Database& service, SQLite::Database& history, const std::string& usage,
                             int32_t endingRun,
                             const DeleteBlobChains& deleteBlobs,
                             const std::function<void(int, const std::string&, int)>& backupLog,
                             const std::function<void(const std::string&)>& log) {
  QuotaWalkResult out;
  size_t a = usage.find('_');
  size_t b = a == std::string::npos ? std::string::npos : usage.find('_', a + 1);
  std::string field = a == std::string::npos ? std::string() : usage.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  double quota = static_cast<double>(std::strtoll(field.c_str(), nullptr, 10)) * 1000.0 * 1000.0 * 1000.0;
  std::string storedText = service.QueryScalar("select value from BACKUP_CONFIG where  Key='TotSize'");
  double stored = static_cast<double>(std::strtoll(storedText.c_str(), nullptr, 10));
  double permanent = std::strtod(
      service.QueryScalar("select total(ZipSize) from BACKUP_START_LOG_DETAIL where  Result=1 and  ForeverYN=1")
          .c_str(),
      nullptr);
  if (quota < permanent) backupLog(kLogBackup, "영구백업 사이즈가 사용용량을 초과해서 백업이 안되고 있습니다.", 1);
  double excess = stored - quota;
  log(plat::Format("Delsize:%.15G", excess));
  out.excess = excess;
  if (excess <= 0) return out;

  // The stored total carries the reported factor: each archive's size is weighed the same way.
  auto weight = [](int64_t zipSize) { return kReportedSizeFactor * static_cast<double>(zipSize); };
  struct Row {
    int64_t seq = 0, zipSize = 0, result = 0;
    bool own = false;  // an archive of the run that is ending
    int32_t job = 0, detail = 0;
    std::string dirPk, name, type;
    bool forever = false;
    bool newerFull = false;         // a later full archive of the detail (Result 1)
    bool newerIncremental = false;  // a later incremental of the detail (Result 1)
    bool doomed = false;
    bool gone = false;       // its blob is known to be gone
    int64_t chainStart = 0;  // Seq of the newest full archive (Result 1) at or before it; 0: none
  };
  // Every row of every detail, by Seq, read once: the later rows of a candidate and the newer
  // archives of its detail come from here instead of two queries per candidate.
  std::map<std::pair<int32_t, int32_t>, std::vector<Row>> details;
  {
    auto all = service.Query(
        "select Seq,JobSeq,JobDetailSeq,Type,Result,ForeverYN,Dir_Pk,ZipFileName,ZipSize,StartSeq from "
        "BACKUP_START_LOG_DETAIL "
        "order by JobSeq,JobDetailSeq,Seq");
    for (bool more = all.GoFirst(); more; more = all.GoNext()) {
      Row r;
      r.seq = all.GetInt64(0);
      r.job = static_cast<int32_t>(all.GetInt64(1));
      r.detail = static_cast<int32_t>(all.GetInt64(2));
      r.type = all.Get(3);
      r.result = all.GetInt64(4);
      r.forever = all.GetInt64(5) != 0;
      r.dirPk = all.Get(6);
      r.name = all.Get(7);
      r.zipSize = all.GetInt64(8);
      r.own = endingRun > 0 && all.GetInt64(9) == endingRun;
      details[{r.job, r.detail}].push_back(std::move(r));
    }
  }
  for (auto& [key, rows] : details) {
    int64_t start = 0;
    for (Row& r : rows) {
      if (r.type == "A" && r.result == 1) start = r.seq;
      r.chainStart = start;
    }
    bool full = false, incremental = false;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      it->newerFull = full;
      it->newerIncremental = incremental;
      full |= it->type == "A" && it->result == 1;
      incremental |= it->type == "P" && it->result == 1;
    }
  }
  std::vector<Row*> doomed;  // each row once, in the order it is first reached
  auto candidates = service.Query(
      "select a.Seq,a.ZipSize,a.Type ,a.JobSeq,a.JobDetailSeq,a.Dir_PK,a.Result,a.ZipFileName,a.StartSeq,a.LastDt,"
      "a.ServerType from BACKUP_START_LOG_DETAIL a  LEFT OUTER JOIN BACKUP_START_LOG b ON a.StartSeq = b.Seq"
      "\t\t\t\t\t\t\t\t\t\t\t\t where    a.Result=1 and  (a.ForeverYN is null  or a.ForeverYN=0)  order  by b.Time, "
      "a.JobSeq,a.JobDetailSeq limit 50000");
  for (bool more = candidates.GoFirst(); more; more = candidates.GoNext()) {
    const int64_t seq = candidates.GetInt64(0);
    const std::string type = candidates.Get(2);
    auto group = details.find({static_cast<int32_t>(candidates.GetInt64(3)),
                               static_cast<int32_t>(candidates.GetInt64(4))});
    if (group == details.end()) continue;
    auto& rows = group->second;
    auto at = std::lower_bound(rows.begin(), rows.end(), seq, [](const Row& r, int64_t s) { return r.seq < s; });
    if (at == rows.end() || at->seq != seq) continue;
    Row& r = *at;
    if (type == "A" || type == "P") {
      // The detail's only full archive: while a later incremental depends on it, it stays
      // until a newer full one is uploaded.
      if (type == "A" && !r.newerFull && r.newerIncremental) continue;
      // The row and the later rows up to the next full archive go together. A row already
      // doomed has its later rows doomed too. A permanent archive stays with everything it needs
      // back to its full one: the row itself, or what follows a permanent full archive.
      std::vector<Row*> chain;
      bool needed = false;  // a permanent incremental needs the row
      if (!r.doomed) {
        chain.push_back(&r);
        size_t segment = 0;  // where the rows after a permanent full archive begin
        for (auto later = at + 1; later != rows.end(); ++later) {
          if (later->forever) {
            if (later->type == "A" && later->result == 1) {
              segment = chain.size();
              continue;
            }
            if (segment == 0) needed = true;
            chain.resize(segment);
            break;
          }
          if ((later->type == "A" && later->result == 1) || later->doomed) break;
          chain.push_back(&*later);
        }
      }
      if (needed) continue;
      // The run that is ending keeps its archives and every archive they need.
      if (std::any_of(chain.begin(), chain.end(), [](const Row* c) { return c->own; })) continue;
      // Without a newer full archive the history still names the files of what goes: the
      // detail starts over with a full archive, or they would never be packed again.
      if (!r.newerFull) out.historyReset.insert({r.job, r.detail});
      excess -= weight(r.zipSize);
      for (Row* c : chain) {
        c->doomed = true;
        doomed.push_back(c);
      }
      if (excess < 0) break;
    } else if (type.empty() || type == "M") {
      if (r.own) continue;
      if (!r.doomed) {
        r.doomed = true;
        doomed.push_back(&r);
      }
      if (type == "M") {
        excess -= weight(r.zipSize);
        if (excess < 0) break;
      }
    }
  }
  out.excess = excess;

  // The blobs go first, several at a time. An incremental archive needs every earlier archive of
  // its detail back to the full one, so within such a run of archives the newest goes first and
  // each older one only once the newer ones are gone: a blob that stays keeps what it needs.
  // The rows then follow their blobs in the walk's order.
  std::map<std::tuple<int32_t, int32_t, int64_t>, std::vector<Row*>> chainOf;
  for (Row* r : doomed)
    if (r->result == 1 && r->zipSize > 0) chainOf[{r->job, r->detail, r->chainStart}].push_back(r);
  std::vector<std::vector<std::string>> chains;
  std::vector<std::vector<Row*>> chainRows;
  for (auto& [key, rows] : chainOf) {
    std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) { return a->seq > b->seq; });
    std::vector<std::string> names;
    for (const Row* r : rows) names.push_back(r->dirPk + "/" + r->name);
    chains.push_back(std::move(names));
    chainRows.push_back(std::move(rows));
  }
  if (!chains.empty()) {
    std::vector<std::vector<bool>> gone = deleteBlobs(chains);
    for (size_t c = 0; c < chains.size() && c < gone.size(); ++c)
      for (size_t i = 0; i < chains[c].size() && i < gone[c].size(); ++i) chainRows[c][i]->gone = gone[c][i];
  }
  bool flag = true;
  std::vector<int32_t> deleted;
  std::set<std::pair<int32_t, int32_t>> touched;  // details that lost a row
  for (const Row* row : doomed) {
    const Row& r = *row;
    if (r.result == 1 && r.zipSize > 0) {
      flag = r.gone;
      if (flag) {
        deleted.push_back(static_cast<int32_t>(r.seq));
        out.deletedBlobs.push_back(r.dirPk + "/" + r.name);
        touched.insert({r.job, r.detail});
      }
    } else if (flag) {
      deleted.push_back(static_cast<int32_t>(r.seq));
      touched.insert({r.job, r.detail});
    }
  }
  // A detail that lost nothing keeps its history.
  std::erase_if(out.historyReset, [&](const auto& d) { return touched.count(d) == 0; });
  if (!deleted.empty()) {
    log(plat::Format("vDelSuccedSeq Size :%d", static_cast<int>(deleted.size())));
    SQLite::InTransaction(service, [&] {
      for (int32_t seq : deleted) service.Exec("delete from BACKUP_START_LOG_DETAIL where  Seq=?", {int64_t{seq}});
    });
    NoteRunHistoryRemoval();
    SQLite::InTransaction(history, [&] {
      for (const auto& [job, detail] : out.historyReset)
        history.Exec("delete from BACKUP_FILE_HISTORY where  JobSeq=? and JobDetailSeq=? ",
                     {int64_t{job}, int64_t{detail}});
    });
    out.deletedSeqs = deleted;
  } else {
    out.historyReset.clear();
  }
  return out;
}

void CheckOverBackupSize(BackupEngine& e, int32_t endingRun) {
  AgentSession& s = *e.m_pSession;
  e.WriteLog("CheckOverBackupSize Start");
  std::string usage = s.GetUsingSpace();
  if (usage.empty() || usage[0] == '#') return;
  try {
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    SQLite::Database history = OpenAgentDb(LocalDb::FileHistory);
    RunQuotaWalk(
        service, history, usage, endingRun,
        [&](const std::vector<std::vector<std::string>>& chains) { return s.DeleteBlobChains(chains); },
        [&](int type, const std::string& text, int error) { BackupLog(s, type, text, error); },
        [&](const std::string& line) { e.WriteLog(line); });
  } catch (const std::exception& ex) {
    ReportDbError(e, 33, ex);
  }
  e.WriteLog("CheckOverBackupSize end");
}

void CheckWindowsAutoExit(BackupEngine& e, const RunHooks& hooks) {
  AgentSession& s = *e.m_pSession;
  e.WriteLog("CheckWindowsAutoExit");
  if (e.m_bBackupThenShutdown.load() != 0) {
    WriteEventLog(s, 5, "스케줄백업 완료후 윈도우종료");
    e.WriteLog("원도우 종료");
    BackupLog(s, kLogBackup, "스케줄백업 완료후 윈도우종료 합니다.", 0);
    SendBackupLogs(s);
    s.ShutDownWindows();
    return;
  }
  if (e.m_bScheduledRun.load() == 0) return;
  try {
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    if (service.QueryScalar("select value  from BACKUP_CONFIG  where Key='SYSTEMAUTOQUIT'") != "1") return;
  } catch (const std::exception& ex) {
    ReportDbError(e, 33, ex);
    return;
  }
  std::string t = s.GetServerTime();
  int hour = t.size() >= 10 ? std::atoi(t.substr(8, 2).c_str()) : 0;
  if (hour >= 9 && hour <= 16) {
    e.m_bScheduledRun = 0;
    BackupLog(s, kLogBackup, "스케줄백업 완료, 업무시간중(9~16시) 윈도우 종료 취소 되었습니다.", 0);
    SendBackupLogs(s);
    return;
  }
  if (hooks.isSchBackUpToday && hooks.isSchBackUpToday(e)) {
    e.WriteLog("IsSchBackUpToday TRUE");
    return;
  }
  WriteEventLog(s, 5, "스케줄백업 완료후 윈도우종료");
  BackupLog(s, kLogBackup, "스케줄백업 완료후 윈도우종료 합니다.", 0);
  SendBackupLogs(s);
  shutgate::ExitWindow gate;
  if (gate.IsSchScrapToday() != 0) {
    s.ShutDownWindows();
    e.WriteLog("원도우 종료");
  } else {
    s.Sleeper().SleepMs(1000);
    e.m_bScheduledRun = 0;
    e.WriteLog("스크래핑 완료 되지 않음");
    BackupLog(s, kLogBackup, "스크래핑 완료 되지 않아서 원도우 종료 취소 되었습니다.", 0);
    SendBackupLogs(s);
  }
}

}  // namespace steward
