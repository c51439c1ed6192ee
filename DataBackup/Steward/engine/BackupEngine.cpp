/*
 * Moves backup items through two queues on worker threads: archive workers take items from the zip
 * queue, the archive step pushes them on with PushUpload, and an upload worker passes them to the
 * upload step. When a step throws, the worker logs it, tells the matching failure handler and
 * takes the next item. Queues and maps have their own locks, while m_threadsLock guards the worker
 * lists, their done marks and the progress positions. Workers leave through m_bStop or their stop
 * token, and JoinAll waits for them. StartZipThreads must come before StartUploadThread, because
 * it first stops workers of all three kinds.
 */
#include "DataBackup/Steward/engine/BackupEngine.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/engine/ControlWorker.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "common/FileLog.h"
#include "platform/clock.h"

void cFileUtility::Close() {
  if (m_hFile != -1) {
    ::close(m_hFile);
    // -1 marks the file as closed, so a second call does nothing; closing the same number twice
    // could hit another file that has been given it since.
    m_hFile = -1;
  }
}

namespace steward {
namespace {

// The stop token of the worker running on this thread (none on other threads).
thread_local const std::stop_token* t_stopToken = nullptr;

// Makes StopRequested work on a worker thread for as long as its body runs. It holds a pointer to
// the caller's token, which must outlive the scope, and it resets to none instead of to an earlier
// token, so scopes must not be nested.
struct TokenScope {
  explicit TokenScope(const std::stop_token* st) { t_stopToken = st; }
  ~TokenScope() { t_stopToken = nullptr; }
};

}  // namespace

BackupEngine::BackupEngine(AgentSession* session, MessagePoster* window, EngineSteps steps)
    : m_hMainWnd(window), m_pSession(session), m_steps(std::move(steps)) {
  CreateProgressBlock();
}

BackupEngine::~BackupEngine() {
  StopControl();  // no request may start workers while they are being joined
  // From here StopRequested is true on every thread, so a step inside SleepUnlessStopping returns
  // at its next slice and the join below does not have to wait out a long sleep.
  m_shutdown = true;
  m_bStop = 1;
  JoinAll(true);
  // Closed after the join, since a step still running may be using these connections.
  CloseRunDatabases();
}

// The workers read m_steps without a lock, so it must not change while they run.
void BackupEngine::SetSteps(EngineSteps steps) { m_steps = std::move(steps); }

// ------------------------------------------------------------------ connections

void BackupEngine::OpenRunDatabases() {
  CloseRunDatabases();
  // The three are opened into locals and handed to the members at the end: if a later open throws,
  // the earlier ones close themselves and the members stay null, never half a set.
  auto service = std::make_unique<SQLite::Database>(OpenAgentDb(LocalDb::Service));
  ApplyRunConnectionSettings(*service);
  auto trans = std::make_unique<SQLite::Database>(OpenAgentDb(LocalDb::Trans));
  trans->QueryScalar("PRAGMA journal_mode=WAL;");
  auto history = std::make_unique<SQLite::Database>(OpenAgentDb(LocalDb::FileHistory));
  history->QueryScalar("PRAGMA journal_mode=WAL;");
  m_ServiceDb = std::move(service);
  m_TransDb = std::move(trans);
  m_FileHistoryDb = std::move(history);
}

void BackupEngine::CloseRunDatabases() {
  m_ServiceDb.reset();
  m_TransDb.reset();
  m_FileHistoryDb.reset();
}

void BackupEngine::NoteRunFailure(std::string_view reason) {
  m_strRunFailReason.Add(reason);
}

// ------------------------------------------------------------------ maps and lists

void BackupEngine::PutUploadMap(int32_t key, const BackupQueueItem& item) {
  std::lock_guard<std::mutex> lock(m_UploadMapLock);
  m_UploadMap[key] = item;
}

std::optional<BackupQueueItem> BackupEngine::FindUploadMap(int32_t key) const {
  std::lock_guard<std::mutex> lock(m_UploadMapLock);
  auto it = m_UploadMap.find(key);
  if (it == m_UploadMap.end()) return std::nullopt;
  // Returns a copy, so the caller can go on using it after another thread erases or replaces the
  // entry.
  return it->second;
}

void BackupEngine::EraseUploadMap(int32_t key) {
  std::lock_guard<std::mutex> lock(m_UploadMapLock);
  m_UploadMap.erase(key);
}

void BackupEngine::ClearUploadMap() {
  std::lock_guard<std::mutex> lock(m_UploadMapLock);
  m_UploadMap.clear();
}

std::optional<ZipThreadJob> BackupEngine::FindWorkerJob(std::thread::id id) const {
  std::lock_guard<std::mutex> lock(m_WorkerMapLock);
  auto it = m_WorkerMap.find(id);
  if (it == m_WorkerMap.end()) return std::nullopt;
  return it->second;
}

// Several calls for one key add up: the first stores the list, later ones append to it.
void BackupEngine::AddArchivedFiles(const ArchivedFileKey& key, ArchivedFileList files) {
  std::lock_guard<std::mutex> lock(m_ArchivedFilesLock);
  auto it = m_ArchivedFiles.find(key);
  if (it == m_ArchivedFiles.end())
    m_ArchivedFiles.emplace(key, std::move(files));
  else
    it->second.Append(files);
}

std::vector<ArchivedFile> BackupEngine::GetArchivedFiles(const ArchivedFileKey& key) const {
  std::lock_guard<std::mutex> lock(m_ArchivedFilesLock);
  std::vector<ArchivedFile> out;
  auto it = m_ArchivedFiles.find(key);
  if (it != m_ArchivedFiles.end())
    for (size_t i = 0; i < it->second.size(); ++i) out.push_back(it->second[i]);
  return out;
}

ArchivedFileList BackupEngine::TakeArchivedFiles(const ArchivedFileKey& key) {
  std::lock_guard<std::mutex> lock(m_ArchivedFilesLock);
  // extract takes the entry out under the lock, so a second call for the same key gets an empty
  // list and the files cannot be handed over twice.
  auto node = m_ArchivedFiles.extract(key);
  return node ? std::move(node.mapped()) : ArchivedFileList{};
}

void BackupEngine::ClearArchivedFiles() {
  std::lock_guard<std::mutex> lock(m_ArchivedFilesLock);
  m_ArchivedFiles.clear();
}

// ------------------------------------------------------------------ queues

void BackupEngine::PushZip(const BackupQueueItem& item) {
  {
    std::lock_guard<std::mutex> lock(m_ZipQueLock);
    m_ZipBackUpQue.push_back(item);
  }
  m_ZipQueCv.notify_all();
}

void BackupEngine::PushZip(std::deque<BackupQueueItem>& items) {
  {
    std::lock_guard<std::mutex> lock(m_ZipQueLock);
    // The batch goes in under one lock, so a worker sees either none of it or the whole of it, in
    // the given order.
    for (auto& it : items) m_ZipBackUpQue.push_back(std::move(it));
    items.clear();
  }
  m_ZipQueCv.notify_all();
}

size_t BackupEngine::ZipQueSize() const {
  std::lock_guard<std::mutex> lock(m_ZipQueLock);
  return m_ZipBackUpQue.size();
}

std::deque<BackupQueueItem> BackupEngine::TakeZipQue() {
  std::lock_guard<std::mutex> lock(m_ZipQueLock);
  std::deque<BackupQueueItem> out;
  // The swap takes the whole queue in one step; a worker that already popped an item keeps it.
  out.swap(m_ZipBackUpQue);
  return out;
}

void BackupEngine::PushUpload(const BackupQueueItem& item) {
  {
    std::lock_guard<std::mutex> lock(m_UploadQueLock);
    m_UploadQue.push_back(item);
  }
  m_UploadQueCv.notify_all();
}

size_t BackupEngine::UploadQueSize() const {
  std::lock_guard<std::mutex> lock(m_UploadQueLock);
  return m_UploadQue.size();
}

std::deque<BackupQueueItem> BackupEngine::TakeUploadQue() {
  std::lock_guard<std::mutex> lock(m_UploadQueLock);
  std::deque<BackupQueueItem> out;
  out.swap(m_UploadQue);
  return out;
}

// Does not wait: an empty queue gives nullopt at once, unlike the upload worker, which sleeps
// until an item comes.
std::optional<BackupQueueItem> BackupEngine::PopUpload() {
  std::lock_guard<std::mutex> lock(m_UploadQueLock);
  if (m_UploadQue.empty()) return std::nullopt;
  BackupQueueItem item = std::move(m_UploadQue.front());
  m_UploadQue.pop_front();
  return item;
}

// ------------------------------------------------------------------ workers

void BackupEngine::RecordStepFailure(const char* step, const BackupQueueItem& item, const std::string& what) {
  // Counted before anything else, so the failure shows in WorkerFailures even when there is no
  // session or the log cannot be sent.
  ++m_workerFailures;
  std::string text = std::string(step) + " failed: JobSeq " + std::to_string(item.JobSeq) + ", JobDetailSeq " +
                     std::to_string(item.JobDetailSeq) + ": " + what;
  LogLine(text);
  if (m_pSession == nullptr) return;
  try {
    WriteBackupLog(*m_pSession, kLogBackup, text, 1);
    SendBackupLogs(*m_pSession);
  } catch (const std::exception& e) {
    LogLine(std::string("the failure could not be recorded: ") + e.what());
  } catch (...) {
    LogLine("the failure could not be recorded");
  }
}

void BackupEngine::ZipWorker(std::stop_token st) {
  TokenScope scope(&st);
  const auto self = std::this_thread::get_id();
  while (!st.stop_requested() && !m_bStop.load()) {
    BackupQueueItem item;
    {
      std::unique_lock<std::mutex> lock(m_ZipQueLock);
      // Wakes on a stop request too, even with an empty queue, which is why the conditions are
      // tested again below before front() is used. On a stop, items still queued stay there.
      m_ZipQueCv.wait(lock, st, [&] { return m_bStop.load() || !m_ZipBackUpQue.empty(); });
      if (st.stop_requested() || m_bStop.load() || m_ZipBackUpQue.empty()) break;
      item = std::move(m_ZipBackUpQue.front());
      m_ZipBackUpQue.pop_front();
      std::lock_guard<std::mutex> mapLock(m_WorkerMapLock);
      // Entered while the queue lock is still held: whoever sees the item gone from the queue can
      // already find its job in the worker map.
      m_WorkerMap[self] = {item.JobSeq, item.JobDetailSeq};
    }
    try {
      if (m_steps.zipDir) m_steps.zipDir(*this, item);
    } catch (const std::exception& e) {
      RecordStepFailure("ZipDir", item, e.what());
      // A count of -1 marks the archive as failed for the handler, which gets this same item.
      item.FileCount = -1;
      try {
        if (m_steps.zipFailed) m_steps.zipFailed(*this, item, e.what());
      } catch (...) {
        LogLine("ZipDir failure handler threw");
      }
    } catch (...) {
      RecordStepFailure("ZipDir", item, "unknown exception");
      item.FileCount = -1;
      try {
        if (m_steps.zipFailed) m_steps.zipFailed(*this, item, "unknown exception");
      } catch (...) {
        LogLine("ZipDir failure handler threw");
      }
    }
    // Clears this worker's slot, so that an idle worker does not go on showing the percentage of
    // its last item.
    VoBackUp::ProgressSlot zero{};
    PublishThreadProgress(zero, self);
    std::lock_guard<std::mutex> mapLock(m_WorkerMapLock);
    m_WorkerMap.erase(self);
  }
}

void BackupEngine::UploadWorker(std::stop_token st) {
  TokenScope scope(&st);
  while (!st.stop_requested() && !m_bStop.load()) {
    BackupQueueItem item;
    {
      std::unique_lock<std::mutex> lock(m_UploadQueLock);
      m_UploadQueCv.wait(lock, st, [&] { return m_bStop.load() || !m_UploadQue.empty(); });
      if (st.stop_requested() || m_bStop.load() || m_UploadQue.empty()) break;
      item = std::move(m_UploadQue.front());
      m_UploadQue.pop_front();
    }
    std::string failure;
    try {
      if (m_steps.upLoadFtpFile) m_steps.upLoadFtpFile(*this, item);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "exception";
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      RecordStepFailure("UpLoadFtpFile", item, failure);
      try {
        if (m_steps.uploadFailed) m_steps.uploadFailed(*this, item, failure);
      } catch (...) {
        LogLine("UpLoadFtpFile failure handler threw");
      }
    }
  }
}

BackupEngine::Worker* BackupEngine::Launch(std::vector<std::unique_ptr<Worker>>& list,
                                           std::function<void(std::stop_token)> body) {
  auto w = std::make_unique<Worker>();
  Worker* raw = w.get();
  raw->thread = std::jthread([this, raw, body = std::move(body)](std::stop_token st) {
    body(st);
    // The caller of Launch holds this lock until the worker is listed, so even a body that returns
    // at once cannot be marked done before its entry and id are in place.
    std::lock_guard<std::mutex> lock(m_threadsLock);
    raw->done = true;
    m_workerEnded.notify_all();
  });
  raw->id = raw->thread.get_id();
  // Started by a worker that is being stopped (or while the engine goes): stopped as well, since
  // the stop that waits for that worker waits for this thread too.
  if (StopRequested()) raw->thread.request_stop();
  list.push_back(std::move(w));
  return raw;
}

// Asks the other workers to stop, waits until they are marked done, then takes them off the lists
// and joins them. It locks m_threadsLock itself, so the caller must not hold it.
void BackupEngine::JoinAll(bool includeSelf) {
  const auto self = std::this_thread::get_id();
  std::vector<std::unique_ptr<Worker>> ended;
  std::unique_ptr<Worker> own;
  {
    std::unique_lock<std::mutex> lock(m_threadsLock);
    auto lists = {&m_ZipThreads, &m_UploadThreads, &m_RetryThreads};
    for (auto* list : lists)
      for (auto& w : *list)
        if (w->id != self) w->thread.request_stop();  // also wakes its queue wait
    m_ZipQueCv.notify_all();
    m_UploadQueCv.notify_all();
    // Every other worker must end; the calling worker (the end-of-run check runs on the upload
    // worker) ends after its current item and is waited for by whoever stops next.
    m_workerEnded.wait(lock, [&] {
      // The lists are walked again at each wake-up, because the wait releases the lock and a
      // worker that is still finishing may start another one meanwhile.
      for (auto* list : lists)
        for (auto& w : *list)
          if (w->id != self && !w->done) return false;
      return true;
    });
    for (auto* list : lists) {
      for (auto& w : *list) {
        if (w->id != self) ended.push_back(std::move(w));
        else if (includeSelf) own = std::move(w);
      }
      // Drops the entries moved out above. The calling worker's own entry stays unless includeSelf
      // is set, so a later stop still finds it.
      list->erase(std::remove(list->begin(), list->end(), nullptr), list->end());
    }
    m_zipThreadIds.clear();
    for (auto& w : m_ZipThreads) m_zipThreadIds.push_back(w->id);
  }
  for (auto& w : ended) w->thread.join();  // each has ended: returns at once
  if (own) own->thread.detach();           // never the case: the engine is not destroyed by its own worker
}

void BackupEngine::StopThreads() {
  m_bStop = 1;
  JoinAll(false);
}

void BackupEngine::StartZipThreads() {
  // A run never starts while the last one's workers live.
  m_bStop = 1;
  JoinAll(false);
  // Cleared after the old workers have ended and before new ones start, which would otherwise
  // leave their loop at once.
  m_bStop = 0;
  // A count of 0 or less still gives one worker, and a count above kArchiveSlots is cut to it, as
  // the progress block has no more slots.
  int n = std::clamp(m_nZipThreadCount.load(), 1, kArchiveSlots);
  // Held over the whole loop: a new worker that publishes progress early waits here until its id
  // is listed, instead of falling back to slot 0.
  std::lock_guard<std::mutex> lock(m_threadsLock);
  m_zipThreadIds.clear();
  for (auto& w : m_ZipThreads) m_zipThreadIds.push_back(w->id);
  for (int i = 0; i < n; ++i) {
    Worker* w = Launch(m_ZipThreads, [this](std::stop_token st) { ZipWorker(st); });
    m_zipThreadIds.push_back(w->id);
  }
}

// Neither clears m_bStop nor joins old workers; it relies on StartZipThreads having done both.
// Called the other way round, the new upload worker would be stopped by that start.
void BackupEngine::StartUploadThread() {
  std::lock_guard<std::mutex> lock(m_threadsLock);
  Launch(m_UploadThreads, [this](std::stop_token st) { UploadWorker(st); });
}

void BackupEngine::StartRetryThread(std::function<void(BackupEngine&)> body) {
  std::lock_guard<std::mutex> lock(m_threadsLock);
  Launch(m_RetryThreads, [this, body = std::move(body)](std::stop_token st) {
    // Lets the body use StopRequested and SleepUnlessStopping. The body runs once, and a stop
    // waits for it to return, so a long one has to check them.
    TokenScope scope(&st);
    try {
      body(*this);
    } catch (const std::exception& e) {
      RecordStepFailure("RetryWorker", BackupQueueItem{}, e.what());
    } catch (...) {
      RecordStepFailure("RetryWorker", BackupQueueItem{}, "unknown exception");
    }
  });
}

size_t BackupEngine::LiveWorkers() const {
  std::lock_guard<std::mutex> lock(m_threadsLock);
  size_t n = 0;
  for (auto* list : {&m_ZipThreads, &m_UploadThreads, &m_RetryThreads})
    for (const auto& w : *list) n += !w->done;
  return n;
}

bool BackupEngine::StopRequested() const {
  return m_shutdown.load() || (t_stopToken != nullptr && t_stopToken->stop_requested());
}

bool BackupEngine::SleepUnlessStopping(uint64_t ms) {
  plat::Sleeper& sleeper = m_pSession ? m_pSession->Sleeper() : plat::DefaultSleeper();
  // Bounds how late a stop is noticed: 500 ms is slept as 200, 200 and 100, with a check before
  // each. m_bStop alone does not end the sleep; the worker's token or the shutdown does.
  constexpr uint64_t kSlice = 200;
  uint64_t left = ms;
  while (left > 0) {
    if (StopRequested()) return false;
    uint64_t step = std::min(left, kSlice);
    sleeper.SleepMs(step);
    left -= step;
  }
  return !StopRequested();
}

void BackupEngine::PublishThreadProgress(const VoBackUp::ProgressSlot& slot, std::thread::id id) {
  int pos = 0;
  {
    std::lock_guard<std::mutex> lock(m_threadsLock);
    for (size_t i = 0; i < m_zipThreadIds.size(); ++i) {
      if (m_zipThreadIds[i] == id) {
        pos = static_cast<int>(i);
        break;
      }
    }
  }
  // With a calling archive worker kept from the last run, the list can be longer than the block:
  // one kept plus kArchiveSlots new ones puts the last at position kArchiveSlots, which then
  // shares slot 0.
  if (pos >= kArchiveSlots) pos = 0;
  ModifyProgressBlock([&](VoBackUp::MapInfo& info) { info.slots[pos] = slot; });
}

// ------------------------------------------------------------------ helpers

int32_t BackupEngine::GetNextSeqAt(const std::filesystem::path& serviceDb, std::string_view table) {
  // A table name cannot be bound as an SQL parameter and has to be joined into the text, so it
  // must match a known table exactly.
  const auto& tables = ServiceTables();
  if (std::find(tables.begin(), tables.end(), std::string(table)) == tables.end())
    throw std::invalid_argument("GetNextSeq: not a table of the service database: " + std::string(table));
  SQLite::Database db = OpenDbAt(serviceDb, SQLite::OpenMode::ReadWrite);
  // The name is one of the fixed tables checked above, never outside input.
  std::string max = db.QueryScalar("select max(Seq) FROM " + std::string(table));
  // A highest Seq of 41 gives 42, and an empty table gives 1. The number is not reserved: a second
  // call before the row is inserted returns the same one.
  return static_cast<int32_t>(max.empty() ? 0 : std::stoll(max)) + 1;
}

int32_t BackupEngine::GetNextSeq(std::string_view table) {
  auto path = LocalDbHostPath(LocalDb::Service);
  if (!path) throw SQLite::Exception(14 /* SQLITE_CANTOPEN */, "the install folder is unknown");
  return GetNextSeqAt(*path, table);
}

void BackupEngine::WriteLog(std::string_view text) { LogLine(text); }

std::string BackupEngine::GetLastErrorText() const { return m_pSession ? m_pSession->GetLastError() : std::string(); }

}  // namespace steward
