// The engine's workers and queues under load, with throwing steps and stops during work.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "testing/sandbox/Sandbox.h"

using namespace steward;

namespace {

SessionOptions Offline() {
  SessionOptions o;
  o.runStartupSequence = false;
  return o;
}

TEST(EngineWorkers, ManySmallItemsPassFromTheZipQueueToTheUploadStepExactlyOnce) {
  testing_support::ScopedMachineRoot root;
  AgentSession session(Offline());
  RecordingPoster window;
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
  BackupEngine engine(&session, &window, steps);
  engine.StartZipThreads();
  engine.StartUploadThread();
  constexpr int kItems = 2000;
  for (int i = 1; i <= kItems; ++i) {
    BackupQueueItem item;
    item.JobDetailSeq = i;
    engine.PushZip(item);
  }
  for (int spins = 0; spins < 20000; ++spins) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (uploaded.size() == kItems) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  engine.StopThreads();
  EXPECT_EQ(engine.LiveWorkers(), 0u);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(uploaded.size(), static_cast<size_t>(kItems));
  for (int i = 1; i <= kItems; ++i) EXPECT_EQ(uploaded.count(i), 1u) << i;
}

}  // namespace
