// The engine's workers and queues under load, with throwing steps and stops during work.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>

#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/tests/agent_env.h"
#include "platform/clock.h"

using namespace steward;
using namespace std::chrono_literals;

namespace {

// A gate a step waits at until the test opens it.
class Gate {
 public:
  ~Gate() { Open(); }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, entered_ = false;
};

// Sleeps for real, 1 ms per requested slice, and counts what was asked. `onSleep`, when set
// before the workers start, runs at each sleep on the sleeping thread.
class CountingSleeper final : public plat::Sleeper {
 public:
  void SleepMs(uint64_t ms) override {
    asked += ms;
    if (onSleep) onSleep();
    std::this_thread::sleep_for(1ms);
  }
  std::atomic<uint64_t> asked{0};
  std::function<void()> onSleep;
};

template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    ReleaseProgressBlockForTest();  // a block of an earlier test's machine root
    SessionOptions o;
    o.runStartupSequence = false;
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    session_ = std::make_unique<AgentSession>(o);
  }
  BackupQueueItem Item(int detail) {
    BackupQueueItem i;
    i.JobSeq = 1;
    i.JobDetailSeq = detail;
    return i;
  }

  agenttest::AgentRoot root_;
  plat::FakeClock clock_;
  CountingSleeper sleeper_;
  std::unique_ptr<AgentSession> session_;
  RecordingPoster window_;
};

TEST_F(EngineTest, ManySmallItemsPassFromTheZipQueueToTheUploadStepExactlyOnce) {
  std::mutex mu;
  std::multiset<int> uploaded;
  EngineSteps steps;
  steps.zipDir = [](BackupEngine& e, BackupQueueItem& item) {
    item.FileCount = 1;
    e.PushUpload(item);
  };
  steps.upLoadFtpFile = [&](BackupEngine&, const BackupQueueItem& item) {
    std::lock_guard<std::mutex> lock(mu);
    uploaded.insert(item.JobDetailSeq);
  };
  BackupEngine engine(session_.get(), &window_, steps);
  engine.m_nZipThreadCount = 3;
  engine.StartZipThreads();
  engine.StartUploadThread();
  EXPECT_EQ(engine.LiveWorkers(), 4u);
  constexpr int kItems = 3000;
  std::deque<BackupQueueItem> run;
  for (int i = 1; i <= kItems / 2; ++i) run.push_back(Item(i));
  engine.PushZip(run);
  EXPECT_TRUE(run.empty());
  for (int i = kItems / 2 + 1; i <= kItems; ++i) engine.PushZip(Item(i));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return uploaded.size() == kItems;
  }));
  engine.StopThreads();
  EXPECT_EQ(engine.LiveWorkers(), 0u);
  EXPECT_EQ(engine.ZipQueSize(), 0u);
  EXPECT_EQ(engine.UploadQueSize(), 0u);
  std::lock_guard<std::mutex> lock(mu);
  for (int i = 1; i <= kItems; ++i) ASSERT_EQ(uploaded.count(i), 1u) << i;
}

// A step that throws is caught, recorded and reported; the worker goes on with the next item.
TEST_F(EngineTest, AThrowingStepIsRecordedAndTheWorkerGoesOn) {
  std::mutex mu;
  std::vector<BackupQueueItem> failedArchives;
  std::vector<int> uploaded, failedUploads;
  EngineSteps steps;
  steps.zipDir = [](BackupEngine& e, BackupQueueItem& item) {
    if (item.JobDetailSeq % 3 == 0) throw std::runtime_error("disk gone");
    if (item.JobDetailSeq == 7) throw 42;  // not even an exception object
    item.FileCount = 1;
    e.PushUpload(item);
  };
  steps.zipFailed = [&](BackupEngine& e, BackupQueueItem& item, const std::string&) {
    std::lock_guard<std::mutex> lock(mu);
    failedArchives.push_back(item);
    e.PushUpload(item);  // passed on as a failed archive
  };
  steps.upLoadFtpFile = [&](BackupEngine&, const BackupQueueItem& item) {
    if (item.JobDetailSeq == 5) throw std::logic_error("cloud refused");
    std::lock_guard<std::mutex> lock(mu);
    uploaded.push_back(item.JobDetailSeq);
  };
  steps.uploadFailed = [&](BackupEngine&, const BackupQueueItem& item, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    failedUploads.push_back(item.JobDetailSeq);
    EXPECT_EQ(what, "cloud refused");
  };
  BackupEngine engine(session_.get(), &window_, steps);
  engine.StartZipThreads();
  engine.StartUploadThread();
  for (int i = 1; i <= 10; ++i) engine.PushZip(Item(i));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return uploaded.size() + failedUploads.size() == 10;
  }));
  engine.StopThreads();
  EXPECT_EQ(engine.WorkerFailures(), 5);  // 3, 6, 9, 7 and the upload of 5
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(failedArchives.size(), 4u);
  for (const auto& item : failedArchives) EXPECT_EQ(item.FileCount, -1);
  EXPECT_EQ(failedUploads, std::vector<int>{5});
  // Reported: the file log and the server's event table.
  auto db = root_.Open(LocalDb::Service);
  EXPECT_EQ(db.QueryScalar("select count(*) from BACKUP_LOG where Log like 'ZipDir failed%' and Error=1"), "4");
  EXPECT_EQ(db.QueryScalar("select count(*) from BACKUP_LOG where Log like '%cloud refused%'"), "1");
  EXPECT_NE(root_.FileLog().find("JobDetailSeq 6: disk gone"), std::string::npos);
}

// A stop waits for the worker that is packing; the next run's workers are new threads, and the
// old one never takes an item of the new run.
TEST_F(EngineTest, AWorkerStillPackingIsJoinedAndNeverRevivedByTheNextRun) {
  Gate gate;
  std::mutex mu;
  // Thread ids are reused once a thread is joined: tag each worker thread instead.
  static std::atomic<int> nextTag{1};
  std::map<int, int> packedBy;
  EngineSteps steps;
  steps.zipDir = [&](BackupEngine&, BackupQueueItem& item) {
    thread_local int tag = nextTag++;
    if (item.JobDetailSeq == 1) gate.Wait();
    std::lock_guard<std::mutex> lock(mu);
    packedBy[item.JobDetailSeq] = tag;
  };
  BackupEngine engine(session_.get(), &window_, steps);
  engine.StartZipThreads();
  engine.PushZip(Item(1));
  gate.WaitEntered();

  // The next run starts while the old worker is still inside its step.
  auto next = std::async(std::launch::async, [&] {
    engine.StopThreads();
    engine.StartZipThreads();
    for (int i = 2; i <= 20; ++i) engine.PushZip(Item(i));
  });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);  // held until the old worker ends
  gate.Open();
  next.get();
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return packedBy.size() == 20;
  }));
  engine.StopThreads();
  std::lock_guard<std::mutex> lock(mu);
  for (int i = 2; i <= 20; ++i) EXPECT_NE(packedBy[i], packedBy[1]) << i;
}

// The end-of-run check runs on the upload worker: it stops the workers from there, waits the
// retry delay and starts the retry pass; the next run and the destructor join all of it.
TEST_F(EngineTest, StopFromTheUploadWorkerThenRetryPassThenNextRun) {
  std::atomic<int> retried{0};
  std::atomic<bool> waited{false};
  EngineSteps steps;
  steps.zipDir = [](BackupEngine& e, BackupQueueItem& item) { e.PushUpload(item); };
  steps.upLoadFtpFile = [&](BackupEngine& e, const BackupQueueItem& item) {
    if (item.JobDetailSeq != 3) return;
    e.m_FailedUploads.push_back(item);
    e.StopThreads();  // from this very thread
    waited = e.SleepUnlessStopping(90000);
    for (const auto& f : e.m_FailedUploads) e.PushUpload(f);
    e.StartRetryThread([&](BackupEngine& en) {
      while (auto it = en.PopUpload()) ++retried;
    });
  };
  BackupEngine engine(session_.get(), &window_, steps);
  engine.StartZipThreads();
  engine.StartUploadThread();
  for (int i = 1; i <= 3; ++i) engine.PushZip(Item(i));
  ASSERT_TRUE(WaitFor([&] { return retried.load() == 1; }));
  EXPECT_TRUE(waited.load());
  EXPECT_GE(sleeper_.asked.load(), 90000u);
  ASSERT_TRUE(WaitFor([&] { return engine.LiveWorkers() == 0; }));
  engine.StartZipThreads();  // joins what the last run left
  engine.StartUploadThread();
  EXPECT_EQ(engine.LiveWorkers(), 2u);
}

// A cancel on the UI thread while the upload worker stops the others from its own thread still
// waits for that worker: nothing of the run is left running when the cancel returns.
TEST_F(EngineTest, AStopElsewhereWaitsForTheWorkerThatStoppedTheOthers) {
  Gate inside, release;
  EngineSteps steps;
  steps.upLoadFtpFile = [&](BackupEngine& e, const BackupQueueItem&) {
    e.StopThreads();
    inside.Wait();  // tells the test it is past its own stop
    release.Wait();
  };
  BackupEngine engine(session_.get(), &window_, steps);
  engine.StartZipThreads();
  engine.StartUploadThread();
  engine.PushUpload(Item(1));
  inside.WaitEntered();
  inside.Open();
  auto cancel = std::async(std::launch::async, [&] { engine.StopThreads(); });
  EXPECT_EQ(cancel.wait_for(100ms), std::future_status::timeout);
  release.Open();
  ASSERT_EQ(cancel.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(engine.LiveWorkers(), 0u);
}

// A cancel that reaches the upload worker just as it starts the retry pass stops that pass too,
// instead of waiting for a retry thread that nobody asked to stop.
TEST_F(EngineTest, ARetryPassStartedByAWorkerBeingCancelledIsCancelledToo) {
  Gate inside;
  std::atomic<bool> retryStopped{false}, giveUp{false};
  EngineSteps steps;
  steps.upLoadFtpFile = [&](BackupEngine& e, const BackupQueueItem&) {
    e.StopThreads();
    inside.Wait();
    while (e.SleepUnlessStopping(1)) {
    }  // the cancel has reached this worker
    e.StartRetryThread([&](BackupEngine& en) {
      while (en.SleepUnlessStopping(200) && !giveUp.load()) {
      }
      retryStopped = !giveUp.load();
    });
  };
  BackupEngine engine(session_.get(), &window_, steps);
  engine.StartUploadThread();
  engine.PushUpload(Item(1));
  inside.WaitEntered();
  auto cancel = std::async(std::launch::async, [&] { engine.StopThreads(); });
  inside.Open();
  bool ended = cancel.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the cancel waits for a retry pass that was never asked to stop";
  giveUp = true;
  cancel.wait();
  EXPECT_TRUE(retryStopped.load());
  EXPECT_EQ(engine.LiveWorkers(), 0u);
}

// A cancel during the retry delay ends the wait at once.
TEST_F(EngineTest, StopDuringTheRetryDelayEndsTheWait) {
  std::atomic<bool> inWait{false}, result{true};
  EngineSteps steps;
  steps.upLoadFtpFile = [&](BackupEngine& e, const BackupQueueItem&) {
    inWait = true;
    result = e.SleepUnlessStopping(90000);
  };
  BackupEngine engine(session_.get(), &window_, steps);
  engine.StartUploadThread();
  engine.PushUpload(Item(1));
  ASSERT_TRUE(WaitFor([&] { return inWait.load(); }));
  std::this_thread::sleep_for(20ms);
  engine.StopThreads();
  EXPECT_FALSE(result.load());
  EXPECT_LT(sleeper_.asked.load(), 90000u);
  EXPECT_EQ(engine.LiveWorkers(), 0u);
}

// A stop of the workers during the retry pass (the agent ends or updates) ends the pass after the
// item in hand: the items not yet tried stay queued and no end of run is recorded.
TEST_F(EngineTest, AStopDuringTheRetryPassEndsItAfterTheItemInHand) {
  plat::SetSetting(kCloudEndpointSetting, "http://127.0.0.1:1");  // each upload fails at once
  BackupEngine engine(session_.get(), &window_, EngineSteps{});
  engine.Dir_PK.Set("20261217000000001");
  for (int i = 1; i <= 5; ++i) engine.PushUpload(Item(i));
  std::atomic<bool> tried{false};
  sleeper_.onSleep = [&] {  // the pause after the first item, on the retry thread
    tried = true;
    while (!engine.StopRequested()) std::this_thread::sleep_for(1ms);
  };
  std::atomic<bool> ended{false};
  RunHooks hooks;
  hooks.checkJobTableSync = [&](BackupEngine&) { ended = true; };
  engine.StartRetryThread([hooks](BackupEngine& e) { RetryWorker(e, hooks); });
  ASSERT_TRUE(WaitFor([&] { return tried.load(); }));
  engine.StopThreads();
  EXPECT_EQ(engine.LiveWorkers(), 0u);
  EXPECT_EQ(engine.UploadQueSize(), 4u) << "the pass went on after the stop";
  EXPECT_FALSE(ended.load());
  EXPECT_NE(root_.FileLog().find("RetryWorker stopped"), std::string::npos);
}

TEST_F(EngineTest, DestroyingTheEngineJoinsIdleAndBusyWorkers) {
  Gate gate;
  EngineSteps steps;
  steps.zipDir = [&](BackupEngine&, BackupQueueItem&) { gate.Wait(); };
  auto engine = std::make_unique<BackupEngine>(session_.get(), &window_, steps);
  engine->StartZipThreads();
  engine->StartUploadThread();
  engine->PushZip(Item(1));
  gate.WaitEntered();
  auto done = std::async(std::launch::async, [&] { engine.reset(); });
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  gate.Open();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(EngineTest, ProgressGoesToTheSlotOfTheWorkersPosition) {
  Gate gate;
  std::atomic<int> entered{0};
  EngineSteps steps;
  steps.zipDir = [&](BackupEngine& e, BackupQueueItem& item) {
    if (item.JobDetailSeq == 2) {
      auto job = e.FindWorkerJob(std::this_thread::get_id());
      EXPECT_TRUE(job.has_value());
      if (job) EXPECT_EQ(job->JobDetailSeq, 2);
      VoBackUp::ProgressSlot slot{1, item.JobSeq, item.JobDetailSeq, 0, 37.5};
      e.PublishThreadProgress(slot, std::this_thread::get_id());
    }
    ++entered;  // counted once its progress is in the block, which the test reads next
    gate.Wait();
  };
  BackupEngine engine(session_.get(), &window_, steps);
  struct OpenOnExit {
    Gate& g;
    ~OpenOnExit() { g.Open(); }
  } openOnExit{gate};
  engine.m_nZipThreadCount = 2;
  engine.StartZipThreads();
  engine.PushZip(Item(1));
  engine.PushZip(Item(2));
  ASSERT_TRUE(WaitFor([&] { return entered.load() == 2; }));
  VoBackUp::MapInfo info;
  ASSERT_EQ(ReadProgressBlock(kProgressBlockName, info), 1);
  int slot = info.slots[0].JobDetailSeq == 2 ? 0 : 1;
  EXPECT_EQ(info.slots[slot].state, 1);
  EXPECT_EQ(info.slots[slot].percent, 37.5);
  // A thread that is not an archive worker lands in slot 0.
  VoBackUp::ProgressSlot other{1, 8, 9, 0, 5.0};
  engine.PublishThreadProgress(other, std::this_thread::get_id());
  ASSERT_EQ(ReadProgressBlock(kProgressBlockName, info), 1);
  EXPECT_EQ(info.slots[0].JobDetailSeq, 9);
  gate.Open();
  engine.StopThreads();
  // Each worker clears its slot after its archive.
  ASSERT_EQ(ReadProgressBlock(kProgressBlockName, info), 1);
  EXPECT_EQ(info.slots[0].state, 0);
  EXPECT_EQ(info.slots[1].state, 0);
}

TEST_F(EngineTest, GetNextSeqReadsTheFixedTablesOnly) {
  BackupEngine engine(session_.get(), &window_);
  EXPECT_EQ(engine.GetNextSeq("BACKUP_START_LOG"), 1);
  root_.Open(LocalDb::Service).Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (56,'t',0,1)");
  EXPECT_EQ(engine.GetNextSeq("BACKUP_START_LOG"), 57);
  EXPECT_THROW(engine.GetNextSeq("BACKUP_START_LOG; drop table BACKUP_JOB"), std::invalid_argument);
  EXPECT_THROW(engine.GetNextSeq("sqlite_master"), std::invalid_argument);
}

// Resolves no backup server: the session answers from its own clock at once.
class NoServer final : public relaycall::Resolver {
 public:
  std::optional<relaycall::Endpoint> Resolve(const std::string&, uint16_t) override { return std::nullopt; }
};

// The question of message 8040 (a schedule still due today?) shares the schedule's caches with
// the tick: it is answered on the control worker, as a message, while ticks come and go.
TEST_F(EngineTest, ScheduleTodayIsAskedOnTheControlWorkerBesideTicks) {
  {
    SQLite::Database db = root_.Open(LocalDb::Service);
    db.Exec("insert into BACKUP_JOB (Seq,JobName,Type,Src_Ext,UseYN,Del) values (1,'job',2,'*.*',1,0)");
    db.Exec("insert into BACKUP_JOB_DETAIL (JobSeq,Seq,Dir,UseYN,SchTime,SchType,Master,ForeverYN,Del) values "
            "(1,1,'C:\\data\\',1,'2330',2,0,0,0)");
  }
  SessionOptions o;
  o.runStartupSequence = false;
  o.clock = &clock_;
  o.sleeper = &sleeper_;
  o.client.resolver = std::make_shared<NoServer>();
  AgentSession session(o);
  session.SetUserId("User01");
  BackupEngine engine(&session, &window_);
  constexpr int kAsks = 20;
  std::thread ticks([&] {
    for (int i = 0; i < kAsks; ++i) {
      engine.OnTick();
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < kAsks; ++i) engine.AskScheduleToday();
  ticks.join();
  engine.WaitControlIdle();
  ASSERT_EQ(window_.Count(kMsgScheduleTodayDone), static_cast<size_t>(kAsks));
  for (const auto& m : window_.Messages()) {
    if (m.message == kMsgScheduleTodayDone) {
      EXPECT_EQ(m.wParam, 1u) << "the daily schedule at 23:30 is still due";
    }
  }
}

}  // namespace
