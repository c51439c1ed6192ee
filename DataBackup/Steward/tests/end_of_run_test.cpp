// End of a run: the result and its messages, the backup-then-shutdown path with its retries, the
// order of clearing the run and going idle, the automatic shutdown rule.
#include <gtest/gtest.h>

#include "DataBackup/Steward/tests/RunFixture.h"
#include "libs/Shutgate/Shutgate.h"
#include "platform/power.h"
#include "platform/registry.h"

using namespace steward_test;

namespace {

// Records the power requests and what the engine held at that moment.
class WatchingPower final : public plat::Power {
 public:
  BackupEngine* engine = nullptr;
  struct Seen {
    bool runFolderEmpty, queuesEmpty, blockIdle;
  };
  std::vector<Seen> seen;
  plat::PowerResult Request(plat::PowerAction, bool) override {
    VoBackUp::MapInfo m{};
    ReadProgressBlock(kProgressBlockName, m);
    seen.push_back({engine->Dir_PK.Get().empty(), engine->UploadQueSize() == 0 && engine->ZipQueSize() == 0,
                    m.backupState == 0});
    return {true, {}};
  }
};

// A finished run of n details whose last `failed` uploads failed and whose first `incomplete`
// archives were sent without some of their files.
BackupQueueItem FinishedRun(RunFixture& f, int details, int failed, const std::string& runFolder, int incomplete = 0) {
  int32_t job = f.AddJob(2, "*.*");
  std::vector<int32_t> ds;
  for (int i = 0; i < details; ++i) ds.push_back(f.AddDetail(job, "C:\\폴더" + std::to_string(i)));
  auto items = f.OpenRun(ds, 0, runFolder);
  auto trans = f.Db(LocalDb::Trans);
  for (int i = 0; i < details; ++i) {
    bool bad = i >= details - failed;
    WriteTransactionLog(trans, *f.session, kStepArchived, i < incomplete ? -1 : 0, "", items[i]);
    WriteTransactionLog(trans, *f.session, kStepUploaded, bad ? -1 : 0, "", items[i]);
    if (!bad)
      f.Db(LocalDb::Service).Exec("update BACKUP_START_LOG_DETAIL set Result=1 where Seq=?", {int64_t{items[i].Seq}});
  }
  return items.back();
}

std::vector<std::string> BackupLogTexts(RunFixture& f) {
  std::vector<std::string> out;
  auto t = f.Db(LocalDb::Service).Query("select Log from BACKUP_LOG order by rowid");
  if (t.GoFirst()) do out.push_back(t.Get(0)); while (t.GoNext());
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& text) {
  return std::find(v.begin(), v.end(), text) != v.end();
}

TEST(EndOfRun, ResultMessagesAndTheFailureText) {
  struct Case {
    const char* name;
    int details, failed;
    int32_t runResult;
    uint32_t message;
    std::string logText;
    int incomplete = 0;
  } cases[] = {
      {"all uploaded", 3, 0, 1, kMsgBackupEnd, "백업완료-성공(백업개수:3)"},
      {"six failures list four folders", 8, 6, -1, kMsgManualBackupFail,
       "백업완료-실패(전체:8,성공:2,압축실패:0, 전송실패:6)C:\\폴더2,C:\\폴더3,C:\\폴더4,C:\\폴더5, 외....."},
      {"an archive sent without some of its files", 3, 0, -1, kMsgManualBackupFail,
       "백업완료-실패(전체:3,성공:3,압축실패:1, 전송실패:0) 일부 파일 누락:1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    BackupQueueItem last = FinishedRun(f, c.details, c.failed, "20260105090000000", c.incomplete);
    f.engine->PushUpload(last);  // leftovers of the run are dropped
    f.engine->OpenRunDatabases();
    EndBackUp(*f.engine, last, f.hooks);
    // The run's three connections end with it.
    EXPECT_FALSE(f.engine->m_ServiceDb);
    EXPECT_FALSE(f.engine->m_TransDb);
    EXPECT_FALSE(f.engine->m_FileHistoryDb);
    EXPECT_EQ(f.Db(LocalDb::Service).QueryScalar("select Result from BACKUP_START_LOG where Seq=?",
                                                 {int64_t{last.StartSeq}}),
              std::to_string(c.runResult));
    EXPECT_EQ(f.window.Count(c.message), 1u);
    EXPECT_EQ(f.console.Count(c.message), 1u);
    EXPECT_TRUE(Contains(BackupLogTexts(f), c.logText)) << BackupLogTexts(f).back();
    EXPECT_TRUE(f.engine->Dir_PK.Get().empty());
    EXPECT_EQ(f.engine->UploadQueSize(), 0u);
    VoBackUp::MapInfo m{};
    ReadProgressBlock(kProgressBlockName, m);
    EXPECT_EQ(m.backupState, 0);
  }
}

// The snapshot begun ahead is begun once the quota walk is done (its tables change no more) and
// sent after the daily sums; the upload in one go is then not made.
TEST(EndOfRun, TheSnapshotIsMadeWhileTheServerHearsOfTheRunAndSentAfter) {
  RunFixture f;
  BackupQueueItem last = FinishedRun(f, 2, 0, "20260105090000000");
  std::vector<std::string> steps;
  RunHooks hooks = f.hooks;
  hooks.checkJobTableSync = [&](BackupEngine&) { steps.push_back("job sync"); };
  hooks.checkBackUpLogTableSync = [&](BackupEngine&) { steps.push_back("run log sync"); };
  hooks.uploadSyncTable = [&](AgentSession&) { steps.push_back("upload in one go"); };
  hooks.startSyncTable = [&](AgentSession&) -> std::function<void()> {
    steps.push_back("snapshot begun");
    return [&] { steps.push_back("snapshot sent"); };
  };
  f.engine->OpenRunDatabases();
  EndBackUp(*f.engine, last, hooks);
  EXPECT_EQ(steps, (std::vector<std::string>{"snapshot begun", "job sync", "run log sync", "snapshot sent"}));
  EXPECT_EQ(f.window.Count(kMsgBackupEnd), 1u);
}

TEST(EndOfRun, CancelledRunPassesWithoutWork) {
  RunFixture f;
  BackupQueueItem last = FinishedRun(f, 1, 0, "20260105090000000");
  f.engine->m_bCancel = 1;
  EndBackUp(*f.engine, last, f.hooks);
  EXPECT_EQ(f.window.Messages().size(), 0u);
  EXPECT_EQ(f.Db(LocalDb::Service).QueryScalar("select Result from BACKUP_START_LOG"), "-1");
  EXPECT_TRUE(BackupLogTexts(f).empty());
}

TEST(EndOfRun, BackupThenShutdownPowersOffAfterClearingTheRunAndRetriesAFailureSevenTimes) {
  WatchingPower power;
  SessionOptions o;
  o.power = &power;
  RunFixture f(o);
  power.engine = f.engine.get();

  // A successful run: the console hears of it, the agent window does not; the computer goes off
  // once the run is cleared and the block is idle.
  BackupQueueItem ok = FinishedRun(f, 2, 0, "20260105090000000");
  f.engine->m_bBackupThenShutdown = 1;
  EndBackUp(*f.engine, ok, f.hooks);
  EXPECT_EQ(f.console.Count(kMsgBackupEnd), 1u);
  EXPECT_EQ(f.window.Count(kMsgBackupEnd), 0u);
  ASSERT_EQ(power.seen.size(), 1u);
  EXPECT_TRUE(power.seen[0].runFolderEmpty);
  EXPECT_TRUE(power.seen[0].queuesEmpty);
  EXPECT_TRUE(power.seen[0].blockIdle);
  EXPECT_EQ(f.engine->m_bBackupThenShutdown.load(), 0);

  // Failed runs: no power-off, 8043 to the agent window, at most seven times.
  for (int attempt = 0; attempt < 9; ++attempt) {
    BackupQueueItem bad = FinishedRun(f, 1, 1, "2026010509000000" + std::to_string(attempt));
    f.engine->m_bBackupThenShutdown = 1;  // the one-minute retry starts the mode again
    EndBackUp(*f.engine, bad, f.hooks);
  }
  EXPECT_EQ(power.seen.size(), 1u);
  EXPECT_EQ(f.window.Count(kMsgBackupShutdownRetry), 7u);
  EXPECT_EQ(f.engine->m_nShutdownRetry.load(), 7);
  EXPECT_TRUE(Contains(BackupLogTexts(f), "백업이 실패하여  윈도우종료 취소 되었습니다."));
  EXPECT_TRUE(Contains(BackupLogTexts(f), "백업완료후 윈도우종료 합니다."));
}

TEST(EndOfRun, AutomaticShutdownAfterScheduledBackups) {
  struct Case {
    const char* name;
    std::string autoQuit;
    plat::LocalTime at;
    bool dueToday;
    const char* scrapDone;
    bool powerOff;
    int32_t flagAfter;
    const char* text;
  } cases[] = {
      {"working hours", "1", {2026, 1, 5, 10, 0, 0}, false, "1", false, 0,
       "스케줄백업 완료, 업무시간중(9~16시) 윈도우 종료 취소 되었습니다."},
      {"evening, nothing left, scrape done", "1", {2026, 1, 5, 18, 0, 0}, false, "1", true, 1,
       "스케줄백업 완료후 윈도우종료 합니다."},
      {"evening, a schedule still due", "1", {2026, 1, 5, 18, 0, 0}, true, "1", false, 1, nullptr},
      {"evening, scrape not done", "1", {2026, 1, 5, 18, 0, 0}, false, "0", false, 0,
       "스크래핑 완료 되지 않아서 원도우 종료 취소 되었습니다."},
      {"not switched on", "0", {2026, 1, 5, 18, 0, 0}, false, "1", false, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat::RecordingPower power;
    SessionOptions o;
    o.power = &power;
    RunFixture f(o);
    f.clock.SetLocal(c.at);
    plat::SetSetting(shutgate::kScrapDoneSetting, c.scrapDone);
    f.Db(LocalDb::Service).Exec("insert into BACKUP_CONFIG (Key,Value) values ('SYSTEMAUTOQUIT',?)", {c.autoQuit});
    RunHooks hooks = f.hooks;
    hooks.isSchBackUpToday = [&](BackupEngine&) { return c.dueToday; };
    f.engine->m_bScheduledRun = 1;
    CheckWindowsAutoExit(*f.engine, hooks);
    EXPECT_EQ(power.Calls().size(), c.powerOff ? 1u : 0u);
    EXPECT_EQ(f.engine->m_bScheduledRun.load(), c.flagAfter);
    if (c.text) {
      EXPECT_TRUE(Contains(BackupLogTexts(f), c.text));
    }
  }
}

// The agent's start after an agent that ended without closing its run (killed, power lost): only
// the newest run, and only when it never reached its end, is closed as cancelled; a failed run
// that ended keeps its Result -1, a finished run its result.
TEST(LeftOpenRun, ClosedAtStartOnlyWhenItNeverEnded) {
  struct Case {
    const char* name;
    bool reachedEnd;       // the newest run has its step row 8
    int newestResult;      // Result of the newest run
    bool olderFailedRun;   // an older failed run (Result -1, no step rows left) comes first
    int closed;
    int newestAfter;
  };
  const Case cases[] = {
      {"killed during the run", false, -1, false, 1, -2},
      {"killed, an older failed run before it", false, -1, true, 1, -2},
      {"failed and ended", true, -1, false, 0, -1},
      {"finished", true, 1, true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFixture f;
    int32_t job = f.AddJob(2, "*.*");
    int32_t detail = f.AddDetail(job, "C:\\data");
    auto trans = f.Db(LocalDb::Trans);
    if (c.olderFailedRun) {
      // Its step rows are gone (purged after their days), as for any older run.
      f.OpenRun({detail}, 0, "20260101000000000");
      trans.Exec("delete from BACKUP_TRANSACTION_LOG");
      f.session->SetBackupState(0, 0);
    }
    auto items = f.OpenRun({detail}, 0, "20260102000000000");
    f.session->SetBackupState(0, 0);
    const int64_t newest = items.back().StartSeq;
    if (c.reachedEnd) WriteTransactionLog(trans, *f.session, kStepJobDone, 0, "", items.back());
    f.Db(LocalDb::Service).Exec("update BACKUP_START_LOG set Result=? where Seq=?", {int64_t{c.newestResult}, newest});

    EXPECT_EQ(f.engine->CloseLeftOpenRuns(), c.closed);
    auto service = f.Db(LocalDb::Service);
    EXPECT_EQ(service.QueryScalar("select Result from BACKUP_START_LOG where Seq=?", {newest}),
              std::to_string(c.newestAfter));
    if (c.olderFailedRun) {
      EXPECT_EQ(service.QueryScalar("select Result from BACKUP_START_LOG where Seq=?", {newest - 1}), "-1");
    }
    // A second start finds nothing more to close.
    EXPECT_EQ(f.engine->CloseLeftOpenRuns(), 0);
  }
}

}  // namespace
