#pragma once
// The run's archive, upload and end-of-run steps, plugged into the engine as EngineSteps.
//
//   archive worker:  ZipDir            collect the detail's files (or dump its database), pack them,
//                                      record the archive, hand the item to the upload queue
//   upload worker:   UpLoadFtpFile     put the archive into the cloud container, record the outcome,
//                    IsEndBackUp       close the run when every item has a final result:
//                                      EndBackUp at once, or after failed uploads
//                    RetrySendFile     the pause, then one retry pass on the retry thread
//   retry thread:    RetryWorker       RetryUpLoadFtpFile per failed item, then EndBackUp
//
// Each step opens the database connections it needs on its own thread and closes them before it
// returns, so no thread ever closes a connection that another one is using. Every value reaches
// SQL bound.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "DataBackup/Steward/engine/BackupEngine.h"
#include "libs/SevenZip/Library.h"

namespace steward {

class AgentSession;

// Result messages (wParam = run kind) and the shutdown retry.
inline constexpr uint32_t kMsgBackupEnd = 8024;
inline constexpr uint32_t kMsgManualBackupFail = 8025;
inline constexpr uint32_t kMsgBackupCancel = 8026;
inline constexpr uint32_t kMsgBackupShutdownRetry = 8043;
inline constexpr const char* kConsoleClass = "Vaultory20120201";

// Settings.
inline constexpr const char* kRetryPauseSetting = "UploadRetryPause";  // seconds before the retry pass, "90"

// Step numbers of BACKUP_TRANSACTION_LOG.
inline constexpr int kStepStart = 1, kStepArchived = 3, kStepUploadStart = 4, kStepUploaded = 5,
                     kStepAllUploaded = 6, kStepJobDone = 8;
// "백업시작", "압축완료", ... for a step number; "" for others.
const char* StepText(int nType);

// One step row (insert or replace, bound values; the statement text goes to the file log).
// Throws SQLite::Exception.
void WriteTransactionLog(SQLite::Database& transDb, AgentSession& session, int nType, int result,
                         std::string_view error, const BackupQueueItem& item);
// Full or incremental: empties the detail's file history when no full archive exists yet or the
// newest one (run folder fullDir) is more than cycleDays whole days before now. Throws SQLite::Exception.
void CheckFullBackup(SQLite::Database& historyDb, const BackupQueueItem& item, int cycleDays, const std::string& now,
                     const std::string& fullDir);

// What the steps need beyond the engine and the session.
struct RunHooks {
  std::function<void(BackupEngine&)> checkJobTableSync;        // job and run-log synchronisation
  std::function<void(BackupEngine&)> checkBackUpLogTableSync;
  std::function<void(AgentSession&)> uploadSyncTable;          // the job-database snapshot upload
  // The same upload begun ahead: the snapshot is made meanwhile, the function returned sends it.
  std::function<std::function<void()>(AgentSession&)> startSyncTable;
  std::function<bool(BackupEngine&)> isSchBackUpToday;         // a schedule still due today
  // The console's window; nullptr: looked up on the bus by its class for each message.
  MessagePoster* console = nullptr;
  // The 7-Zip library; nullptr: loaded from its setting at each archive.
  std::shared_ptr<const sz::Library> library;
  // Open seam of the archive callback (tests make chosen files fail to open).
  std::function<int(const std::filesystem::path&)> openCheck;
};

// The run's state kept between the steps (final results of the items of the running run).
struct RunProgress;

// The engine's steps bound to these hooks.
EngineSteps MakeRunSteps(RunHooks hooks);

// ---- the steps (public for tests; they run on the worker threads named above) ----
int ZipDir(BackupEngine& engine, BackupQueueItem& item, const RunHooks& hooks);
void UpLoadFtpFile(BackupEngine& engine, const BackupQueueItem& item, const RunHooks& hooks,
                   const std::shared_ptr<RunProgress>& progress);
bool IsEndBackUp(BackupEngine& engine, const BackupQueueItem& item, const RunHooks& hooks,
                 const std::shared_ptr<RunProgress>& progress);
void RetrySendFile(BackupEngine& engine, const RunHooks& hooks);
void RetryWorker(BackupEngine& engine, const RunHooks& hooks);
bool RetryUpLoadFtpFile(BackupEngine& engine, const std::string& runFolder, const BackupQueueItem& item);

// ---- end of run ----
void EndBackUp(BackupEngine& engine, const BackupQueueItem& item, const RunHooks& hooks);
void UpdateLastResult(BackupEngine& engine, int32_t runSeq);
void ShowPopUpResult(BackupEngine& engine, int32_t runKind, int32_t runSeq, const RunHooks& hooks);
// The quota walk; the archives of run endingRun (0: none) and those they need are kept.
void CheckOverBackupSize(BackupEngine& engine, int32_t endingRun);
void CheckWindowsAutoExit(BackupEngine& engine, const RunHooks& hooks);

// The quota walk on the two databases: which rows of BACKUP_START_LOG_DETAIL go (in order) and
// which details lose their file history. Sizes are weighed with the factor that the stored total
// carries. The archives of run endingRun (0: none), and the archives they need, are never taken.
// deleteBlobs deletes the blobs "Dir_PK/ZipFileName" given as chains (the archives of one detail
// from one full archive on, newest first: each may go only once those before it in its chain are
// gone; chains side by side) and answers for each blob whether it is gone; a row goes only with
// its blob. backupLog writes a BACKUP_LOG row (type, text, error). Throws SQLite::Exception.
using DeleteBlobChains =
    std::function<std::vector<std::vector<bool>>(const std::vector<std::vector<std::string>>&)>;
struct QuotaWalkResult {
  double excess = 0;
  std::vector<int32_t> deletedSeqs;                  // rows removed from the table
  std::vector<std::string> deletedBlobs;             // blobs deleted
  std::set<std::pair<int32_t, int32_t>> historyReset;  // (JobSeq, JobDetailSeq)
};
QuotaWalkResult RunQuotaWalk(SQLite::Database& serviceDb, SQLite::Database& historyDb, const std::string& usage,
                             int32_t endingRun,
                             const DeleteBlobChains& deleteBlobs,
                             const std::function<void(int, const std::string&, int)>& backupLog,
                             const std::function<void(const std::string&)>& log);

}  // namespace steward
