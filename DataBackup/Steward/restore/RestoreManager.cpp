/*
 * Turns a restore request into a run row and an ordered list of archives, then hands the list to
 * one worker thread and tracks how the run ends. StartRestore resets the state of the last run,
 * records the new one and starts the worker last, once everything it reads is in place. Progress
 * reports find their archive by its position in the list. A stop and the worker's success compete
 * for the final result of the row, and m_endLock decides which one is written. At startup,
 * leftovers of a killed run are removed and its row is closed.
 */
#include "DataBackup/Steward/restore/RestoreManager.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/restore/RestoreFolders.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/SessionPaths.h"
#include "common/FileLog.h"
#include "libs/SevenZip/Library.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace steward {

const char* RestoreStartName(RestoreStart r) {
  switch (r) {
    case RestoreStart::Started: return "started";
    case RestoreStart::Nothing: return "nothing to restore";
    case RestoreStart::Busy: return "a restore is running";
    case RestoreStart::NotReady: return "not ready";
    case RestoreStart::DbError: return "database error";
  }
  return "?";
}

namespace {

constexpr int kDbErrorStart = 60;  // places of ReportDbError
constexpr int kDbErrorStop = 61;

// Empty text counts as 0; text that does not start with a number makes stoll throw.
int32_t ToInt32(const std::string& s) { return s.empty() ? 0 : static_cast<int32_t>(std::stoll(s)); }

// The column numbers follow the first select list in BuildRestoreChain, so both must change
// together. Column 9, ServerType, is not read.
RestoreItem ItemFromTicked(const SQLite::Table& t, int32_t restoreSeq) {
  RestoreItem item;
  item.RestoreSeq = restoreSeq;
  item.JobSeq = ToInt32(t.Get(0));
  item.JobDetailSeq = ToInt32(t.Get(1));
  item.Type = t.Get(2);
  item.Dir_PK = t.Get(3);
  item.ZipFileName = t.Get(4);
  item.ZipSize = t.GetInt64(5);
  item.StartSeq = ToInt32(t.Get(6));
  item.Seq = ToInt32(t.Get(7));
  item.TickedSeq = item.Seq;
  item.Drive = t.Get(8);
  item.JobType = ToInt32(t.Get(10));
  return item;
}

}  // namespace

// Each ticked incremental is followed by its earlier archives, newest first, until a full one is
// reached. If 12 is ticked and the earlier rows are 11 "P", 10 "A" and 9 "P", the list is 12, 11,
// 10. Ticking two rows of the same detail lists their shared archives twice, since nothing is
// merged.
std::vector<RestoreItem> BuildRestoreChain(SQLite::Database& db, int32_t restoreSeq, const std::vector<uint32_t>& seqs) {
  std::vector<RestoreItem> out;
  for (uint32_t s : seqs) {
    SQLite::Table t = db.Query(
        "select a.JobSeq,a.JobDetailSeq,a.Type,a.Dir_PK,a.ZipFileName,a.ZipSize,a.StartSeq,a.Seq,substr(b.Dir,1,1),"
        "a.ServerType,(select Type from BACKUP_JOB where Seq=a.JobSeq) from BACKUP_START_LOG_DETAIL a,"
        "BACKUP_JOB_DETAIL b where a.Seq=? and a.Result=1 and a.JobDetailSeq=b.Seq",
        {int64_t{s}});
    if (!t.GoFirst()) continue;
    RestoreItem ticked = ItemFromTicked(t, restoreSeq);
    std::optional<RestoreItem> heldBack;
    if (ticked.Type == "M") {
      heldBack = ticked;
    } else if (!ticked.ZipFileName.empty()) {
      out.push_back(ticked);
    }
    if (ticked.Type == "P" || ticked.Type.empty()) {
      LogLine("분할압축일 경우 폴백업 까지 다운 받기");
      SQLite::Table c = db.Query(
          "select Type,Dir_PK,ZipFileName,ZipSize,StartSeq,Seq,ServerType from BACKUP_START_LOG_DETAIL "
          "where JobSeq=? and JobDetailSeq=? and Result=1 and Dir_PK <>'' and Seq <? order by Dir_PK DESC",
          {int64_t{ticked.JobSeq}, int64_t{ticked.JobDetailSeq}, int64_t{s}});
      for (bool row = c.GoFirst(); row; row = c.GoNext()) {
        // Starting from a copy keeps the ticked row's StartSeq, TickedSeq, Drive and JobType on
        // each earlier archive. The StartSeq column of this query is deliberately not copied over
        // it.
        RestoreItem earlier = ticked;
        earlier.Type = c.Get(0);
        earlier.Dir_PK = c.Get(1);
        earlier.ZipFileName = c.Get(2);
        earlier.ZipSize = c.GetInt64(3);
        earlier.Seq = ToInt32(c.Get(5));
        earlier.LocalFile.clear();
        out.push_back(earlier);
        // If no full archive turns up, the earlier rows found so far all stay in the list.
        if (earlier.Type == "A") break;
      }
    }
    if (heldBack) out.push_back(*heldBack);
  }
  return out;
}

RestoreManager::RestoreManager(RestoreOptions options) : m_options(std::move(options)) {
  CreateProgressBlock();
  try {
    m_db = std::make_unique<SQLite::Database>(OpenAgentDb(LocalDb::Service));
  } catch (const std::exception& e) {
    // The manager stays usable without a connection: StartRestore then answers NotReady.
    LogLine(std::string("RestoreManager: BackupService.db3 cannot be opened: ") + e.what());
  }
}

RestoreManager::~RestoreManager() {
  // The flag has to be set before the join, or the destructor would wait for the whole restore.
  m_bCancel.store(true);
  Wait();
}

void RestoreManager::SetWindows(MessagePoster* agentWindow, MessagePoster* console) {
  m_hAgentWnd = agentWindow;
  m_hConsole = console;
}

void RestoreManager::Wait() {
  if (m_worker.joinable()) m_worker.join();
}

std::string RestoreManager::RestoreFolder() const {
  std::lock_guard lock(m_itemsLock);
  return m_strRestoreFolder;
}

std::vector<RestoreItem> RestoreManager::Items() const {
  std::lock_guard lock(m_itemsLock);
  std::vector<RestoreItem> v;
  // The map is sorted by position, so the copy keeps the order of the chain.
  for (const auto& [pos, item] : m_mapRestore) v.push_back(item);
  return v;
}

std::optional<RestoreItem> RestoreManager::ItemAt(int64_t position) const {
  std::lock_guard lock(m_itemsLock);
  auto it = m_mapRestore.find(static_cast<int32_t>(position));
  // The range check also discards a match produced by the narrowing cast above: position
  // 4294967296 would be looked up as 0.
  if (position < 0 || position > INT32_MAX || it == m_mapRestore.end()) return std::nullopt;
  return it->second;
}

void RestoreManager::SetSlots(int32_t downloadState) {
  ModifyProgressBlock([&](VoBackUp::MapInfo& m) {
    for (int slot : {kExtractSlot, kDownloadSlot}) {
      // Only the download slot takes the given state; the extraction slot is reset to 0 in either
      // case.
      m.slots[slot].state = slot == kDownloadSlot ? downloadState : 0;
      m.slots[slot].JobSeq = 0;
      m.slots[slot].JobDetailSeq = 0;
      m.slots[slot].key = 0;
    }
  });
}

void RestoreManager::OnDownloadProgress(int64_t key, double percent) {
  // ItemAt returns a copy, so m_itemsLock is already released when the progress block is changed.
  auto item = ItemAt(key);
  if (!item) return;
  ModifyProgressBlock([&](VoBackUp::MapInfo& m) {
    auto& slot = m.slots[kDownloadSlot];
    slot.state = 1;
    slot.JobSeq = item->JobSeq;
    slot.JobDetailSeq = item->JobDetailSeq;
    slot.key = item->Seq;
    slot.percent = ProgressPercent(percent, 100.0);
  });
}

RestoreStart RestoreManager::StartRestore(const std::vector<uint32_t>& seqs) {
  // The running worker keeps its items: a second request is refused, never merged or queued.
  if (!TakesRequests()) {
    LogLine(fmt::format("복원 요청 거절: 복원이 진행 중입니다 (복원번호 {})", m_nRestoreSeq.load()));
    return RestoreStart::Busy;
  }
  Wait();  // the thread of the last restore has ended; reap it
  if (!m_pSession || !m_db) {
    LogLine("복원 요청 거절: 세션 또는 데이터베이스가 없습니다");
    return RestoreStart::NotReady;
  }
  LogLine("복원시작");
  SetSlots(1);
  {
    std::lock_guard end(m_endLock);  // taken before m_dbLock, as StopRestore does
    // A value left from an earlier successful run would make StopRestore leave the new row marked
    // as running.
    m_resultWritten = false;
  }
  std::lock_guard dbLock(m_dbLock);
  AgentSession& session = *m_pSession;
  try {
    RestoreFolders folders = RestoreFolders::Read(*m_db);
    // The downloads go to B\restore\down\: that is the folder emptied here (only when it is
    // the one made here; the worker refuses any other).
    if (auto down = folders.OpenDownloadFolder(false)) down->Empty();
    session.SetRestoreState(1, 0);
    // A stop of the previous run leaves this flag set, and the new worker would take it as its
    // own.
    m_bCancel.store(false);
    {
      std::lock_guard lock(m_itemsLock);
      m_mapRestore.clear();
      m_strRestoreFolder.clear();
      m_strBaseFolder = folders.base;
    }
    m_outcome.store(RestoreOutcome::None);
    m_failReasons.Clear();

    // Reading the highest number and inserting the next one belong to one transaction. A highest
    // Seq of 7 gives 8; an empty table gives no number, which ToInt32 turns into 0 and the next
    // line into 1.
    std::vector<RestoreItem> chain = SQLite::InTransaction(*m_db, [&] {
      std::string max = m_db->QueryScalar("select max(Seq)+1 FROM RESTORE_START_LOG");
      int32_t seq = ToInt32(max);
      if (seq <= 0) seq = 1;
      m_db->Exec("insert  into RESTORE_START_LOG (Seq,Time,Result) values ( ?,?,?)",
                 {int64_t{seq}, session.GetTimeStamp(), int64_t{kRestoreRunning}});
      m_nRestoreSeq.store(seq);
      return BuildRestoreChain(*m_db, seq, seqs);
    });
    {
      std::lock_guard lock(m_itemsLock);
      // Positions count from 0 in chain order; they are the keys that OnDownloadProgress and
      // ItemAt look up.
      int32_t p = 0;
      for (auto& item : chain) m_mapRestore.emplace(p++, std::move(item));
    }
    if (chain.empty()) {
      session.SetRestoreState(0, 0);
      SetSlots(0);
      LogLine("복원할 항목이 없습니다.");
      return RestoreStart::Nothing;
    }
  } catch (const std::exception& e) {
    ReportDbError(session, m_hAgentWnd, kDbErrorStart, e);
    // The session state and the slots were already set to busy above, so each early exit has to
    // reset both.
    session.SetRestoreState(0, 0);
    SetSlots(0);
    return RestoreStart::DbError;
  }
  session.SetRestoreState(1, 0);
  m_outcome.store(RestoreOutcome::Running);
  // m_ending is cleared before m_running is set; in the other order TakesRequests could accept a
  // request because of the last run's flag. Both come before the thread starts, so nothing stored
  // here can overwrite the worker's own changes.
  m_ending.store(false);
  m_running.store(true);
  m_worker = std::jthread([this] { ThreadWork(); });
  return RestoreStart::Started;
}

void RestoreManager::StopRestore() {
  // Held to the end, so that RecordSuccess either finished earlier, and the row keeps its success,
  // or runs afterwards and sees the cancel flag.
  std::lock_guard end(m_endLock);
  m_bCancel.store(true);
  if (m_pSession) m_pSession->SetRestoreState(0, 0);
  // The marker stands for the run as a whole: only its restore number is filled in, and the job
  // numbers stay 0.
  RestoreItem marker;
  marker.RestoreSeq = m_nRestoreSeq.load();
  // A restore that has recorded its success, or none that runs, keeps its row.
  bool mark = m_running.load() && !m_resultWritten;
  try {
    std::lock_guard dbLock(m_dbLock);
    if (mark && m_db) {
      SQLite::InTransaction(*m_db, [&] {
        WriteRestoreTransactionLog(marker, 8, kRestoreCancelled, "");
        m_db->Exec("update  RESTORE_START_LOG set Result=? where Seq=?",
                   {int64_t{kRestoreCancelled}, int64_t{marker.RestoreSeq}});
      });
    } else {
      // The end of the run is logged even when no row is changed.
      WriteRestoreTransactionLog(marker, 8, kRestoreCancelled, "");
    }
  } catch (const std::exception& e) {
    if (m_pSession) ReportDbError(*m_pSession, m_hAgentWnd, kDbErrorStop, e);
  }
}

int RestoreManager::CloseLeftOpenRestores() {
  // While a worker runs, the partial folder and the running row belong to it and must not be
  // touched.
  if (m_running.load() || !m_db) return 0;
  try {
    std::lock_guard dbLock(m_dbLock);
    // What a restore that was killed left behind: its partial folder (never one its run recorded
    // restored) and its downloads; each only when it is the folder made here, known by its
    // identity, or empty: a name in a folder others can write may stand for anything by now.
    if (auto partial = PartialRestore()) {
      // A note without a restore number cannot be matched to a run, so its folder counts as
      // partial.
      const bool whole = partial->restoreSeq > 0 &&
                         m_db->QueryScalar("select Result from RESTORE_START_LOG where Seq=?",
                                           {int64_t{partial->restoreSeq}}) == std::to_string(kRestoreDone);
      if (!whole) {
        LogLine("CloseLeftOpenRestores: " + partial->folder.string());
        RemoveMadeFolder(partial->folder, partial->id);
      }
      // The note goes whether or not the folder could be removed, so the removal is tried once and
      // not at each start.
      NotePartialRestore({});
    }
    if (auto down = DownloadFolderNote()) {
      RemoveMadeFolder(down->folder, down->id);
      NoteDownloadFolder({});
    }
    // One left without a note is removed only when it is empty.
    RestoreFolders::Read(*m_db).OpenDownloadFolder(false);
    int closed = 0;
    SQLite::InTransaction(*m_db, [&] {
      // Counted before the update, because afterwards no row has the running value any more.
      closed = ToInt32(m_db->QueryScalar("select count(*) from RESTORE_START_LOG where Result=?",
                                         {int64_t{kRestoreRunning}}));
      m_db->Exec("update RESTORE_START_LOG set Result=? where Result=?",
                 {int64_t{kRestoreCancelled}, int64_t{kRestoreRunning}});
    });
    if (closed > 0) LogLine("CloseLeftOpenRestores: " + std::to_string(closed));
    return closed;
  } catch (const std::exception& e) {
    LogLine(std::string("CloseLeftOpenRestores: ") + e.what());
    return 0;
  }
}

// Uses the connection passed in, not m_db, and so does not take m_dbLock. False means that a stop
// came first and the row was left to StopRestore.
bool RestoreManager::RecordSuccess(SQLite::Database& db, int32_t restoreSeq) {
  std::lock_guard end(m_endLock);
  if (m_bCancel.load()) return false;
  SQLite::InTransaction(db, [&] {
    db.Exec("update   RESTORE_START_LOG set Result=1 where Seq=?", {int64_t{restoreSeq}});
    db.Exec("update   RESTORE_START_LOG_DETAIL set Result=1 where StartSeq=?", {int64_t{restoreSeq}});
  });
  // Set only after the transaction returned: if it throws, a later stop can still mark the row as
  // cancelled.
  m_resultWritten = true;
  return true;
}

// The insert statement is only text for the log and is not executed. Steps without a case below
// are logged with an empty name.
void RestoreManager::WriteRestoreTransactionLog(const RestoreItem& item, int step, int result, std::string_view error) {
  const char* text = "";
  switch (step) {
    case 2: text = "압출풀기"; break;
    case 3: text = "압출풀기완료"; break;
    case 5: text = "파일다운로드완료"; break;
    case 8: text = "Job 완료"; break;
    default: break;
  }
  std::string stamp = m_pSession ? m_pSession->GetTimeStamp() : std::string();
  LogLine(fmt::sprintf("insert  into RESTORE_TRANSACTION_LOG (RestoreSeq,JobSeq,JobDetailSeq,FileName,Time,Type,"
                       "nType,Result,Error)values ( %d,%d,%d,'%s','%s','%s',%d,%d,'%s')",
                       item.RestoreSeq, item.JobSeq, item.JobDetailSeq, item.ZipFileName, stamp, text, step, result,
                       std::string(error)));
  // Ending the run in the log also resets the session's restore state, so step 8 must not be used
  // for a single archive.
  if (step == 8 && m_pSession) m_pSession->SetRestoreState(0, 0);
}

void RestoreManager::WriteRestoreErrorLog(std::string_view text, int JobSeq, int JobDetailSeq) {
  std::string error = "Restore:" + std::string(text);
  std::string stamp = m_pSession ? m_pSession->GetTimeStamp() : std::string();
  // Logged before the database is opened, so the message survives when the row cannot be written.
  // That failure is itself only logged, which keeps error reporting from throwing into the caller.
  LogLine(fmt::format("insert  into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values ( {}, {},'{}','{}')", JobSeq,
                      JobDetailSeq, error, stamp));
  try {
    SQLite::Database db = OpenAgentDb(LocalDb::Service);
    db.Exec("insert  into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values ( ?,?,?,?)",
            {int64_t{JobSeq}, int64_t{JobDetailSeq}, error, stamp});
  } catch (const std::exception& e) {
    LogLine(std::string("WriteRestoreErrorLog: ") + e.what());
  }
}

void RestoreManager::PostToBoth(uint32_t message, uint64_t wParam) {
  // Either window may be unset; the message then goes only to the other one.
  if (m_hAgentWnd) m_hAgentWnd->Post(message, wParam, 0);
  if (m_hConsole) m_hConsole->Post(message, wParam, 0);
}

void RestoreManager::PostProgress(int percent) {
  if (m_hConsole) m_hConsole->Post(kMsgRestoreProgress, static_cast<uint64_t>(percent), 0);
}

}  // namespace steward
