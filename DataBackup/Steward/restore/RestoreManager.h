#pragma once
// The agent's restore manager: a request (ticked BACKUP_START_LOG_DETAIL rows) becomes its run row
// in RESTORE_START_LOG and an ordered list of archives, which one worker thread downloads,
// unpacks into a new restore folder and records. See README.md in this folder for the road of one
// restore and which thread owns what.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DataBackup/Steward/engine/FailReasons.h"
#include "DataBackup/Steward/restore/RestoreItem.h"
#include "DataBackup/Steward/session/MessagePoster.h"
#include "libs/Dbshim/Dbshim.h"

namespace sz { class Library; }

namespace steward {

class AgentSession;

// Messages of a restore (wParam: percent for 4027, the restore number for the end messages).
inline constexpr uint32_t kMsgDownloadProgress = 4026;  // from the cloud client to the agent window
inline constexpr uint32_t kMsgRestoreProgress = 4027;   // to the console
inline constexpr uint32_t kMsgRestoreEnd = 8027;        // to the agent window and the console
inline constexpr uint32_t kMsgRestoreFail = 8028;
inline constexpr uint32_t kMsgRestoreCancel = 8029;

// RESTORE_START_LOG Result.
inline constexpr int kRestoreRunning = -1;
inline constexpr int kRestoreDone = 1;
inline constexpr int kRestoreCancelled = -2;

// What StartRestore did with a request.
enum class RestoreStart {
  Started,   // a worker runs it
  Nothing,   // no successful archive among the numbers ("복원할 항목이 없습니다.")
  Busy,      // a restore is running; the request was refused and the running one goes on
  NotReady,  // no session, or no install folder
  DbError,   // the request could not be read or recorded (reported); no worker
};
const char* RestoreStartName(RestoreStart r);

// How the last restore ended.
enum class RestoreOutcome { None, Running, Done, Failed, Cancelled };

struct RestoreOptions {
  // Opens the restore folder (a host path) for the user; default: the desktop's handler.
  std::function<void(const std::string& hostFolder)> openFolder;
  // The 7-Zip library; default: the configured one, loaded by the first restore that needs it.
  std::shared_ptr<const sz::Library> sevenZip;
};

// The ordered archives of one request: for every ticked number in the request's order, its
// archive, and for an incremental ("P" or empty) one every earlier archive of its detail back to
// and including the newest full ("A") one; a marker ("M") row comes after its chain. Numbers
// without a successful archive row contribute nothing. Throws SQLite::Exception.
std::vector<RestoreItem> BuildRestoreChain(SQLite::Database& serviceDb, int32_t restoreSeq,
                                           const std::vector<uint32_t>& seqs);

class RestoreManager {
 public:
  // Opens the manager's connection to BackupService.db3 (the UI thread's; the worker opens its
  // own). A missing install folder leaves it closed: requests then answer NotReady.
  explicit RestoreManager(RestoreOptions options = {});
  // Stops a running worker (as StopRestore does, without the records) and joins it.
  ~RestoreManager();
  RestoreManager(const RestoreManager&) = delete;
  RestoreManager& operator=(const RestoreManager&) = delete;

  // ---- set by the agent window when it is created ----
  void SetSession(AgentSession* session) { m_pSession = session; }
  // agentWindow gets 4026 from the downloads and the end messages; console gets 4027 and the end
  // messages (a poster that drops what it cannot deliver). Neither is owned.
  void SetWindows(MessagePoster* agentWindow, MessagePoster* console);

  // ---- called by the agent window (UI thread) ----
  // Copy-data command 3: starts a restore of the ticked rows, in the console's order. Never
  // waits on the network: the worker does the downloads.
  RestoreStart StartRestore(const std::vector<uint32_t>& seqs);
  // Copy-data command 6: the worker stops at its next check (between archives, or at the next
  // progress report of an extraction) and ends with 8029; the run row becomes -2 unless the
  // restore has already recorded its success.
  void StopRestore();
  // At the agent's start: restores still marked running were left by an agent that ended
  // without closing them; they are closed as cancelled. Returns how many.
  int CloseLeftOpenRestores();
  // Message 4026 (key: the item's position): fills progress slot 5 with the item's archive row,
  // JobSeq, JobDetailSeq and the percent. Unknown keys are ignored.
  void OnDownloadProgress(int64_t key, double percent);

  // ---- state ----
  bool IsRunning() const { return m_running.load(); }
  // A new request is taken once no worker runs or the running one has passed its results and
  // cleared the progress block (it only tidies up from there; StartRestore waits for it).
  bool TakesRequests() const { return !m_running.load() || m_ending.load(); }
  int32_t RestoreSeq() const { return m_nRestoreSeq.load(); }
  RestoreOutcome LastOutcome() const { return m_outcome.load(); }
  // Why the last restore failed, in the user's words (a line a reason); "" when it did not.
  std::string FailReason() const { return m_failReasons.Get(); }
  // The restore folder of the last restore (Windows form, no trailing backslash); "" before one.
  std::string RestoreFolder() const;
  std::vector<RestoreItem> Items() const;
  std::optional<RestoreItem> ItemAt(int64_t position) const;
  // Waits for the worker of the last request to end (shutdown, tests).
  void Wait();

  // ---- log writers (any thread) ----
  // One line to the agent log for a step of an item (2 extraction starts, 3 extraction done,
  // 5 download done, 8 restore ended); step 8 also sets the restore state to 0.
  void WriteRestoreTransactionLog(const RestoreItem& item, int step, int result, std::string_view error);
  // One ERROR_LOG row "Restore:<text>" on a connection of the calling thread's own.
  void WriteRestoreErrorLog(std::string_view text, int JobSeq, int JobDetailSeq);

  // The cancel flag: set by StopRestore, cleared by StartRestore, read by the worker and its
  // extraction.
  std::atomic<bool> m_bCancel{false};

 private:
  void ThreadWork();
  void PostToBoth(uint32_t message, uint64_t wParam);
  void PostProgress(int percent);
  // The worker's end: under m_endLock, records success unless a stop came first.
  bool RecordSuccess(SQLite::Database& db, int32_t restoreSeq);
  void SetSlots(int32_t state);

  RestoreOptions m_options;
  AgentSession* m_pSession = nullptr;
  MessagePoster* m_hAgentWnd = nullptr;
  MessagePoster* m_hConsole = nullptr;

  std::mutex m_dbLock;  // the UI thread's connection
  std::unique_ptr<SQLite::Database> m_db;

  mutable std::mutex m_itemsLock;
  std::map<int32_t, RestoreItem> m_mapRestore;
  std::string m_strRestoreFolder;
  std::string m_strBaseFolder;  // B, with its trailing backslash

  std::mutex m_endLock;     // the run row's final Result: the worker's success or a stop
  bool m_resultWritten = false;

  std::atomic<int32_t> m_nRestoreSeq{0};
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_ending{false};
  std::atomic<RestoreOutcome> m_outcome{RestoreOutcome::None};
  FailReasons m_failReasons;
  std::jthread m_worker;
};

}  // namespace steward
