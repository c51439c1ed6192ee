// Run preparation and start, manual starts, the modes, the cancel, the step rows, and the
// engine's control worker that runs them off the agent's loop thread.
#include <filesystem>
#include <system_error>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/ControlWorker.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunControl.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace steward {

// Image names of the product programs ended before a run when Update.ini asks for it
// (separated by ';').
inline constexpr const char* kProductExitProgramsSetting = "ProductExitPrograms";
inline constexpr const char* kProductExitProgramsDefault = "AbacorBoot.exe;Abacor.exe;dbsrv10.exe;AbacorDbBoot.exe";

namespace {

// Removes what a folder holds, keeping the folder.
void EmptyFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
    if (rm) LogLine("DeleteFolders: " + it->path().string() + ": " + rm.message());
  }
}

void RemoveArchive(const BackupQueueItem& item) {
  if (item.ZipPath.empty()) return;
  if (auto host = plat::winpath::ToHost(item.ZipPath)) {
    std::error_code ec;
    std::filesystem::remove(*host, ec);
  }
}

}  // namespace

// ------------------------------------------------------------------ control worker

ControlWorker& BackupEngine::Control() {
  std::call_once(m_controlOnce, [this] { m_control = std::make_unique<ControlWorker>(); });
  return *m_control;
}

void BackupEngine::StopControl() {
  if (m_control) m_control->Stop();
}

void BackupEngine::DropControlRequests() {
  if (m_control) m_control->DropQueued();
}

void BackupEngine::WaitControlIdle() {
  if (m_control) m_control->WaitIdle();
}

void BackupEngine::OnTick() {
  Control().Post([this] { CheckSch(); }, "tick");
}

void BackupEngine::PollServer() {
  Control().Post(
      [this] {
        int32_t r = CheckWebBackUp(0);
        if (m_hMainWnd != nullptr) m_hMainWnd->Post(kMsgPollDone, static_cast<uint64_t>(r), 0);
      },
      "poll");
}

void BackupEngine::AskScheduleToday() {
  Control().Post([this] {
    const bool due = IsSchBackUpToday();
    if (m_hMainWnd != nullptr) m_hMainWnd->Post(kMsgScheduleTodayDone, due ? 1 : 0, 0);
  });
}

namespace {

// The block of a manual start being prepared: backup state 2, no run yet.
bool IsPreparing(const VoBackUp::MapInfo& m) { return m.backupState == 2 && m.runSeq == 0; }

// Takes the block for a manual start when neither a backup nor a restore shows in it.
bool ClaimBlock() {
  bool claimed = false;
  ModifyProgressBlock([&](VoBackUp::MapInfo& m) {
    if (m.backupState != 0 || m.restoreState != 0) return;
    m.backupState = 2;
    m.runSeq = 0;
    ClearUploadSlot(m);
    claimed = true;
  });
  return claimed;
}

// Gives a claim back, unless a run has taken the block since.
void ReleaseBlock() {
  ModifyProgressBlock([](VoBackUp::MapInfo& m) {
    if (IsPreparing(m)) m.backupState = 0;
  });
}

}  // namespace

void BackupEngine::RequestManualBackUp(std::vector<ManualBackUpItem> list, int32_t runKind) {
  // The console reads the block as soon as its command returns: the start shows as being
  // prepared before the reply, and the start on the control worker goes on from that claim.
  const bool claimed = ClaimBlock();
  ++m_nManualWaiting;
  if (!Control().Post([this, list = std::move(list), runKind, claimed] {
        const ManualStartEnd end = StartManualBackUp(list, runKind, claimed);
        --m_nManualWaiting;
        if (m_hMainWnd != nullptr) m_hMainWnd->Post(kMsgManualStartDecided, end, 0);
      })) {
    --m_nManualWaiting;
    if (claimed) ReleaseBlock();
  }
}

void BackupEngine::RequestStopBackUp() {
  // An archive being packed stops at once; the rest of the cancel runs in order after whatever
  // request is running now.
  if (OpenRun() != 0) m_bCancel = 1;
  Control().Post([this] { StopBackUp(); });
}

void BackupEngine::RequestBackupThenShutdown() {
  Control().Post([this] { BackupThenShutdown(); });
}

void BackupEngine::RequestFullBackup() {
  Control().Post([this] { StartFullBackup(); });
}

bool BackupEngine::ClaimRunEnd(int32_t runSeq) {
  int32_t expected = runSeq;
  return runSeq > 0 && m_nOpenRun.compare_exchange_strong(expected, -runSeq);
}

// ------------------------------------------------------------------ preparation

void BackupEngine::EndProductPrograms() {
  std::string list = plat::Setting(kProductExitProgramsSetting, kProductExitProgramsDefault);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    if (!name.empty()) {
      int n = plat::KillUserPrograms(name);
      LogLine(plat::Format("EndProductPrograms %s: %d", name, n));
    }
    start = end + 1;
  }
}

int BackupEngine::BeforeBackUp() {
  AgentSession& s = *m_pSession;
  m_strRunFailReason.Clear();
  if (CheckWebBackUp(1) == 0) {
    LogLine("중복로그인");
    if (m_hMainWnd != nullptr) m_hMainWnd->Post(kMsgDupLogout, 0, 0);
    return 0;
  }
  if (m_strLastServerStatus.Get() == "#000") {
    LogLine("서비지 #000 리턴");
    NoteRunFailure(kReasonServerDown);
    return 0;
  }
  s.SyncLocalClock();
  Dir_PK.Set(s.GetTimeStampMs());
  LogLine("BeforeBackUp");

  std::string usage = s.GetUsingSpace();
  if (!usage.empty() && usage[0] != '#') {
    size_t a = usage.find('_');
    if (a != std::string::npos) {
      size_t b = usage.find('_', a + 1);
      m_nQuota = static_cast<int32_t>(std::strtol(usage.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
    }
  }

  ClearUploadMap();
  try {
    OpenRunDatabases();
  } catch (const std::exception& e) {
    ReportDbError(*this, 8, e);
    NoteRunFailure(kReasonDatabase);
    return 0;
  }

  auto folder = vo::InstallHostFolder();
  std::filesystem::path ini = folder ? *folder / "Update.ini" : std::filesystem::path();
  if (folder && plat::profile::GetString(ini, "ABACOR", "Exit") == "1") {
    EndProductPrograms();
    BackupLogRow(s, kLogBackup, "ABACOR 종료", 0);
  }
  m_bCpuLow = 0;
  if (folder && plat::profile::GetString(ini, "CPU", "Type") == "1") {
    BackupLogAndSend(s, kLogBackup, "CPU 점유율 낮춤 백업", 0);
    m_bCpuLow = 1;
  }
  try {
    std::string v = m_ServiceDb->QueryScalar("select Value from BACKUP_CONFIG where Key = ?",
                                             {std::string("CPUPRIORITYLOWEST")});
    if (std::strtol(v.c_str(), nullptr, 10) == 1) m_bCpuLow = 1;
  } catch (const std::exception& e) {
    LogLine(std::string("CPUPRIORITYLOWEST: ") + e.what());
  }

  m_RunQue.clear();
  TakeZipQue();
  TakeUploadQue();
  m_FailedUploads.clear();
  ClearArchivedFiles();
  m_nLockCopyCount = 0;
  StopThreads();
  m_nZipThreadCount = 1;
  LogLine("InitThread");
  StartZipThreads();
  StartUploadThread();
  LogLine("StartZipThread");

  if (folder) {
    for (const char* sub : {"sync", "backup", "Copy/Lock"}) EmptyFolder(*folder / sub);
    std::error_code ec;
    std::filesystem::create_directories(*folder / "backup", ec);
  }
  LogLine("DeleteFolders");

  CheckJobTableSync();
  m_strRunStartTime.Set(s.GetServerTime());
  return 1;
}

bool BackupEngine::StartRun(int32_t runKind) {
  if (m_RunQue.empty()) return false;
  AgentSession& s = *m_pSession;
  int32_t runSeq = 0;
  try {
    if (!m_ServiceDb || !m_TransDb) throw SQLite::Exception(21 /* SQLITE_MISUSE */, "the run databases are not open");
    const std::string t = s.GetServerTime();
    // Asked before the transaction, so that no server call runs while the database is locked.
    nCycleDay = s.GetCycleDays();
    std::deque<BackupQueueItem> numbered = m_RunQue;
    // The run and every detail row, or nothing: the numbers are taken inside the transaction.
    SQLite::InTransaction(*m_ServiceDb, [&] {
      std::string max = m_ServiceDb->QueryScalar("select max(Seq) from BACKUP_START_LOG");
      runSeq = static_cast<int32_t>(std::strtol(max.c_str(), nullptr, 10)) + 1;
      m_ServiceDb->Exec("insert into BACKUP_START_LOG (Seq, Time, Type, Result, LastDt) values (?,?,?,?,?)",
                        {int64_t{runSeq}, t, int64_t{runKind}, int64_t{-1}, t});
      SQLite::Statement ins = m_ServiceDb->Prepare(
          "insert into BACKUP_START_LOG_DETAIL (Seq, StartSeq, JobSeq, JobDetailSeq, ForeverYN, LastDt, ServerType) "
          "values (?,?,?,?,?,?,1)");
      for (auto& item : numbered) {
        std::string m = m_ServiceDb->QueryScalar("select max(Seq) from BACKUP_START_LOG_DETAIL");
        int32_t seq = static_cast<int32_t>(std::strtol(m.c_str(), nullptr, 10)) + 1;
        ins.Reset();
        ins.BindAll({int64_t{seq}, int64_t{runSeq}, int64_t{item.JobSeq}, int64_t{item.JobDetailSeq},
                     int64_t{item.ForeverYN}, t});
        ins.Step();
        item.StartSeq = runSeq;
        item.Seq = seq;
      }
    });
    m_RunQue = std::move(numbered);
  } catch (const std::exception& e) {
    LogLine("DB Error");
    ReportDbError(*this, 8, e);
    // Nothing of the run was recorded: no worker may take its items and the block shows no run.
    m_RunQue.clear();
    StopThreads();
    s.SetBackupState(0, 0);
    return false;
  }

  // The cancel flag belongs to the run: one raised for an earlier run is dropped here.
  m_bCancel = 0;
  m_nOpenRunKind = runKind;
  m_nOpenRun = runSeq;
  s.SetBackupState(runKind + 1, runSeq);
  try {
    m_TransDb->Exec("delete from BACKUP_TRANSACTION_LOG where BackUpSeq = ?", {int64_t{runSeq}});
    for (const auto& item : m_RunQue) WriteTransactionLog(kStepStart, 0, "", item);
  } catch (const std::exception& e) {
    ReportDbError(*this, 8, e);
  }
  LogLine("copy m_ZipBackUpQue");
  PushZip(m_RunQue);
  return true;
}

int BackupEngine::CloseLeftOpenRuns() {
  if (OpenRun() != 0) return 0;
  try {
    // Only the newest run can have been left open; a run that reached its end has its step row 8
    // (a failed one keeps Result -1 as its record).
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    SQLite::Database trans = OpenAgentDb(LocalDb::Trans);
    const int64_t run =
        std::strtoll(service.QueryScalar("select ifnull(max(Seq),0) from BACKUP_START_LOG").c_str(), nullptr, 10);
    if (run == 0 || service.QueryScalar("select Result from BACKUP_START_LOG where Seq=?", {run}) != "-1") return 0;
    if (trans.QueryScalar("select count(*) from BACKUP_TRANSACTION_LOG where BackUpSeq=? and nType=8", {run}) != "0")
      return 0;
    // The local clock: the server may not answer yet at the start.
    service.Exec("update BACKUP_START_LOG set Result = ?, LastDt = ? where Seq = ? and Result = -1",
                 {int64_t{-2}, m_pSession->GetTimeStampMs(), run});
    LogLine(plat::Format("CloseLeftOpenRuns: run %d closed as cancelled", static_cast<int>(run)));
    return 1;
  } catch (const std::exception& e) {
    LogLine(std::string("CloseLeftOpenRuns: ") + e.what());
    return 0;
  }
}

void BackupEngine::WriteTransactionLog(int nType, int32_t result, std::string_view error,
                                       const BackupQueueItem& item) {
  if (!m_TransDb) throw SQLite::Exception(21 /* SQLITE_MISUSE */, "the transaction database is not open");
  steward::WriteTransactionLog(*m_TransDb, *m_pSession, nType, result, error, item);
}

// ------------------------------------------------------------------ other starts

ManualStartEnd BackupEngine::StartManualBackUp(const std::vector<ManualBackUpItem>& list, int32_t runKind, bool claimed) {
  AgentSession& s = *m_pSession;
  LogLine("StartManualBackUp");
  // With its claim, only another run in the block (or one still open here) stands in the way.
  VoBackUp::MapInfo block{};
  ReadProgressBlock(kProgressBlockName, block);
  const bool busy = claimed ? (block.backupState != 0 && !IsPreparing(block)) || OpenRun() != 0 : s.IsBackUping();
  if (busy || s.IsRestoreing()) {
    if (claimed && !busy) ReleaseBlock();
    LogLine("현재 백업 진행중 return");
    BackupLogRow(s, kLogBackup, "백업중 진행중 입니다. 백업 완료후 다시 시도하세요.", 0);
    return kManualBusy;
  }
  s.SetBackupState(2, 0);
  // The user waits for this start: once the server has failed to answer one whole try, the start
  // is refused with its reason instead of going through every retry of every call.
  struct Bound {
    AgentSession& s;
    ~Bound() { s.ArmSilenceBound(false); }
  } bound{s};
  s.ArmSilenceBound(true);
  m_strRunFailReason.Clear();
  const std::string serverTime = s.GetServerTime();
  std::vector<BackupQueueItem> items;
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    int32_t counter = 1;
    for (const auto& entry : list) {
      SQLite::Table t = db.Query(std::string(kDetailSelect) + "where a.Seq = ?", {int64_t{entry.JobDetailSeq}});
      if (!t.GoFirst()) continue;
      BackupQueueItem item = DetailItem(t, s, serverTime, counter++);
      item.RunKind = runKind;
      item.ForeverYN = static_cast<int16_t>(entry.permanent & 0xFFFF);
      item.Dir = WithTrailingBackslash(item.Dir);
      items.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    ReportDbError(*this, 4, e);
  }
  m_bCancel = 0;
  WriteEventLog(s, 2, "수동백업시작");
  if (!items.empty()) {
    if (!s.ServerWentSilent() && BeforeBackUp() == 1 && !s.ServerWentSilent()) {
      s.ArmSilenceBound(false);
      BackupLogAndSend(s, kLogBackup, "즉시백업 시작", 0);
      m_bScheduledRun = 0;
      for (auto& item : items) m_RunQue.push_back(std::move(item));
      return StartRun(runKind) ? kManualStarted : kManualNothing;
    }
    // Refused while being prepared (a lost session has its own notice): the user is told why at
    // once, and the event follows (while the server is silent it is not sent).
    if (s.ServerWentSilent()) {
      LogLine("StartManualBackUp: the server did not answer");
      NoteRunFailure(kReasonServerDown);
    }
    const std::string reason = m_strRunFailReason.Get();
    if (!reason.empty()) {
      s.SetBackupState(0, 0);
      if (m_hMainWnd != nullptr) m_hMainWnd->Post(kMsgManualBackupFail, static_cast<uint64_t>(runKind), 0);
      BackupLogAndSend(s, kLogBackup, "즉시백업 실패: " + reason, 1);
      return kManualTold;
    }
  }
  s.SetBackupState(0, 0);
  return kManualNothing;
}

void BackupEngine::BackupThenShutdown() {
  AgentSession& s = *m_pSession;
  if (s.IsBackUping()) {
    BackupLogAndSend(s, kLogBackup, "현재 백업 진행중 입니다. 백업후 컴퓨터 종료 취소 되었습니다.", 0);
    return;
  }
  m_bBackupThenShutdown = 1;
  BackupLogAndSend(s, kLogBackup, "백업후 컴퓨터 종료 시작 합니다.", 0);
  m_strModeStartTime.Set(s.GetServerTime());
  CheckSch();
}

void BackupEngine::StartFullBackup() {
  AgentSession& s = *m_pSession;
  BackupLogAndSend(s, kLogBackup, "전체백업 시작 합니다.", 0);
  m_bFullBackup = 1;
  m_strModeStartTime.Set(s.GetServerTime());
  CheckSch();
}

// ------------------------------------------------------------------ cancel

void BackupEngine::StopBackUp() {
  AgentSession& s = *m_pSession;
  LogLine("StopBackUp");
  // A run whose end has already reset the progress block is not cancelled after the fact.
  const bool running = s.IsBackUping() != 0;
  m_bCancel = 1;
  m_bBackupThenShutdown = 0;
  m_bFullBackup = 0;
  m_bScheduledRun = 0;
  Dir_PK.Clear();
  s.SetBackupState(0, 0);

  // What is left of the run: its archives go; the workers take nothing more.
  std::vector<BackupQueueItem> left(m_RunQue.begin(), m_RunQue.end());
  m_RunQue.clear();
  for (auto& item : TakeZipQue()) left.push_back(std::move(item));
  for (auto& item : TakeUploadQue()) left.push_back(std::move(item));
  for (const auto& item : left) RemoveArchive(item);

  // One run, one end: only when the end of the run has not claimed it first.
  const int32_t runSeq = OpenRun();
  const int32_t runKind = m_nOpenRunKind.load();
  if (running && ClaimRunEnd(runSeq)) {
    BackupQueueItem last;
    for (const auto& item : left)
      if (item.StartSeq == runSeq) last = item;
    last.StartSeq = runSeq;
    last.ZipPath.clear();
    try {
      WriteTransactionLog(kStepJobDone, -2, "", last);
      if (!m_ServiceDb) throw SQLite::Exception(21 /* SQLITE_MISUSE */, "the service database is not open");
      m_ServiceDb->Exec("update BACKUP_START_LOG set Result = ?, LastDt = ? where Seq = ?",
                        {int64_t{-2}, s.GetServerTime(), int64_t{runSeq}});
    } catch (const std::exception& e) {
      ReportDbError(*this, 8, e);
    }
    if (m_hooks.uploadSyncTable) m_hooks.uploadSyncTable(*this);
    LogLine("JobSyncStart");
    if (m_hooks.checkOverBackupSize) m_hooks.checkOverBackupSize(*this, runSeq);
    CheckJobTableSync();
    CheckBackUpLogTableSync();
    SendBackupDailySum(*this);
    if (m_hooks.showPopUpResult) m_hooks.showPopUpResult(*this, runKind, runSeq);
    UpLoadErrorLog(*this);
  } else if (runSeq != 0 || !left.empty()) {
    LogLine("StopBackUp: the run had already ended");
  }

  TakeZipQue();
  TakeUploadQue();
  s.SetBackupState(0, 0);
  BackupLogAndSend(s, kLogBackup, "백업취소", 0);
  StopThreads();
  s.Sleeper().SleepMs(2000);
  // The flag belonged to the cancelled run; the workers that read it have ended.
  m_bCancel = 0;
}

}  // namespace steward
