#pragma once
// The agent's backup engine: the run's connections, the queues from the scheduler to the archive
// workers and on to the upload worker, the worker threads, the engine's modes and flags, and the
// shared progress block. The run's steps (archive, upload, end of run) plug in through
// EngineSteps; see README.md in this folder for the road of one run.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DataBackup/Steward/engine/BackupTypes.h"
#include "DataBackup/Steward/engine/FailReasons.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/session/MessagePoster.h"
#include "libs/Dbshim/Dbshim.h"

namespace plat {
class Sleeper;
}

namespace steward {

class AgentSession;
class BackupEngine;
class ControlWorker;

// Window messages of the run control.
inline constexpr uint32_t kMsgScheduleBackupStart = 8030;  // to the agent and the console
inline constexpr uint32_t kMsgDupLogout = 8032;            // to the agent: the session is lost
inline constexpr uint32_t kMsgWebLogout = 8042;            // to the agent: logout asked by the server
inline constexpr uint32_t kMsgPollDone = 8050;             // to the agent: wParam = CheckWebBackUp's result
inline constexpr uint32_t kMsgScheduleTodayDone = 8052;    // to the agent: wParam = IsSchBackUpToday's answer
// To the agent: a manual start is decided; wParam one of ManualStartEnd.
inline constexpr uint32_t kMsgManualStartDecided = 8071;
enum ManualStartEnd : uint64_t {
  kManualStarted = 1,  // the run started
  kManualTold = 0,     // refused, and its own message tells why (failure, lost session)
  kManualBusy = 2,     // a backup or a restore runs
  kManualNothing = 3,  // nothing to back up, or the run could not be recorded
};

// A text shared between threads (the run folder, the stamps and statuses of the engine).
class SharedText {
 public:
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  void Set(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    text_.assign(text);
  }
  void Clear() { Set({}); }
  void SetIfEmpty(std::string_view text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (text_.empty()) text_.assign(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The steps a run's workers call. Each runs on the worker's thread; an exception that escapes
// one is caught by the worker, logged, reported and the item counted as failed (the worker goes on).
struct EngineSteps {
  // Builds the archive of one item (ZipDir): sets ZipSize / FileCount / ZipPath and passes the
  // item on with BackupEngine::PushUpload. Runs on an archive worker.
  std::function<void(BackupEngine&, BackupQueueItem&)> zipDir;
  // Uploads one archived item (UpLoadFtpFile), then its end-of-run check. Runs on the upload worker.
  std::function<void(BackupEngine&, const BackupQueueItem&)> upLoadFtpFile;
  // Told when a step threw (after the engine logged it): the archive step gets the item with
  // FileCount -1 so that it can pass it on as a failed archive; the upload step can close the run.
  std::function<void(BackupEngine&, BackupQueueItem&, const std::string& what)> zipFailed;
  std::function<void(BackupEngine&, const BackupQueueItem&, const std::string& what)> uploadFailed;
};

// Pieces of the agent outside the engine that the run control calls; an empty one is skipped.
struct EngineHooks {
  std::function<void(BackupEngine&)> checkWindowsAutoExit;  // automatic power-off after the schedule
  std::function<void(BackupEngine&, int32_t)> checkOverBackupSize;  // storage quota; the run that ends
  std::function<void(BackupEngine&, int32_t runKind, int32_t runSeq)> showPopUpResult;
  std::function<void(BackupEngine&)> uploadSyncTable;       // the job-database snapshot
};

class BackupEngine {
 public:
  // session: every server, clock, path and cloud call; window: where the engine posts. Neither
  // is owned; both outlive the engine. Creates the progress block when it does not exist.
  BackupEngine(AgentSession* session, MessagePoster* window, EngineSteps steps = {});
  // Stops and joins every worker, closes the run connections.
  ~BackupEngine();
  BackupEngine(const BackupEngine&) = delete;
  BackupEngine& operator=(const BackupEngine&) = delete;

  void SetSteps(EngineSteps steps);  // before a run starts its workers

  // ---- run connections (opened by the run preparation, closed at its end; worker threads of
  //      the run use them one at a time, as each step's owner says) ----
  std::unique_ptr<SQLite::Database> m_ServiceDb;      // BackupService.db3, run settings applied
  std::unique_ptr<SQLite::Database> m_TransDb;        // BackupTrans.db3, WAL
  std::unique_ptr<SQLite::Database> m_FileHistoryDb;  // BackupFileHistory.db3, WAL
  // Closes and opens the three again; throws SQLite::Exception.
  void OpenRunDatabases();
  void CloseRunDatabases();

  MessagePoster* m_hMainWnd;
  AgentSession* m_pSession;

  // ---- flags and counters ----
  std::atomic<int32_t> m_nLockCopyCount{0};
  std::atomic<int32_t> m_bCancel{0};
  std::atomic<int32_t> m_bCpuLow{0};
  SharedText m_strLostSession;  // "#100", "#120", "#130"
  std::atomic<int32_t> m_nShutdownRetry{0};
  std::atomic<int32_t> m_nQuota{45};  // GB
  SharedText m_strRunStartTime;
  std::atomic<int32_t> m_nZipThreadCount{1};
  std::atomic<int32_t> m_bBackupThenShutdown{0};
  std::atomic<int32_t> m_bFullBackup{0};
  SharedText m_strModeStartTime;
  std::atomic<int32_t> m_bScheduledRun{0};
  std::atomic<int32_t> m_bStop{0};
  SharedText Dir_PK;  // 17-digit run folder in the cloud container
  std::atomic<int32_t> nCycleDay{0};
  SharedText m_strLastDailyLimitReport;
  SharedText m_strLastServerStatus;
  // Why the last run (or a start refused while being prepared) failed, in the user's words: each
  // reason once (a job's own names the job). Emptied when a run is prepared; read by the failure popup.
  FailReasons m_strRunFailReason;
  void NoteRunFailure(std::string_view reason);

  // ---- lists used by one thread at a time (each step's owner says which) ----
  std::vector<BackupQueueItem> m_FailedUploads;
  std::vector<LastSuccessEntry> m_LastSuccess;
  int32_t m_nLastSuccessRun = 0;
  // Behind m_LastSuccess (UI thread): per detail its newest successful run, kept up to date by
  // reading only the runs numbered since m_nNewestSuccessRun; read whole again after run rows
  // were removed (RunHistoryRemovals() moved on).
  struct NewestSuccess {
    int64_t run = 0;
    int64_t type = 0;
    std::string time;
  };
  std::map<std::pair<int32_t, int32_t>, NewestSuccess> m_NewestSuccess;
  int32_t m_nNewestSuccessRun = 0;
  uint64_t m_nNewestSuccessRemovals = 0;
  std::deque<BackupQueueItem> m_RunQue;  // UI thread only

  // ---- upload map (upload worker and the UI thread's progress handler) ----
  void PutUploadMap(int32_t key, const BackupQueueItem& item);
  std::optional<BackupQueueItem> FindUploadMap(int32_t key) const;
  void EraseUploadMap(int32_t key);
  void ClearUploadMap();

  // ---- worker map (thread -> detail it packs) ----
  std::optional<ZipThreadJob> FindWorkerJob(std::thread::id id) const;

  // ---- archived-file lists (archive workers, upload worker, retry thread) ----
  void AddArchivedFiles(const ArchivedFileKey& key, ArchivedFileList files);
  std::vector<ArchivedFile> GetArchivedFiles(const ArchivedFileKey& key) const;
  // Removes an archive's list and hands it over (its files go into the history once).
  ArchivedFileList TakeArchivedFiles(const ArchivedFileKey& key);
  void ClearArchivedFiles();

  // ---- zip queue m_ZipBackUpQue (guarded by m_ZipQueLock) ----
  void PushZip(const BackupQueueItem& item);
  void PushZip(std::deque<BackupQueueItem>& items);  // appends all, empties `items`, one lock
  size_t ZipQueSize() const;
  std::deque<BackupQueueItem> TakeZipQue();  // empties the queue, returns what it held

  // ---- upload queue (guarded by m_UploadQueLock) ----
  void PushUpload(const BackupQueueItem& item);
  size_t UploadQueSize() const;
  std::deque<BackupQueueItem> TakeUploadQue();
  // Pops the front item, or nullopt when empty (the retry pass drains it this way).
  std::optional<BackupQueueItem> PopUpload();

  // ---- workers ----
  // Clears the stop flag and starts m_nZipThreadCount archive workers (at most three). Joins the
  // workers of the last run first: a run never starts while the last one's workers live.
  void StartZipThreads();
  void StartUploadThread();
  // Sets the stop flag, wakes and joins every worker of the run (archive, upload, retry). Called
  // from a worker itself (the end-of-run check runs on the upload worker) it joins the others and
  // leaves its own thread to be joined by the next start, StopThreads of another thread or the
  // destructor. Never call it while holding a lock that a worker takes.
  void StopThreads();
  // Starts the retry pass's thread (owned, joined like the workers).
  void StartRetryThread(std::function<void(BackupEngine&)> body);
  // Live worker threads (archive, upload, retry), for the run start's checks and tests.
  size_t LiveWorkers() const;
  // Exceptions caught from the steps so far.
  int WorkerFailures() const { return m_workerFailures.load(); }
  // Sleeps ms through the session's sleeper, in slices; false as soon as the calling worker is
  // asked to stop or the engine is being destroyed.
  bool SleepUnlessStopping(uint64_t ms);
  // True when the calling worker is asked to stop or the engine is being destroyed.
  bool StopRequested() const;

  // Writes a slot into the block slot of the archive worker (position among the live archive
  // workers, 0 when the thread is not one of them). One whole-block read-modify-write.
  void PublishThreadProgress(const VoBackUp::ProgressSlot& slot, std::thread::id id);

  // max(Seq) + 1 of a fixed table of BackupService.db3 on a connection of its own. Throws
  // std::invalid_argument for a name that is not one of the service tables, SQLite::Exception.
  int32_t GetNextSeq(std::string_view table);
  static int32_t GetNextSeqAt(const std::filesystem::path& serviceDb, std::string_view table);

  void WriteLog(std::string_view text);
  std::string GetLastErrorText() const;

  // ---- schedule, run start, cancel, server poll, run-log synchronisation ----
  // The agent window calls the first group on its loop thread; each returns at once and hands the
  // slow part (database, server, products) to the engine's control worker, which runs one request
  // after another, so a tick, a poll, a manual start and a cancel never overlap.
  void OnTick();                      // timer 1: the schedule check (CheckSch)
  void PollServer();                  // timer 8: CheckWebBackUp(0), then kMsgPollDone to the window
  // Message 8040: IsSchBackUpToday on the control worker (it shares the schedule's state with the
  // tick), its answer as kMsgScheduleTodayDone to the window.
  void AskScheduleToday();
  // COPYDATA 1 and 8: the block shows the start as being prepared (backup state 2, run 0) when
  // this returns, unless a backup or a restore shows in it; the start runs on the control worker.
  void RequestManualBackUp(std::vector<ManualBackUpItem> list, int32_t runKind);
  // Manual starts requested and not yet decided: queued behind a request that waits on the
  // server, or waiting on the server themselves.
  int ManualStartsWaiting() const { return m_nManualWaiting.load(); }
  void RequestStopBackUp();           // COPYDATA 2 and 4: sets the cancel flag now, cancels the run
  void RequestBackupThenShutdown();   // tray command and timer 9
  void RequestFullBackup();           // tray command
  // Waits until the control worker has run every request made so far (tests, shutdown).
  void WaitControlIdle();
  // Forgets the control requests not yet started (shutdown).
  void DropControlRequests();

  // The steps themselves (control worker; tests call them directly).
  void CheckSch();
  int IsExistSchBackUp();
  void GetBackUpList(SQLite::Database& db, std::vector<BackupQueueItem>& out);
  void GetLastSuccessTimes(SQLite::Database& db, std::vector<LastSuccessEntry>& out);
  int CheckTodayFailCount(std::string_view now, int32_t JobSeq, int32_t JobDetailSeq);
  int IsScheduleDue(const LastSuccessEntry* entry, const BackupQueueItem& item, std::string_view now,
                    int* doneToday = nullptr);
  void GetSchBackUpList(std::vector<BackupQueueItem>& out);
  void GetMasterBackUpList(const std::set<int32_t>& jobs, std::vector<BackupQueueItem>& out);
  bool IsSchBackUpToday();
  void WarnLongRunningBackup();

  int BeforeBackUp();
  bool StartRun(int32_t runKind);  // true when the run and all its details were recorded
  // At the agent's start: the newest run, when it never reached its end (no step row 8), was left
  // open by an agent that ended without closing it (killed, power lost); it is closed as
  // cancelled. Returns how many runs it closed.
  int CloseLeftOpenRuns();
  void WriteTransactionLog(int nType, int32_t result, std::string_view error, const BackupQueueItem& item);
  // claimed: RequestManualBackUp took the block for this start (state 2, run 0).
  ManualStartEnd StartManualBackUp(const std::vector<ManualBackUpItem>& list, int32_t runKind, bool claimed = false);
  void StopBackUp();
  void BackupThenShutdown();
  void StartFullBackup();

  int32_t CheckWebBackUp(int32_t rePoll);

  void CheckJobTableSync();
  void CheckBackUpLogTableSync();

  // One run, one end: the run Seq StartRun opened (0: none). Whoever ends a run (the end of run,
  // a cancel) claims it first; only the first claim for the open run succeeds, and the run then
  // counts as ended (RunEnded) until the next run opens.
  bool ClaimRunEnd(int32_t runSeq);
  int32_t OpenRun() const {
    int32_t v = m_nOpenRun.load();
    return v > 0 ? v : 0;
  }
  bool RunEnded(int32_t runSeq) const { return runSeq > 0 && m_nOpenRun.load() == -runSeq; }

  // Pieces of the agent that the run control calls; each may be empty (then skipped).
  EngineHooks m_hooks;

 private:
  struct Worker {
    std::jthread thread;
    std::thread::id id;
    bool done = false;  // under m_threadsLock
  };
  void ZipWorker(std::stop_token st);
  void UploadWorker(std::stop_token st);
  void RecordStepFailure(const char* step, const BackupQueueItem& item, const std::string& what);
  void JoinAll(bool includeSelf);
  // Starts a worker thread running body and files it in `list` (m_threadsLock held by the caller).
  Worker* Launch(std::vector<std::unique_ptr<Worker>>& list, std::function<void(std::stop_token)> body);

  EngineSteps m_steps;
  mutable std::mutex m_ZipQueLock;
  std::condition_variable_any m_ZipQueCv;
  std::deque<BackupQueueItem> m_ZipBackUpQue;
  mutable std::mutex m_UploadQueLock;
  std::condition_variable_any m_UploadQueCv;
  std::deque<BackupQueueItem> m_UploadQue;

  mutable std::mutex m_UploadMapLock;
  std::map<int32_t, BackupQueueItem> m_UploadMap;
  mutable std::mutex m_WorkerMapLock;
  std::map<std::thread::id, ZipThreadJob> m_WorkerMap;
  mutable std::mutex m_ArchivedFilesLock;
  ArchivedFileLists m_ArchivedFiles;

  // The worker lists. A worker stays listed until a stop has seen it end, so whoever stops next
  // (another thread, the next start, the destructor) waits for every worker of the last run,
  // also for one that stopped the others from its own thread.
  mutable std::mutex m_threadsLock;
  std::condition_variable m_workerEnded;  // with m_threadsLock
  std::vector<std::unique_ptr<Worker>> m_ZipThreads;
  std::vector<std::unique_ptr<Worker>> m_UploadThreads;
  std::vector<std::unique_ptr<Worker>> m_RetryThreads;
  std::vector<std::thread::id> m_zipThreadIds;  // positions of the archive workers
  std::atomic<bool> m_shutdown{false};
  std::atomic<int> m_workerFailures{0};

  // Run control (control worker only, except the atomics).
  std::atomic<int32_t> m_nOpenRun{0};  // the open run's Seq; minus it once its end is claimed
  std::atomic<int32_t> m_nOpenRunKind{0};
  std::map<std::pair<int32_t, int32_t>, std::string> m_badScheduleReported;  // detail -> day reported
  std::atomic<int> m_nManualWaiting{0};
  std::once_flag m_controlOnce;
  std::unique_ptr<ControlWorker> m_control;
  ControlWorker& Control();
  void StopControl();
  // Ends the product programs named by the setting before a run (Update.ini ABACOR Exit = 1).
  void EndProductPrograms();
};

}  // namespace steward
