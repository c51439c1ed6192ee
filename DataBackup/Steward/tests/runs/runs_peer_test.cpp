// The schedule tick, run start, cancel, server command poll and run-log synchronisation against
// the fixture backup server, on the real local databases of a sandboxed install folder.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/RunWiring.h"
#include "DataBackup/Steward/engine/ServerPoll.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/tests/agent_env.h"
#include "DataBackup/Steward/tests/peer_env.h"
#include "platform/clock.h"
#include "platform/loop.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "testing/backupserver/BackupServer.h"
#include "testing/stubs/StubRecords.h"

namespace {

using namespace steward;
using backupserver::Fault;
using backupserver::FaultKind;
namespace fs = std::filesystem;

constexpr const char* kServerTime = "20260105180500123";

// Waits (really) up to five seconds for a condition that another thread or process makes true.
template <typename F>
bool WaitFor(F&& f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The shared stub window program under a title, recording the messages it is told to watch.
class StubWindow {
 public:
  StubWindow(const fs::path& folder, const std::string& title, const std::vector<uint32_t>& messages)
      : record_(folder / (title + ".record")) {
    std::vector<std::string> args{"--title", title, "--record", record_.string()};
    for (uint32_t m : messages) {
      args.push_back("--on");
      args.push_back(std::to_string(m));
    }
    child_ = plat::Spawn(STUB_WINDOW_PROGRAM, args);
    up_ = child_ && testing_support::WaitForWindow(title, std::chrono::milliseconds(5000));
  }
  ~StubWindow() {
    if (child_) {
      child_->Kill();
      child_->Wait();
    }
  }
  bool Up() const { return up_; }
  size_t Count(uint32_t m) const {
    std::ifstream in(record_);
    std::string line, want = "message " + std::to_string(m) + " 0 0 ";
    size_t n = 0;
    while (std::getline(in, line)) n += line.rfind(want, 0) == 0;
    return n;
  }

 private:
  fs::path record_;
  std::optional<plat::ChildProcess> child_;
  bool up_ = false;
};

// The archive step of the run, faked: records each item; while `hold` is set it keeps the item
// until the workers are stopped (an archive that does not notice the cancel).
struct FakeArchive {
  std::mutex mu;
  std::vector<BackupQueueItem> items;
  std::atomic<bool> hold{false};

  EngineSteps Steps() {
    EngineSteps s;
    s.zipDir = [this](BackupEngine& e, BackupQueueItem& item) {
      {
        std::lock_guard<std::mutex> lock(mu);
        items.push_back(item);
      }
      while (hold.load() && e.m_bStop.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    return s;
  }
  std::vector<BackupQueueItem> Items() {
    std::lock_guard<std::mutex> lock(mu);
    return items;
  }
  bool WaitCount(size_t n) {
    return WaitFor([&] { return Items().size() >= n; });
  }
};

class RunsPeerTest : public ::testing::Test {
 protected:
  RunsPeerTest() : sleeper_(&clock_) {
    agenttest::StartBackupServer(server_, kServerTime);
    session_ = std::make_unique<AgentSession>(agenttest::FakeTimeSession(&clock_, &sleeper_));
    EXPECT_TRUE(agenttest::LogIn(*session_));
    engine_ = std::make_unique<BackupEngine>(session_.get(), &window_, archive_.Steps());
  }
  ~RunsPeerTest() override {
    archive_.hold = false;
    engine_.reset();
    session_.reset();
    server_.Stop();
    ReleaseProgressBlockForTest();  // the next test of this process has a machine root of its own
  }

  SQLite::Database Service() { return root_.Open(LocalDb::Service); }
  int64_t Count(const std::string& sql, const SQLite::Params& p = {}) {
    return std::strtoll(Service().QueryScalar(sql, p).c_str(), nullptr, 10);
  }
  void AddJob(int seq, int type, int del = 0, const std::string& lastDt = "20260101000000000") {
    Service().Exec("insert into BACKUP_JOB (Seq, JobName, Type, Src_Ext, Src_No_Ext, UseYN, Del, LastDt) "
                   "values (?,?,?,?,?,1,?,?)",
                   {int64_t{seq}, "job" + std::to_string(seq), int64_t{type}, std::string("*.*"), std::string(""),
                    int64_t{del}, lastDt});
  }
  void AddDetail(int job, int seq, int schType, const std::string& schTime, int master = 0, int del = 0,
                 const std::string& lastDt = "20260101000000000") {
    Service().Exec("insert into BACKUP_JOB_DETAIL (JobSeq, Seq, Dir, CompCode, CompName, UseYN, SchTime, SchType, "
                   "Master, ForeverYN, Del, Memo, LastDt) values (?,?,?,?,?,1,?,?,?,0,?,'',?)",
                   {int64_t{job}, int64_t{seq}, "C:\\Data\\d" + std::to_string(seq),
                    plat::Format("C%03d", seq), "회사" + std::to_string(seq), schTime, int64_t{schType},
                    int64_t{master}, int64_t{del}, lastDt});
  }
  // A finished run with one detail row per (JobSeq, JobDetailSeq, Result).
  void AddRun(int seq, const std::string& time, int type, int result,
              const std::vector<std::tuple<int, int, int>>& details, const std::string& lastDt = "") {
    auto db = Service();
    db.Exec("insert into BACKUP_START_LOG (Seq, Time, Type, Result, LastDt) values (?,?,?,?,?)",
            {int64_t{seq}, time, int64_t{type}, int64_t{result}, lastDt.empty() ? time : lastDt});
    for (const auto& [job, detail, r] : details) {
      std::string m = db.QueryScalar("select max(Seq) from BACKUP_START_LOG_DETAIL");
      db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq, StartSeq, JobSeq, JobDetailSeq, Result, ZipSize, LastDt, "
              "ServerType) values (?,?,?,?,?,100,?,1)",
              {std::strtoll(m.c_str(), nullptr, 10) + 1, int64_t{seq}, int64_t{job}, int64_t{detail}, int64_t{r},
               lastDt.empty() ? time : lastDt});
    }
  }
  VoBackUp::MapInfo Block() {
    VoBackUp::MapInfo m{};
    ReadProgressBlock(kProgressBlockName, m);
    return m;
  }
  bool ServerLogHas(const std::string& text) {
    for (const auto& e : server_.Logs())
      for (const auto& [k, v] : e)
        if (v.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<backupserver::SyncPost> Posts(const std::string& table) {
    std::vector<backupserver::SyncPost> out;
    for (auto& p : server_.SyncPosts())
      if (p.tblName == table) out.push_back(p);
    return out;
  }
  std::vector<std::string> ErrorLog() {
    std::vector<std::string> out;
    auto t = Service().Query("select Error from ERROR_LOG order by rowid");
    for (bool more = t.GoFirst(); more; more = t.GoNext()) out.push_back(t.Get(0));
    return out;
  }
  void Poll(int b) {
    server_.QueueCommand("user01", 0, b);
    engine_->PollServer();
    engine_->WaitControlIdle();
  }

  // A run of one detail opened without workers: its item waits in the archive queue.
  BackupQueueItem OpenRunOf(int job, int detail, int32_t kind) {
    engine_->OpenRunDatabases();
    BackupQueueItem item;
    item.JobSeq = job;
    item.JobDetailSeq = detail;
    item.RunKind = kind;
    engine_->m_RunQue.push_back(item);
    EXPECT_TRUE(engine_->StartRun(kind));
    item.StartSeq = engine_->OpenRun();
    return item;
  }

  agenttest::AgentRoot root_;
  plat::FakeClock clock_;
  plat::FakeSleeper sleeper_;
  backupserver::BackupServer server_;
  std::unique_ptr<AgentSession> session_;
  RecordingPoster window_;
  FakeArchive archive_;
  std::unique_ptr<BackupEngine> engine_;
};

// ------------------------------------------------------------------ the scheduled run

TEST_F(RunsPeerTest, TickSelectsTheDueDetailsAndOpensTheRunUpToTheArchiveQueue) {
  AddJob(1, 2);
  AddDetail(1, 11, 2, "1800");               // succeeded yesterday 18:10: due at 18:05
  AddDetail(1, 12, 2, "2000");               // later today
  AddDetail(1, 13, 0, "", /*master=*/1);     // the job's master detail goes along
  AddDetail(1, 14, 2, "1800", 0, /*del=*/1); // deleted
  AddDetail(1, 15, 2, "1800");               // done today at 18:01
  AddJob(2, 2);
  AddDetail(2, 21, 1, "0030");               // interval, never succeeded
  AddJob(3, 2, /*del=*/1);
  AddDetail(3, 31, 2, "1800");               // job deleted
  AddRun(5, "20260104181000000", 0, 1, {{1, 11, 1}});
  AddRun(6, "20260105180100000", 0, 1, {{1, 15, 1}});

  engine_->OnTick();
  engine_->WaitControlIdle();

  // The run and its details, numbered in one go, all stamped with the server time.
  auto run = Service().Query("select Seq, Time, Type, Result, LastDt from BACKUP_START_LOG where Seq = 7");
  ASSERT_TRUE(run.GoFirst());
  EXPECT_EQ(run.Get(1), kServerTime);
  EXPECT_EQ(run.Get(2), "0");
  EXPECT_EQ(run.Get(3), "-1");
  EXPECT_EQ(run.Get(4), kServerTime);
  auto rows = Service().Query(
      "select Seq, JobSeq, JobDetailSeq, ServerType, LastDt from BACKUP_START_LOG_DETAIL where StartSeq = 7 order by Seq");
  std::vector<int> details;
  int expectSeq = 3;
  for (bool more = rows.GoFirst(); more; more = rows.GoNext()) {
    details.push_back(static_cast<int>(rows.GetInt64(2)));
    EXPECT_EQ(rows.GetInt64(0), expectSeq++);
    EXPECT_EQ(rows.Get(3), "1");
    EXPECT_EQ(rows.Get(4), kServerTime);
  }
  EXPECT_EQ(details, (std::vector<int>{11, 21, 13}));
  EXPECT_EQ(engine_->OpenRun(), 7);

  // Every item reached the archive step with its run numbers, path and password.
  ASSERT_TRUE(archive_.WaitCount(3));
  auto items = archive_.Items();
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].JobDetailSeq);
    EXPECT_EQ(items[i].JobDetailSeq, details[i]);
    EXPECT_EQ(items[i].StartSeq, 7);
    EXPECT_EQ(items[i].Seq, 3 + static_cast<int>(i));
    EXPECT_EQ(items[i].RunKind, 0);
    EXPECT_EQ(items[i].ZipPath.rfind(plat::Format("C:\\Vaultory\\backup\\%d_%d_%s_", items[i].JobSeq,
                                                  items[i].JobDetailSeq, kServerTime), 0), 0u)
        << items[i].ZipPath;
    EXPECT_EQ(items[i].Password, "user01vobk");
    if (items[i].Master == 0) {
      EXPECT_EQ(items[i].Dir.back(), '\\');  // master details keep Dir as stored
    }
  }
  EXPECT_EQ(items[1].SchTime, "0060");  // the shortest interval is an hour

  // Step rows, progress block, messages, quota and run folder.
  EXPECT_EQ(root_.Open(LocalDb::Trans).QueryScalar(
                "select count(*) from BACKUP_TRANSACTION_LOG where BackUpSeq = 7 and nType = 1 and Type = '백업시작'"),
            "3");
  EXPECT_EQ(Block().backupState, 1);
  EXPECT_EQ(Block().runSeq, 7);
  EXPECT_EQ(window_.Count(kMsgScheduleBackupStart), 1u);
  EXPECT_EQ(engine_->m_nQuota.load(), 3);
  EXPECT_EQ(engine_->Dir_PK.Get().size(), 17u);
  EXPECT_EQ(engine_->m_bScheduledRun.load(), 1);

  // The server heard the session check, the job tables and the start.
  EXPECT_FALSE(server_.RequestsFor("JobListGetCheck.aspx").empty());
  ASSERT_EQ(Posts("BACKUP_JOB").size(), 1u);
  EXPECT_EQ(Posts("BACKUP_JOB")[0].rows.size(), 2u);  // job 3 is deleted
  EXPECT_TRUE(ServerLogHas("스케줄백업시작"));

  // A tick during the run does nothing.
  server_.ClearRecorded();
  engine_->CheckSch();
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 3);
  EXPECT_TRUE(server_.RequestsFor("JobListGetCheck.aspx").empty());
}

TEST_F(RunsPeerTest, TheTickWaitsOnTheServerOnTheControlWorkerNotOnTheCaller) {
  AddJob(1, 2);
  AddDetail(1, 11, 1, "0100");
  Fault stall;
  stall.kind = FaultKind::Stall;
  stall.page = "JobListGetCheck.aspx";
  stall.count = 1;
  server_.AddFault(stall);

  engine_->OnTick();  // returns while the tick is still to ask the server
  engine_->OnTick();  // a second tick while the first waits is dropped
  ASSERT_TRUE(WaitFor([&] { return !server_.RequestsFor("JobListGetCheck.aspx").empty(); }));
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 0);  // still waiting
  // The client gives up on the stalled host and asks another; the one tick opens one run.
  engine_->WaitControlIdle();
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 1);
}

TEST_F(RunsPeerTest, DailyFailureLimitAndUnreachableTimesAreReportedNotRun) {
  AddJob(1, 2);
  AddDetail(1, 11, 2, "1800");
  AddDetail(1, 12, 2, "1260");  // minute 60: no clock reaches it
  AddDetail(1, 13, 2, "1800");
  std::vector<std::tuple<int, int, int>> failed(10, {1, 11, -1});
  for (int i = 0; i < 10; ++i) failed.emplace_back(1, 13, -1);
  AddRun(1, "20260105100000000", 0, -1, failed);

  engine_->CheckSch();
  engine_->CheckSch();

  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 1);
  EXPECT_EQ(Block().backupState, 0);
  auto errors = ErrorLog();
  auto has = [&](const std::string& s) {
    return std::count_if(errors.begin(), errors.end(), [&](const std::string& e) { return e.find(s) != std::string::npos; });
  };
  EXPECT_EQ(has("10번 백업실패로 작업 취소 Job:1,JobDetail:11"), 2);  // at every tick
  EXPECT_EQ(has("실행될 수 없는 스케줄 시간 1260 Job:1,JobDetail:12"), 1);  // once a day
  int reports = 0;
  for (const auto& e : server_.Logs())
    for (const auto& [k, v] : e) reports += v.find("하루 10번이상 백업실패되어 작업취소 Dir:C:\\Data\\d11,회사코드:C011,회사이름:회사11") != std::string::npos;
  EXPECT_EQ(reports, 1);  // one a day for all details together
  EXPECT_EQ(has("10번 백업실패로 작업 취소 Job:1,JobDetail:13"), 2);

  // Nine failures leave the detail within the limit.
  Service().Exec("delete from BACKUP_START_LOG_DETAIL where Seq = 1");
  EXPECT_EQ(engine_->CheckTodayFailCount("20260105180500", 1, 11), 1);

  // Only the day's failures count, whatever the others on record: days before and after, a stamp
  // cut short, successes of the day.
  AddRun(2, "20260104235959999", 0, -1, std::vector<std::tuple<int, int, int>>(10, {1, 12, -1}));
  AddRun(3, "20260106000000000", 0, -1, std::vector<std::tuple<int, int, int>>(10, {1, 12, -1}));
  AddRun(4, "2026010", 0, -1, std::vector<std::tuple<int, int, int>>(10, {1, 12, -1}));
  AddRun(5, "20260105120000000", 0, 1, std::vector<std::tuple<int, int, int>>(10, {1, 12, 1}));
  AddRun(6, "20260105120000000", 0, -1, std::vector<std::tuple<int, int, int>>(9, {1, 12, -1}));
  EXPECT_EQ(engine_->CheckTodayFailCount("20260105180500", 1, 12), 1);
  EXPECT_EQ(engine_->CheckTodayFailCount("20260104180500", 1, 12), 0);
  EXPECT_EQ(engine_->CheckTodayFailCount("20260106000000", 1, 12), 0);
  AddRun(7, "20260105", 0, -1, {{1, 12, -1}});  // the day's digits alone
  EXPECT_EQ(engine_->CheckTodayFailCount("20260105180500", 1, 12), 0);
}

TEST_F(RunsPeerTest, ARunIsRecordedWholeOrNotAtAll) {
  AddJob(1, 2);
  AddDetail(1, 11, 1, "0100");
  AddDetail(1, 12, 1, "0100");
  Service().ExecuteSQL(
      "CREATE TRIGGER fail_detail AFTER INSERT ON BACKUP_START_LOG_DETAIL WHEN new.JobDetailSeq = 12 "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");

  engine_->CheckSch();
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 0);
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG_DETAIL"), 0);
  EXPECT_EQ(Block().backupState, 0);
  EXPECT_EQ(engine_->OpenRun(), 0);
  EXPECT_EQ(engine_->m_bScheduledRun.load(), 0);
  EXPECT_EQ(engine_->ZipQueSize(), 0u);
  EXPECT_TRUE(archive_.Items().empty());
  EXPECT_EQ(engine_->LiveWorkers(), 0u);

  // Once the database takes the rows, the next tick runs.
  Service().ExecuteSQL("DROP TRIGGER fail_detail");
  engine_->CheckSch();
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG_DETAIL where StartSeq = 1"), 2);
  EXPECT_TRUE(archive_.WaitCount(2));
}

TEST_F(RunsPeerTest, PendingSchedulesTodayLongRunWarningAndTheQorSchedule) {
  AddJob(1, 2);
  AddDetail(1, 11, 2, "1800");
  AddRun(1, "20260105180100000", 0, 1, {{1, 11, 1}});
  EXPECT_FALSE(engine_->IsSchBackUpToday());  // done at 18:01
  AddDetail(1, 12, 1, "0200");
  EXPECT_TRUE(engine_->IsSchBackUpToday());   // an interval is never done for the day

  // 23 hours: quiet; 25 hours: one warning, then the run start is forgotten.
  engine_->m_strRunStartTime.Set("20260104190000000");
  engine_->WarnLongRunningBackup();
  EXPECT_FALSE(ServerLogHas("시간동안 백업중 입니다."));
  engine_->m_strRunStartTime.Set("20260104170000000");
  engine_->WarnLongRunningBackup();
  engine_->WarnLongRunningBackup();
  int warnings = 0;
  for (const auto& e : server_.Logs())
    for (const auto& [k, v] : e) warnings += v == "25 시간동안 백업중 입니다. 백업작업 확인해 주세요.";
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(engine_->m_strRunStartTime.Get(), "");

  // PRO_TYPE "QOR": every detail is an interval of the server's schedule hour.
  Service().Exec("insert into BACKUP_CONFIG (Key, Value) values ('PRO_TYPE', 'QOR')");
  server_.SetCycleDays("user01", "D1", "6");
  auto db = Service();
  std::vector<BackupQueueItem> list;
  engine_->GetBackUpList(db, list);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& item : list) {
    EXPECT_EQ(item.SchType, 1);
    EXPECT_EQ(item.SchTime, "0600");
  }
}

TEST_F(RunsPeerTest, ASuccessfulRunIsSeenByTheNextTickEvenWhenAskedAboutTodayDuringTheRun) {
  AddJob(1, 2);
  AddDetail(1, 11, 2, "1800");
  AddRun(5, "20260104181000000", 0, 1, {{1, 11, 1}});  // yesterday
  RunHooks hooks;
  WireRun(*engine_, hooks);
  BackupQueueItem item = OpenRunOf(1, 11, 0);
  ASSERT_EQ(item.StartSeq, 6);

  // Asked during the run (the console's question): today's schedule is still pending.
  EXPECT_TRUE(engine_->IsSchBackUpToday());
  Service().Exec("update BACKUP_START_LOG_DETAIL set Result = 1 where StartSeq = 6");
  EndBackUp(*engine_, item, hooks);
  Service().Exec("update BACKUP_START_LOG_DETAIL set Result = 1 where StartSeq = 6");

  // The run of 18:05 has done today's 18:00: the next tick finds nothing due.
  EXPECT_EQ(engine_->IsExistSchBackUp(), 0);
  EXPECT_FALSE(engine_->IsSchBackUpToday());
}

// The last-success times are kept up to date from the runs numbered since the last read; whatever
// happened to the run history, they equal a whole read of it.
TEST_F(RunsPeerTest, TheLastSuccessTimesFollowNewRunsLateResultsRemovedRowsAndDeletedDetails) {
  AddJob(1, 2);
  AddDetail(1, 11, 2, "1800");
  AddDetail(1, 12, 2, "1800");
  auto whole = [&] {
    std::set<std::string> rows;
    auto t = Service().Query(
        "select a.JobSeq, a.JobDetailSeq, b.Time, b.Type, max(b.Seq) from BACKUP_START_LOG_DETAIL a "
        "left join BACKUP_START_LOG b on a.StartSeq = b.Seq where a.Result = 1 and a.JobDetailSeq in "
        "(select Seq from BACKUP_JOB_DETAIL where del = 0) group by a.JobSeq, a.JobDetailSeq");
    for (bool more = t.GoFirst(); more; more = t.GoNext())
      if (t.GetInt64(3) == 0) rows.insert(t.Get(0) + "/" + t.Get(1) + " " + t.Get(2));
    return rows;
  };
  auto cached = [&] {
    auto db = Service();
    std::vector<LastSuccessEntry> list;
    engine_->GetLastSuccessTimes(db, list);
    std::set<std::string> rows;
    for (const auto& e : list) rows.insert(plat::Format("%d/%d %s", e.JobSeq, e.JobDetailSeq, e.Time));
    return rows;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    size_t entries;
  } steps[] = {
      {"two scheduled runs", [&] {
         AddRun(1, "20260101180000000", 0, 1, {{1, 11, 1}, {1, 12, 1}});
         AddRun(2, "20260102180000000", 0, 1, {{1, 11, 1}, {1, 12, -1}});
       }, 2},
      {"a manual run is the newest success of one detail", [&] { AddRun(3, "20260103120000000", 1, 1, {{1, 12, 1}}); },
       1},
      {"a run read while open gets its result later", [&] {
         AddRun(4, "20260104180000000", 0, -1, {{1, 11, -1}, {1, 12, -1}});
         EXPECT_EQ(cached(), whole());
         Service().Exec("update BACKUP_START_LOG_DETAIL set Result = 1 where StartSeq = 4");
         engine_->m_LastSuccess.clear();  // as the end of a run leaves it
         engine_->m_nLastSuccessRun = 0;
       }, 2},
      {"the next run fails", [&] { AddRun(5, "20260105180000000", 0, -1, {{1, 11, -1}, {1, 12, -1}}); }, 2},
      {"the quota removes the newest archives of a detail", [&] {
         Service().Exec("delete from BACKUP_START_LOG_DETAIL where JobDetailSeq = 11 and StartSeq >= 2");
         NoteRunHistoryRemoval();
       }, 2},
      {"a detail is deleted, then a run", [&] {
         Service().Exec("update BACKUP_JOB_DETAIL set Del = 1 where Seq = 12");
         AddRun(6, "20260106180000000", 0, 1, {{1, 11, 1}});
       }, 1},
  };
  for (auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    auto expected = whole();
    EXPECT_EQ(expected.size(), step.entries);
    EXPECT_EQ(cached(), expected);
    EXPECT_EQ(cached(), expected) << "from the cache";
  }
}

TEST_F(RunsPeerTest, AFullBackupAskedForDuringARunWaitsForTheNextTick) {
  AddJob(1, 2);
  AddDetail(1, 11, 0, "");  // no schedule: only the full backup takes it
  RunHooks hooks;
  WireRun(*engine_, hooks);
  BackupQueueItem item = OpenRunOf(1, 11, 1);  // at 18:05

  server_.SetServerTime("20260105183000000");
  Poll(6);  // the server asks for a full backup while the run goes on
  EXPECT_EQ(engine_->ZipQueSize() + archive_.Items().size(), 1u);  // nothing started beside the run
  Service().Exec("update BACKUP_START_LOG_DETAIL set Result = 1 where StartSeq = ?", {int64_t{item.StartSeq}});
  EndBackUp(*engine_, item, hooks);

  EXPECT_EQ(engine_->m_bFullBackup.load(), 1);
  EXPECT_EQ(engine_->IsExistSchBackUp(), 1);
}

TEST_F(RunsPeerTest, BackupThenShutdownDuringARunLeavesTheModeOff) {
  AddJob(1, 2);
  AddDetail(1, 11, 0, "");
  archive_.hold = true;
  engine_->RequestManualBackUp({{11, 0}}, 1);
  engine_->RequestBackupThenShutdown();
  engine_->WaitControlIdle();
  EXPECT_EQ(engine_->m_bBackupThenShutdown.load(), 0);
  EXPECT_TRUE(ServerLogHas("현재 백업 진행중 입니다. 백업후 컴퓨터 종료 취소 되었습니다."));
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 1);

  // Once nothing runs, the mode starts a run of every used detail at once, without 8030 to the
  // agent's own window.
  engine_->RequestStopBackUp();
  archive_.hold = false;
  engine_->RequestBackupThenShutdown();
  engine_->WaitControlIdle();
  EXPECT_EQ(engine_->m_bBackupThenShutdown.load(), 1);
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 2);
  EXPECT_EQ(window_.Count(kMsgScheduleBackupStart), 0u);
  EXPECT_TRUE(ServerLogHas("백업후 종료 백업시작"));
}

// ------------------------------------------------------------------ manual runs and the cancel

TEST_F(RunsPeerTest, ManualStartTakesTheConsolesChoiceAndNothingStartsWithoutDetails) {
  AddJob(1, 2);
  AddDetail(1, 11, 0, "");
  AddDetail(1, 12, 2, "0900");

  engine_->StartManualBackUp({{99, 1}}, 1);  // gone
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 0);
  EXPECT_EQ(Block().backupState, 0);

  engine_->RequestManualBackUp({{12, 0x10001}, {11, 0}}, 1);
  engine_->WaitControlIdle();
  ASSERT_TRUE(archive_.WaitCount(2));
  auto items = archive_.Items();
  EXPECT_EQ(items[0].JobDetailSeq, 12);
  EXPECT_EQ(items[0].ForeverYN, 1);
  EXPECT_EQ(items[0].RunKind, 1);
  EXPECT_EQ(items[1].JobDetailSeq, 11);
  EXPECT_EQ(items[1].ForeverYN, 0);
  EXPECT_EQ(Block().backupState, 2);
  EXPECT_EQ(Service().QueryScalar("select Type from BACKUP_START_LOG where Seq = 1"), "1");
  EXPECT_EQ(Service().QueryScalar("select ForeverYN from BACKUP_START_LOG_DETAIL where JobDetailSeq = 12"), "1");
  EXPECT_EQ(engine_->m_bScheduledRun.load(), 0);
  EXPECT_TRUE(ServerLogHas("즉시백업 시작"));

  // A second start while this one runs is refused.
  engine_->StartManualBackUp({{11, 0}}, 1);
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 1);
}

// A console start shows in the block (being prepared) when the request returns, before the
// control worker takes it; a start that does not happen gives the block back, and a restore or a
// run already in the block is left as it is.
TEST_F(RunsPeerTest, AManualStartHoldsTheBlockFromItsRequest) {
  AddJob(1, 2);
  AddDetail(1, 11, 0, "");
  AddDetail(1, 12, 0, "");
  archive_.hold = true;

  engine_->RequestManualBackUp({{99, 0}}, 1);  // no such detail
  engine_->WaitControlIdle();
  EXPECT_EQ(Block().backupState, 0) << "the claim of a start that did not happen is given back";
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 0);

  session_->SetRestoreState(1, 0);
  engine_->RequestManualBackUp({{11, 0}}, 1);
  EXPECT_EQ(Block().backupState, 0);
  engine_->WaitControlIdle();
  EXPECT_EQ(Block().backupState, 0);
  EXPECT_EQ(Block().restoreState, 1);
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 0);
  session_->SetRestoreState(0, 0);

  engine_->RequestManualBackUp({{11, 0}}, 1);
  EXPECT_EQ(Block().backupState, 2);
  engine_->WaitControlIdle();
  ASSERT_TRUE(archive_.WaitCount(1));
  EXPECT_EQ(Block().runSeq, 1);

  // A second start while the run goes on: the block keeps the run, no second run.
  engine_->RequestManualBackUp({{12, 0}}, 1);
  EXPECT_EQ(Block().runSeq, 1);
  engine_->WaitControlIdle();
  EXPECT_EQ(Block().runSeq, 1);
  EXPECT_EQ(Block().backupState, 2);
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 1);
  engine_->RequestStopBackUp();
  engine_->WaitControlIdle();
  EXPECT_EQ(Block().backupState, 0);
}

// A manual start while the server takes the connections and never answers (or drips its answer):
// once one try has had no answer within its whole time-out (1.5 s and 3 s here) the start is
// refused with its reason and the failure is posted, not after every retry of every call of the
// preparation. The server that answers again is asked as before.
TEST_F(RunsPeerTest, AManualStartIsRefusedOnceTheServerFailsToAnswerOneTry) {
  AddJob(1, 2);
  AddDetail(1, 11, 0, "");
  for (auto kind : {backupserver::FaultKind::Stall, backupserver::FaultKind::Drip}) {
    SCOPED_TRACE(static_cast<int>(kind));
    server_.ClearFaults();
    server_.AddFault({kind, "", -1, 1000});
    const size_t failed = window_.Count(kMsgManualBackupFail);
    const auto start = std::chrono::steady_clock::now();
    engine_->RequestManualBackUp({{11, 0}}, 1);
    engine_->WaitControlIdle();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(window_.Count(kMsgManualBackupFail), failed + 1);
    EXPECT_LT(took, std::chrono::seconds(9)) << "more than one try was awaited";
    EXPECT_EQ(engine_->m_strRunFailReason.Get(), kReasonServerDown);
    EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 0);
    EXPECT_EQ(Block().backupState, 0);
  }
  server_.ClearFaults();
  engine_->RequestManualBackUp({{11, 0}}, 1);
  engine_->WaitControlIdle();
  ASSERT_TRUE(archive_.WaitCount(1));
  EXPECT_EQ(Count("select count(*) from BACKUP_START_LOG"), 1);
}

TEST_F(RunsPeerTest, CancelEndsTheRunOnceAndItsFlagDoesNotReachTheNextRun) {
  AddJob(1, 2);
  for (int d = 11; d <= 13; ++d) AddDetail(1, d, 0, "");
  std::vector<std::pair<int32_t, int32_t>> results;  // (run kind, run Seq) of each end's result messages
  engine_->m_hooks.showPopUpResult = [&](BackupEngine&, int32_t kind, int32_t seq) { results.emplace_back(kind, seq); };
  archive_.hold = true;
  engine_->RequestManualBackUp({{11, 0}, {12, 0}, {13, 0}}, 1);
  engine_->WaitControlIdle();
  ASSERT_TRUE(archive_.WaitCount(1));  // the first is being packed, two wait
  const int32_t run = engine_->OpenRun();
  ASSERT_EQ(run, 1);
  // An archive of a waiting item lies in the backup folder.
  auto waiting = plat::winpath::ToHost(
      session_->MakeArchivePath(1, 12, Service().QueryScalar("select Time from BACKUP_START_LOG"), 2));
  ASSERT_TRUE(waiting);
  std::ofstream(*waiting) << "x";

  engine_->RequestStopBackUp();
  EXPECT_EQ(engine_->m_bCancel.load(), 1);  // at once, for the archive being packed
  engine_->WaitControlIdle();

  EXPECT_EQ(Service().QueryScalar("select Result from BACKUP_START_LOG where Seq = 1"), "-2");
  EXPECT_EQ(root_.Open(LocalDb::Trans).QueryScalar(
                "select Result from BACKUP_TRANSACTION_LOG where BackUpSeq = 1 and nType = 8 and Type = 'Job 완료'"),
            "-2");
  EXPECT_FALSE(fs::exists(*waiting));
  EXPECT_EQ(archive_.Items().size(), 1u);
  EXPECT_EQ(engine_->ZipQueSize(), 0u);
  EXPECT_EQ(Block().backupState, 0);
  EXPECT_EQ(engine_->m_bCancel.load(), 0);
  EXPECT_FALSE(engine_->ClaimRunEnd(run));  // a late end of run finds it ended
  EXPECT_EQ(results, (std::vector<std::pair<int32_t, int32_t>>{{1, 1}}));
  EXPECT_TRUE(ServerLogHas("백업취소"));
  EXPECT_FALSE(Posts("BACKUP_DAILY_LOG").empty());

  // The next run is not aborted by the old cancel, and when its end comes first, a late
  // cancel leaves its result alone.
  archive_.hold = false;
  engine_->RequestManualBackUp({{11, 0}}, 1);
  engine_->WaitControlIdle();
  ASSERT_TRUE(archive_.WaitCount(2));
  EXPECT_EQ(engine_->m_bCancel.load(), 0);
  ASSERT_EQ(engine_->OpenRun(), 2);
  ASSERT_TRUE(engine_->ClaimRunEnd(2));  // what the end of the run does
  Service().Exec("update BACKUP_START_LOG set Result = 1 where Seq = 2");
  engine_->StopBackUp();
  EXPECT_EQ(Service().QueryScalar("select Result from BACKUP_START_LOG where Seq = 2"), "1");
  EXPECT_EQ(root_.Open(LocalDb::Trans).QueryScalar("select count(*) from BACKUP_TRANSACTION_LOG where nType = 8"),
            "1");  // the first run's only
  EXPECT_EQ(results.size(), 1u);  // no second set of result messages

  // A run whose end has cleared the progress block is not turned into a cancelled one.
  engine_->RequestManualBackUp({{11, 0}}, 1);
  engine_->WaitControlIdle();
  ASSERT_EQ(engine_->OpenRun(), 3);
  session_->SetBackupState(0, 0);
  engine_->StopBackUp();
  EXPECT_EQ(Service().QueryScalar("select Result from BACKUP_START_LOG where Seq = 3"), "-1");
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(RunsPeerTest, WiredToTheRunStepsACancelTellsTheWindowsAndAnEndAfterItDoesNothing) {
  AddJob(1, 2);
  AddDetail(1, 11, 0, "");
  RecordingPoster console;
  RunHooks hooks;
  hooks.console = &console;
  WireRun(*engine_, hooks);
  BackupQueueItem item = OpenRunOf(1, 11, 1);

  engine_->StopBackUp();
  EXPECT_EQ(window_.Count(kMsgBackupCancel), 1u);
  EXPECT_EQ(console.Count(kMsgBackupCancel), 1u);
  EXPECT_EQ(Service().QueryScalar("select Result from BACKUP_START_LOG where Seq = 1"), "-2");

  // The end of the run arriving after the cancel finds the run ended.
  EndBackUp(*engine_, item, hooks);
  EXPECT_EQ(window_.Count(kMsgBackupCancel) + window_.Count(kMsgBackupEnd) + window_.Count(kMsgManualBackupFail), 1u);
  EXPECT_EQ(Service().QueryScalar("select Result from BACKUP_START_LOG where Seq = 1"), "-2");
}

// The outcome of a detail that arrives after a cancel (an upload that was under way) closes
// nothing: the cancel's -2 row stays the run's last, with no "all uploaded" or "job done" rows
// claiming success.
TEST_F(RunsPeerTest, AnOutcomeArrivingAfterACancelWritesNoClosingSteps) {
  AddJob(1, 2);
  AddDetail(1, 11, 0, "");
  AddDetail(1, 12, 0, "");
  RunHooks hooks;
  WireRun(*engine_, hooks);
  EngineSteps steps = MakeRunSteps(hooks);
  struct Case {
    const char* when;
    int detail;
    int cancelFlag;  // the flag as the outcome finds it
  } cases[] = {{"while the cancel waits for the workers", 11, 1}, {"after the cancel", 12, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    BackupQueueItem item = OpenRunOf(1, c.detail, 1);
    engine_->StopBackUp();
    auto closing = [&] {
      return root_.Open(LocalDb::Trans)
          .QueryScalar("select group_concat(nType||':'||Result, ' ') from (select nType, Result from "
                       "BACKUP_TRANSACTION_LOG where BackUpSeq = ? and nType in (6, 8) order by rowid)",
                       {int64_t{item.StartSeq}});
    };
    ASSERT_EQ(closing(), "8:-2");
    engine_->m_bCancel = c.cancelFlag;
    item.FileCount = 0;  // nothing to archive: its outcome needs no cloud
    steps.upLoadFtpFile(*engine_, item);
    engine_->m_bCancel = 0;
    EXPECT_EQ(closing(), "8:-2");
    EXPECT_EQ(Service().QueryScalar("select Result from BACKUP_START_LOG where Seq = ?", {int64_t{item.StartSeq}}),
              "-2");
  }
}

TEST_F(RunsPeerTest, PreparationEndsTheProductProgramsOfThisUserByName) {
  // Outside programs under the product names, started from anywhere.
  fs::path bin = root_.Root().Folder("products");
  fs::copy_file("/bin/sleep", bin / "AbacorBoot");
  fs::copy_file("/bin/sleep", bin / "dbsrv10");
  fs::copy_file("/bin/sleep", bin / "Ledger");
  auto boot = plat::Spawn(bin / "AbacorBoot", {"30"});
  auto db = plat::Spawn(bin / "dbsrv10", {"30"});
  auto other = plat::Spawn(bin / "Ledger", {"30"});
  ASSERT_TRUE(boot && db && other);
  ASSERT_TRUE(WaitFor([&] { return plat::FindUserPrograms("AbacorBoot.exe").size() == 1; }));

  // Without the switch nothing is ended.
  ASSERT_EQ(engine_->BeforeBackUp(), 1);
  EXPECT_TRUE(boot->Running());

  ASSERT_TRUE(plat::profile::WriteString(root_.InstallDir() / "Update.ini", "ABACOR", "Exit", "1"));
  ASSERT_TRUE(plat::profile::WriteString(root_.InstallDir() / "Update.ini", "CPU", "Type", "1"));
  ASSERT_EQ(engine_->BeforeBackUp(), 1);
  EXPECT_EQ(boot->Wait(std::chrono::milliseconds(5000)), 128 + SIGKILL);
  EXPECT_EQ(db->Wait(std::chrono::milliseconds(5000)), 128 + SIGKILL);
  EXPECT_TRUE(other->Running());
  EXPECT_EQ(engine_->m_bCpuLow.load(), 1);
  other->Kill();
  other->Wait();

  // The folders of the last run are emptied, the backup folder kept.
  fs::create_directories(root_.InstallDir() / "Copy" / "Lock" / "1");
  std::ofstream(root_.InstallDir() / "backup" / "old.7z") << "x";
  ASSERT_EQ(engine_->BeforeBackUp(), 1);
  EXPECT_TRUE(fs::is_empty(root_.InstallDir() / "Copy" / "Lock"));
  EXPECT_TRUE(fs::is_directory(root_.InstallDir() / "backup"));
  EXPECT_TRUE(fs::is_empty(root_.InstallDir() / "backup"));
}

// ------------------------------------------------------------------ the server command poll

TEST_F(RunsPeerTest, PollCommandsReachTheirTargets) {
  StubWindow warden(root_.Root().Folder("stubs"), "Warden", {8039, 8041});
  ASSERT_TRUE(warden.Up());

  Poll(0);  // status report
  EXPECT_TRUE(ServerLogHas("CPU:"));

  Poll(2);
  ASSERT_TRUE(WaitFor([&] { return warden.Count(8041) == 1; }));
  EXPECT_TRUE(ServerLogHas("백업 재실행 합니다."));

  Poll(4);
  EXPECT_EQ(window_.Count(kMsgWebLogout), 1u);

  const size_t logs = server_.Logs().size();
  for (int b : {5, 7, 1000}) Poll(b);  // nothing to do
  EXPECT_EQ(server_.Logs().size(), logs);

  // In re-poll mode a command is not acted on.
  server_.QueueCommand("user01", 0, 4);
  EXPECT_EQ(engine_->CheckWebBackUp(1), 1);
  EXPECT_EQ(window_.Count(kMsgWebLogout), 1u);

  // Every timer poll reports back to the window.
  auto done = window_.Messages();
  EXPECT_EQ(std::count_if(done.begin(), done.end(),
                          [](const auto& m) { return m.message == kMsgPollDone && m.wParam == 1; }),
            6);
}

TEST_F(RunsPeerTest, WatchdogRestartCommandEndsARunningRunAsCancelled) {
  StubWindow warden(root_.Root().Folder("stubs"), "Warden", {8039});
  ASSERT_TRUE(warden.Up());
  AddJob(1, 2);
  AddDetail(1, 11, 0, "");
  archive_.hold = true;
  engine_->RequestManualBackUp({{11, 0}}, 0);
  engine_->WaitControlIdle();
  ASSERT_TRUE(archive_.WaitCount(1));

  Poll(1);
  ASSERT_TRUE(WaitFor([&] { return warden.Count(8039) == 1; }));
  EXPECT_EQ(Service().QueryScalar("select Result from BACKUP_START_LOG where Seq = 1"), "-2");
  EXPECT_EQ(engine_->m_bStop.load(), 1);
  EXPECT_EQ(engine_->LiveWorkers(), 0u);
  EXPECT_EQ(Block().backupState, 0);
  EXPECT_TRUE(ServerLogHas("백업다시 실행 합니다."));
}

TEST_F(RunsPeerTest, VacuumCommandCompactsTheServiceDatabase) {
  {
    auto db = Service();
    db.ExecuteSQL("CREATE TABLE filler (b BLOB)");
    for (int i = 0; i < 200; ++i) db.Exec("insert into filler values (zeroblob(8192))");
    db.ExecuteSQL("DROP TABLE filler");
  }
  const int64_t before = Count("PRAGMA page_count");
  ASSERT_GT(Count("PRAGMA freelist_count"), 200);
  Poll(3);
  EXPECT_LT(Count("PRAGMA page_count"), before - 200);
  EXPECT_EQ(Count("PRAGMA freelist_count"), 0);
  EXPECT_TRUE(ServerLogHas("Vacuum"));
}

TEST_F(RunsPeerTest, FullBackupCommandQueuesEveryUsedDetail) {
  AddJob(1, 2);
  AddDetail(1, 11, 0, "");      // no schedule
  AddDetail(1, 12, 2, "2300");  // not due today yet
  AddDetail(1, 13, 2, "2300", 0, /*del=*/1);
  Poll(6);
  EXPECT_EQ(engine_->m_bFullBackup.load(), 1);
  EXPECT_EQ(engine_->m_strModeStartTime.Get(), kServerTime);
  ASSERT_TRUE(archive_.WaitCount(2));
  std::vector<int> got;
  for (const auto& i : archive_.Items()) got.push_back(i.JobDetailSeq);
  EXPECT_EQ(got, (std::vector<int>{11, 12}));
  EXPECT_EQ(Service().QueryScalar("select Type from BACKUP_START_LOG where Seq = 1"), "0");
  EXPECT_TRUE(ServerLogHas("관제 웹사이트 전체백업 시작 합니다."));
}

TEST_F(RunsPeerTest, RemoteControlCommandStopsThenStartsTheServerTowardsTheRelay) {
  using testing_support::StubCall;
  const fs::path dir = root_.InstallDir();
  for (const char* name : {"winvnc.exe", "winvnc64.exe", "winvnc8.exe", "winvnc8_64.exe"})
    testing_support::InstallProgramCopy(testing_support::ArgvStubProgram(), dir, name);
  const fs::path log = root_.Root().Folder("stubs") / "argv.log";
  ASSERT_EQ(::setenv(testing_support::kStubLogEnv, log.c_str(), 1), 0);
  ASSERT_TRUE(plat::SetSetting(kRelayHostSetting, "localhost"));
  ASSERT_TRUE(plat::SetSetting("ReportedWow64", "0"));
  ASSERT_TRUE(plat::SetSetting("ReportedWindowsVersion", "6.1"));

  Poll(1000);
  EXPECT_TRUE(testing_support::ReadStubCalls(log).empty());

  Poll(1001);
  auto calls = testing_support::WaitForStubCalls(log, 2, std::chrono::milliseconds(5000));
  ::unsetenv(testing_support::kStubLogEnv);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "winvnc.exe");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-sc_prompt", "-sc_exit", "-kill", "-run"}));
  // The server follows the reported system of the settings, as the launcher's does (32-bit 6.1).
  EXPECT_EQ(calls[1].program, "winvnc.exe");
  EXPECT_EQ(calls[1].args,
            (std::vector<std::string>{"-sc_prompt", "-sc_exit", "-id:1001", "-connect", "127.0.0.1:5507", "-run"}));
  EXPECT_TRUE(ServerLogHas("원격제어 프로그램 실행 ID:1001"));

  // A relay name that does not resolve falls back to the address setting.
  ASSERT_TRUE(plat::SetSetting(kRelayFallbackSetting, "10.1.2.3"));
  EXPECT_EQ(GetRelayAddress("no-such-relay.invalid"), "10.1.2.3");
}

TEST_F(RunsPeerTest, LostSessionIsRecordedAndStopsTheNextRun) {
  backupserver::Account a{"user01", "pw01"};
  a.pollRefusal = "#130";
  server_.AddAccount(a);
  engine_->PollServer();
  engine_->WaitControlIdle();
  auto msgs = window_.Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().message, kMsgPollDone);
  EXPECT_EQ(msgs.back().wParam, 0u);
  EXPECT_EQ(engine_->m_strLostSession.Get(), "#130");

  EXPECT_EQ(engine_->BeforeBackUp(), 0);
  EXPECT_EQ(window_.Count(kMsgDupLogout), 1u);
  EXPECT_FALSE(engine_->m_ServiceDb);
}

TEST_F(RunsPeerTest, UnreachableServerStatusChangesNothingButRefusesTheRun) {
  Fault f;
  f.kind = FaultKind::Code000;
  f.page = "JobListGetCheck.aspx";
  f.count = 2;
  server_.AddFault(f);
  server_.QueueCommand("user01", 0, 4);
  EXPECT_EQ(engine_->CheckWebBackUp(0), 1);
  EXPECT_EQ(engine_->m_strLastServerStatus.Get(), "#000");
  EXPECT_EQ(window_.Count(kMsgWebLogout), 0u);
  EXPECT_EQ(engine_->BeforeBackUp(), 0);
  EXPECT_EQ(window_.Count(kMsgDupLogout), 0u);
  EXPECT_FALSE(engine_->m_ServiceDb);
}

// ------------------------------------------------------------------ synchronisation pages

std::vector<std::string> Names(const backupserver::Row& row) {
  std::vector<std::string> out;
  for (const auto& c : row) out.push_back(c.name);
  return out;
}

TEST_F(RunsPeerTest, JobDetailsGoInChunksOfAHundredNewerThanTheServersMark) {
  for (int n : {100, 101}) {
    SCOPED_TRACE(n);
    const size_t before = Posts("BACKUP_JOB_DETAIL").size(), jobsBefore = Posts("BACKUP_JOB").size();
    Service().ExecuteSQL("delete from BACKUP_JOB; delete from BACKUP_JOB_DETAIL;");
    AddJob(1, 2, 0, "20260103000000000");
    for (int d = 1; d <= n; ++d) AddDetail(1, d, 2, "1800", 0, 0, plat::Format("20260103%09d", d));
    AddDetail(1, 500, 2, "1800", 0, /*del=*/1, "20260104000000000");  // deleted: never sent
    AddDetail(1, 501, 2, "1800", 0, 0, "20260101000000000");          // older than the mark
    backupserver::Row mark{{"LastDt", "20260102000000000", 0}};
    server_.AddRecordRow("user01", "BACKUP_JOB_DETAIL", mark);
    server_.AddRecordRow("user01", "BACKUP_JOB", mark);
    engine_->OpenRunDatabases();
    engine_->CheckJobTableSync();

    auto posts = Posts("BACKUP_JOB_DETAIL");
    posts.erase(posts.begin(), posts.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_EQ(posts.size(), n == 100 ? 1u : 2u);
    EXPECT_EQ(posts[0].rows.size(), 100u);
    if (n == 101) {
      EXPECT_EQ(posts[1].rows.size(), 1u);
    }
    // The fixture adds the user and the stored time around the columns as sent.
    auto names = Names(posts[0].rows[0]);
    EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end() - 1),
              (std::vector<std::string>{"Seq", "userId", "JobSeq", "Dir", "CompCode", "CompName", "UseYN", "SchTime",
                                        "SchType", "Master", "ForeverYN", "Del", "LastDt"}));
    EXPECT_EQ(posts[0].rows[0][1].value, "1");  // oldest first
    auto jobs = Posts("BACKUP_JOB");
    ASSERT_EQ(jobs.size(), jobsBefore + 1);
    jobs.erase(jobs.begin(), jobs.begin() + static_cast<std::ptrdiff_t>(jobsBefore));
    auto jobNames = Names(jobs[0].rows[0]);
    EXPECT_EQ(std::vector<std::string>(jobNames.begin() + 1, jobNames.end() - 1),
              (std::vector<std::string>{"Seq", "userId", "JobName", "Type", "Src_Ext", "Src_No_Ext", "UseYN", "Del",
                                        "LastDt"}));
  }
}

TEST_F(RunsPeerTest, DailyLogRowsPerRunAndJobAndABusyAnswerIsSentAgainNextTime) {
  AddRun(1, "20260105100000000", 0, -1, {{1, 11, 1}, {1, 12, -1}, {1, 13, 1}, {2, 21, 1}}, "20260105101000000");
  AddRun(2, "20260105110000000", 1, -1, {{1, 11, 1}}, "20260105111000000");
  server_.AddFault({FaultKind::Busy250, "SyncDataSetJ.aspx", -1, 2});  // the client's send and its retry

  engine_->CheckBackUpLogTableSync();
  auto errors = ErrorLog();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("[BACKUP_DAILY_LOG] SetSyncDailyLog  False Return:#250", 0), 0u) << errors[0];
  EXPECT_TRUE(Posts("BACKUP_DAILY_LOG").empty());

  engine_->CheckBackUpLogTableSync();
  auto posts = Posts("BACKUP_DAILY_LOG");
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].rows.size(), 3u);
  auto names = Names(posts[0].rows[0]);
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end() - 1),
            (std::vector<std::string>{"userId", "JobSeq", "Time", "Type", "Result", "Succcess", "Fail", "ZipSize",
                                      "LastDt", "StartSeq"}));
  auto value = [](const backupserver::Row& r, const std::string& name) {
    for (size_t i = 1; i < r.size(); ++i)
      if (r[i].name == name) return r[i].value;
    return std::string();
  };
  // Run 1, job 1: three details, one failed: the run's result stays.
  const auto& r1 = posts[0].rows[0];
  EXPECT_EQ(value(r1, "JobSeq"), "1");
  EXPECT_EQ(value(r1, "Succcess"), "2");
  EXPECT_EQ(value(r1, "Fail"), "1");
  EXPECT_EQ(value(r1, "Result"), "-1");
  EXPECT_EQ(value(r1, "ZipSize"), "300");
  EXPECT_EQ(value(r1, "StartSeq"), "1");
  EXPECT_EQ(value(r1, "Time"), "20260105100000000");
  // Run 1, job 2: nothing failed: 1 while the run is still open.
  EXPECT_EQ(value(posts[0].rows[1], "Result"), "1");
  EXPECT_EQ(value(posts[0].rows[2], "Type"), "1");

  // The server's mark is now newer than every row: nothing more goes.
  backupserver::Row mark{{"LastDt", "20260106000000000", 0}};
  server_.AddRecordRow("user01", "BACKUP_DAILY_LOG", mark);
  engine_->CheckBackUpLogTableSync();
  EXPECT_EQ(Posts("BACKUP_DAILY_LOG").size(), 1u);
}

}  // namespace
