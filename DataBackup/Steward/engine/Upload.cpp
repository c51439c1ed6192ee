// Upload of archived items, the end-of-run check and the retry pass.
#include <mutex>
#include <set>

#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "common/FileLog.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"

namespace steward {

// Items of the running run that have a final result (uploaded, nothing to archive, failed).
struct RunProgress {
  // Guards runSeq and finals together, so that Count cannot see a new run number beside the old
  // run's set.
  std::mutex mu;
  int32_t runSeq = 0;
  // A set rather than a counter: an item reported by both UpLoadFtpFile and the uploadFailed step
  // still counts once.
  std::set<int32_t> finals;  // detail-run Seqs

  // Records an item's final result. The same object serves successive runs, so the first item with
  // another StartSeq drops the earlier run's entries.
  size_t Final(const BackupQueueItem& item) {
    std::lock_guard<std::mutex> lock(mu);
    if (item.StartSeq != runSeq) {
      runSeq = item.StartSeq;
      finals.clear();
    }
    finals.insert(item.Seq);
    return finals.size();
  }
  size_t Count(int32_t run) {
    std::lock_guard<std::mutex> lock(mu);
    return run == runSeq ? finals.size() : 0;
  }
};

namespace {

// "name.ext" of a Windows-form path.
std::string ArchiveName(const std::string& path) { return plat::winpath::FileName(path); }

void UpdateUploaded(SQLite::Database& service, const std::string& runFolder, const std::string& name,
                    const std::string& time, const BackupQueueItem& item) {
  service.Exec(
      "update  BACKUP_START_LOG_DETAIL set  Dir_PK=?,Result=1,ZipFileName=?,LastDt=? where StartSeq=? and JobSeq=? "
      "and JobDetailSeq=? ",
      {runFolder, name, time, int64_t{item.StartSeq}, int64_t{item.JobSeq}, int64_t{item.JobDetailSeq}});
}

// Both callers come here only after a successful upload, so an item whose upload failed adds no
// history rows. The file list is looked up by run, job and detail; an empty one opens no
// transaction.
void WriteHistory(BackupEngine& e, SQLite::Database& history, const BackupQueueItem& item, const std::string& time) {
  const ArchivedFileList files = e.TakeArchivedFiles({item.StartSeq, item.JobSeq, item.JobDetailSeq});
  if (files.empty()) return;
  SQLite::InTransaction(history, [&] {
    auto stmt = history.Prepare(
        "insert or replace into BACKUP_FILE_HISTORY (JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,BackUpSeq,"
        "FILE_SIZE)\t\t\t\t\t\tvalues ( ?,?,?,?,?,1,?,?)");
    // In the index's order each row lands beside the one before: far fewer pages touched.
    for (const uint32_t i : files.PathOrder()) {
      const ArchivedFile f = files[i];
      // One prepared statement serves all rows; SQLite refuses new bindings on a stepped statement
      // until it is reset.
      stmt.Reset();
      stmt.Bind(1, int64_t{item.JobSeq})
          .Bind(2, int64_t{item.JobDetailSeq})
          .Bind(3, f.Path)
          .Bind(4, f.FileTime)
          .Bind(5, time)
          .Bind(6, int64_t{item.StartSeq})
          .Bind(7, f.Size);
      stmt.Step();
    }
  });
}

void RemoveLocal(const std::string& path) {
  if (auto host = plat::winpath::ToHost(path)) {
    // The error_code form does not throw: an archive that cannot be deleted stays on disk without
    // turning a finished upload into an error.
    std::error_code ec;
    std::filesystem::remove(*host, ec);
  }
}

}  // namespace

// Brings one item to its final result. FileCount picks the path: 0 had nothing to archive, a
// negative count is an archive step that failed, and a positive one is sent. Exceptions are caught
// inside, because the end-of-run check at the bottom has to run on each path; otherwise the last
// item could leave the run open.
void UpLoadFtpFile(BackupEngine& e, const BackupQueueItem& item, const RunHooks& hooks,
                   const std::shared_ptr<RunProgress>& progress) {
  AgentSession& s = *e.m_pSession;
  e.WriteLog("UpLoadFtpFile start");
  try {
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    SQLite::Database trans = OpenAgentDb(LocalDb::Trans);
    // Read before the transfer, so LastDt and the history's Time hold the moment the upload began,
    // not when it finished.
    std::string t = s.GetServerTime();
    if (item.FileCount == 0) {
      service.Exec(
          "update  BACKUP_START_LOG_DETAIL set  Result=1,FileCount=0, ZipSize=0,LastDt=? where StartSeq=? and "
          "JobSeq=? and JobDetailSeq=? ",
          {t, int64_t{item.StartSeq}, int64_t{item.JobSeq}, int64_t{item.JobDetailSeq}});
      WriteTransactionLog(trans, s, kStepUploaded, 0, "", item);
    } else if (item.FileCount < 0) {
      WriteTransactionLog(trans, s, kStepUploaded, -1, "", item);
    } else {
      std::string runFolder = e.Dir_PK.Get();
      std::string name = ArchiveName(item.ZipPath);
      std::string blob = runFolder + "/" + name;
      WriteTransactionLog(trans, s, kStepUploadStart, 0, "", item);
      e.PutUploadMap(item.Seq, item);
      ResetUploadSlot();
      // Without a run folder the blob would land at the container's root: not sent.
      int ok = runFolder.empty() ? 0 : s.UploadFile(item.ZipPath, blob, item.Seq, e.m_hMainWnd);
      if (ok) {
        WriteTransactionLog(trans, s, kStepUploaded, 0, "", item);
        UpdateUploaded(service, runFolder, name, t, item);
        SQLite::Database history = OpenAgentDb(LocalDb::FileHistory);
        WriteHistory(e, history, item, t);
        // Deleted last: a database error in the steps above jumps to the catch and leaves the
        // archive on disk.
        RemoveLocal(item.ZipPath);
      } else {
        std::string error = runFolder.empty() ? "no run folder" : s.GetLastError();
        std::string text = plat::Format("[UpLoadFile]  FileName:%s,Error %s", blob, error);
        e.WriteLog(text);
        // Caught separately, since an exception from the error log would otherwise skip the failed
        // step row and the entry in m_FailedUploads, and the item would get no retry.
        try {
          WriteErrorLog(service, s, error, item.JobSeq, item.JobDetailSeq);
        } catch (const std::exception& ex) {
          ReportDbError(e, 13, ex);
        }
        WriteTransactionLog(trans, s, kStepUploaded, -1, text, item);
        e.m_FailedUploads.push_back(item);
        e.NoteRunFailure(kReasonCloudDown);
      }
    }
  } catch (const std::exception& ex) {
    ReportDbError(e, 13, ex);
  }
  // Has to come before IsEndBackUp, which compares this count with the started details; the other
  // way round, the last item would not see itself as finished.
  progress->Final(item);
  IsEndBackUp(e, item, hooks, progress);
  e.WriteLog("UpLoadFtpFile end");
}

// Runs after each item's final result and closes the run once nothing is left. Empty queues alone
// do not prove that, as an item a worker has taken off can be in neither queue and still
// unfinished, so the started details are compared with the finished ones.
bool IsEndBackUp(BackupEngine& e, const BackupQueueItem& item, const RunHooks& hooks,
                 const std::shared_ptr<RunProgress>& progress) {
  AgentSession& s = *e.m_pSession;
  e.WriteLog("IsEndBackUp");
  size_t zipQueue = e.ZipQueSize();
  size_t uploadQueue = e.UploadQueSize();
  bool end = false;
  if (zipQueue == 0 && uploadQueue == 0) {
    // Every started detail (its step row 1) has a final result: counted here, so that a step row
    // lost to a database error cannot keep the run open.
    int64_t started = -1, uploaded = -1;
    try {
      SQLite::Database trans = OpenAgentDb(LocalDb::Trans);
      auto t = trans.Query(
          "select count(BackUpSeq),(select count(BackUpSeq) from BACKUP_TRANSACTION_LOG where nType =5 and "
          "BackUpSeq=?)\t\t\t\t   from BACKUP_TRANSACTION_LOG where nType =1 and BackUpSeq=?",
          {int64_t{item.StartSeq}, int64_t{item.StartSeq}});
      if (t.GoFirst()) {
        started = t.GetInt64(0);
        uploaded = t.GetInt64(1);
      }
    } catch (const std::exception& ex) {
      ReportDbError(e, 13, ex);
    }
    size_t finals = progress ? progress->Count(item.StartSeq) : 0;
    // Either count may close the run: with 3 started, 2 step rows and 3 finals, the lost row does
    // no harm. If the query failed, started is still -1 and the empty queues decide alone.
    end = started >= 0 ? (uploaded >= started || static_cast<int64_t>(finals) >= started) : true;
  }
  if (end) {
    // A run that a cancel has closed (its -2 row), or that a newer run follows, gets no rows
    // saying that it was all uploaded and done.
    const int32_t open = e.OpenRun();
    // An open run number of 0 means there is no newer run to protect, so it does not make this one
    // closed.
    const bool closed =
        e.m_bCancel.load() != 0 || e.RunEnded(item.StartSeq) || (open != 0 && open != item.StartSeq);
    try {
      if (!closed) {
        SQLite::Database trans = OpenAgentDb(LocalDb::Trans);
        WriteTransactionLog(trans, s, kStepAllUploaded, 0, "", item);
        WriteTransactionLog(trans, s, kStepJobDone, 0, "", item);
      }
    } catch (const std::exception& ex) {
      ReportDbError(e, 13, ex);
    }
    e.StopThreads();
    // A closed run passes here too; being closed only withholds the two step rows. With failed
    // uploads, EndBackUp is put off and left to RetryWorker after its pass.
    if (!e.m_FailedUploads.empty())
      RetrySendFile(e, hooks);
    else
      EndBackUp(e, item, hooks);
  }
  e.WriteLog("IsEndBackUp End");
  return end;
}

// Gives the failed items a second try after a pause. There is just one such pass, since
// RetryUpLoadFtpFile does not queue an item again when it fails.
void RetrySendFile(BackupEngine& e, const RunHooks& hooks) {
  e.WriteLog("RetrySendFile");
  ResetUploadSlot();  // nothing is being sent during the pause
  int seconds = 90;
  try {
    // stoi throws on a text without a leading number or out of range, and the 90 seconds then
    // stand.
    seconds = std::stoi(plat::Setting(kRetryPauseSetting, "90"));
  } catch (...) {
  }
  // Negative settings are raised to 0 before the cast; as an unsigned number, -1 would become an
  // almost endless pause.
  if (!e.SleepUnlessStopping(static_cast<uint64_t>(std::max(seconds, 0)) * 1000)) {
    e.WriteLog("RetrySendFile stopped");
    return;
  }
  if (e.m_bCancel.load() != 0) {
    e.WriteLog("RetrySendFile cancelled");
    return;
  }
  e.TakeUploadQue();
  for (const auto& item : e.m_FailedUploads) e.PushUpload(item);
  // The lambda holds its own copy of the hooks, because the caller's reference may be gone while
  // the retry thread still runs.
  e.StartRetryThread([hooks](BackupEngine& engine) { RetryWorker(engine, hooks); });
}

void RetryWorker(BackupEngine& e, const RunHooks& hooks) {
  std::optional<BackupQueueItem> last;
  while (true) {
    // A stop of the workers (the agent ends or updates) ends the pass at once and leaves the run
    // open, as a stop during the pause does: the next start closes it as cancelled.
    if (e.StopRequested()) {
      e.WriteLog("RetryWorker stopped");
      return;
    }
    auto item = e.PopUpload();
    if (!item) break;
    // Set before the cancel test, so that EndBackUp gets an item of this run even when the pass is
    // cancelled at its first item.
    last = item;
    // A cancel (during the pause or the pass) ends the pass: its items are cancelled, not sent.
    if (e.m_bCancel.load() != 0 || e.Dir_PK.Get().empty()) {
      e.WriteLog("RetryWorker cancelled");
      break;
    }
    RetryUpLoadFtpFile(e, e.Dir_PK.Get(), *item);
    e.m_pSession->Sleeper().SleepMs(1);
  }
  EndBackUp(e, last.value_or(BackupQueueItem{}), hooks);
}

bool RetryUpLoadFtpFile(BackupEngine& e, const std::string& runFolder, const BackupQueueItem& item) {
  AgentSession& s = *e.m_pSession;
  e.WriteLog("RetryUpLoadFtpFile:" + item.ZipPath);
  std::string name = ArchiveName(item.ZipPath);
  std::string blob = runFolder + "/" + name;
  ResetUploadSlot();
  int ok = runFolder.empty() ? 0 : s.UploadFile(item.ZipPath, blob, item.Seq, e.m_hMainWnd);
  // The archive goes whether or not the upload worked, as no further attempt follows that could
  // need it.
  RemoveLocal(item.ZipPath);
  if (!ok) return false;
  // Database errors are reported but do not change the result: true says that the blob was
  // uploaded, not that its rows were written.
  try {
    std::string t = s.GetServerTime();
    SQLite::Database service = OpenAgentDb(LocalDb::Service);
    UpdateUploaded(service, runFolder, name, t, item);
    SQLite::Database trans = OpenAgentDb(LocalDb::Trans);
    // Turns the first attempt's failed row into a success instead of adding one; a second row
    // would count this detail twice among the uploaded.
    trans.Exec(
        "update  BACKUP_TRANSACTION_LOG set Result=0  where BackUpSeq=? and JobSeq=? and JobDetailSeq=?  and nType=5",
        {int64_t{item.StartSeq}, int64_t{item.JobSeq}, int64_t{item.JobDetailSeq}});
    SQLite::Database history = OpenAgentDb(LocalDb::FileHistory);
    WriteHistory(e, history, item, t);
  } catch (const std::exception& ex) {
    ReportDbError(e, 16, ex);
  }
  return true;
}

EngineSteps MakeRunSteps(RunHooks hooks) {
  auto h = std::make_shared<RunHooks>(std::move(hooks));
  // Shared by the upload and the uploadFailed steps, so both feed one count; the lambdas keep it
  // and the hooks alive after this function returns.
  auto progress = std::make_shared<RunProgress>();
  EngineSteps steps;
  steps.zipDir = [h](BackupEngine& e, BackupQueueItem& item) { ZipDir(e, item, *h); };
  steps.upLoadFtpFile = [h, progress](BackupEngine& e, const BackupQueueItem& item) {
    UpLoadFtpFile(e, item, *h, progress);
  };
  steps.zipFailed = [](BackupEngine& e, BackupQueueItem& item, const std::string&) {
    // The failed archive still travels through the upload queue: there the -1 makes UpLoadFtpFile
    // write the failed step row and check for the end of the run.
    item.FileCount = -1;
    e.PushUpload(item);
  };
  steps.uploadFailed = [h, progress](BackupEngine& e, const BackupQueueItem& item, const std::string&) {
    // A failed upload step is final as well; uncounted, it would leave the finals below the
    // started details and could keep the run open.
    progress->Final(item);
    IsEndBackUp(e, item, *h, progress);
  };
  return steps;
}

}  // namespace steward
