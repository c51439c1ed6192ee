// The program Steward killed and failing peers, as processes on a machine of their own.
//
// AgentCrash: SIGKILL at random points of backup runs (packing, uploading, writing records,
// ending the run), a restart after each kill, and what must hold after each: every local
// database passes its integrity check, no finished run changes or goes, no archive is recorded
// as uploaded unless it lies whole in the container, no run is left running after the restart,
// and the next run completes.
//
// AgentFaults: runs while the fault proxy fails a share of the blob requests at random and the
// backup server answers errors: every archive ends uploaded or reported failed, none is recorded
// as uploaded wrongly, and every run ends within its bounded wait.
//
// Environment: VAULTORY_CRASH_KILLS (default 5), VAULTORY_CRASH_SEED, VAULTORY_FAULT_RUNS
// (default 3), VAULTORY_FAULT_SEED, VAULTORY_FAULT_STALL=1 (the backup server also stalls once:
// slow, the client's 60 s time-out). Each test prints its seed and its figures.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "platform/registry.h"
#include "testing/azurite/Azurite.h"
#include "testing/azurite/TestFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steward_rig::AgentRig;
using steward_rig::IntegrityOfAll;
using steward_rig::OpenRuns;
using steward_rig::WaitFor;

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

uint32_t EnvSeed(const char* name) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
  return std::random_device{}();
}

std::string Scalar(steward::LocalDb which, const std::string& sql, const SQLite::Params& p = {}) {
  SQLite::Database db = steward::OpenAgentDb(which);
  return db.QueryScalar(sql, p);
}

int64_t Int(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// The furthest step row of a run (1 started, 3 packed, 4 uploading, 5 uploaded, 6 and 8 ending).
int64_t StepReached(int64_t run) {
  return Int(Scalar(steward::LocalDb::Trans, "select ifnull(max(nType),0) from BACKUP_TRANSACTION_LOG where BackUpSeq=?",
                    {run}));
}

struct Detail {
  int64_t seq = 0, run = 0, result = 0, fileCount = -1, zipSize = -1;
  std::string dirPk, zipName;
  bool fileCountNull = true, zipSizeNull = true;
};

std::vector<Detail> Details(const std::string& where = "") {
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  auto t = db.Query("select Seq, StartSeq, ifnull(Result,-1), FileCount, ZipSize, ifnull(Dir_PK,''), "
                    "ifnull(ZipFileName,''), FileCount is null, ZipSize is null from BACKUP_START_LOG_DETAIL " +
                    where + " order by Seq");
  std::vector<Detail> out;
  if (t.GoFirst()) do {
      Detail d;
      d.seq = t.GetInt64(0);
      d.run = t.GetInt64(1);
      d.result = t.GetInt64(2);
      d.fileCount = t.GetInt64(3);
      d.zipSize = t.GetInt64(4);
      d.dirPk = t.Get(5);
      d.zipName = t.Get(6);
      d.fileCountNull = t.GetInt64(7) != 0;
      d.zipSizeNull = t.GetInt64(8) != 0;
      out.push_back(d);
    } while (t.GoNext());
  return out;
}

// Details recorded as uploaded whose archive is not whole in the container.
std::vector<std::string> WrongUploads(AgentRig& rig) {
  auto blobs = rig.ContainerBlobs();
  std::vector<std::string> wrong;
  for (const auto& d : Details("where Result = 1 and FileCount > 0")) {
    std::string name = d.dirPk + "/" + d.zipName;
    auto it = blobs.find(name);
    if (d.dirPk.empty() || d.zipName.empty() || d.zipSizeNull)
      wrong.push_back(fmt::format("detail {}: uploaded without its archive's record", d.seq));
    else if (it == blobs.end())
      wrong.push_back(fmt::format("detail {}: {} is not in the container", d.seq, name));
    else if (it->second != d.zipSize)
      wrong.push_back(fmt::format("detail {}: {} holds {} bytes, recorded {}", d.seq, name, it->second, d.zipSize));
  }
  return wrong;
}

// Finished runs and their results.
std::map<int64_t, int64_t> FinishedRuns() {
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  auto t = db.Query("select Seq, Result from BACKUP_START_LOG where Result <> -1");
  std::map<int64_t, int64_t> out;
  if (t.GoFirst()) do out[t.GetInt64(0)] = t.GetInt64(1);
    while (t.GoNext());
  return out;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The agent on a machine of its own with two folder jobs whose files change before every run,
// so that each run packs and uploads.
class AgentUnderStress : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<AgentRig>();
    ASSERT_TRUE(rig_->Install());
    plat::SetSetting(steward::kRetryPauseSetting, "1");
    for (int j = 0; j < 2; ++j) {
      fs::path folder = rig_->Root() / "data" / fmt::format("job{}", j);
      fs::create_directories(folder);
      int detail = rig_->AddFolderJob(fmt::format("job{}", j), folder);
      ASSERT_GT(detail, 0);
      details_.push_back({detail, 0});
      folders_.push_back(folder);
    }
    rig_->SaveLogin();
  }
  void TearDown() override { rig_.reset(); }

  // New content in both folders: one larger file and a few small ones per job.
  void ChangeData(std::mt19937& rng) {
    for (size_t j = 0; j < folders_.size(); ++j) {
      testing_support::WriteRandomFile(folders_[j] / "ledger.bin", (3 + rng() % 4) << 20, rng());
      for (int i = 0; i < 12; ++i)
        testing_support::WriteRandomFile(folders_[j] / fmt::format("doc{:02}.bin", i), 20000 + rng() % 60000, rng());
    }
  }

  // Starts the agent and waits for its login to end. Each start begins a new Backup.log: the
  // earlier ones are kept together in the machine root.
  ::testing::AssertionResult Start() {
    std::string earlier = rig_->BackupLog();
    if (!earlier.empty()) {
      std::ofstream(rig_->Root() / "backup-logs.txt", std::ios::app) << earlier;
      fs::remove(rig_->InstallDir() / "Backup.log");
    }
    if (!rig_->StartAgent({"VAULTORY_INHIBITOR=record"})) return ::testing::AssertionFailure() << "no start";
    if (!rig_->WaitLog("LoginOk End", 60s)) return ::testing::AssertionFailure() << "no login\n" << Logs();
    return ::testing::AssertionSuccess();
  }
  // The tail of every Backup.log so far (for failure messages).
  std::string Logs() {
    std::string all = testing_support::ReadFile(rig_->Root() / "backup-logs.txt") + rig_->BackupLog();
    return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
  }

  int64_t LastRun() { return Int(Scalar(steward::LocalDb::Service, "select ifnull(max(Seq),0) from BACKUP_START_LOG")); }

  // Sends a manual backup of both jobs as the console does; the new run's Seq, 0 when none began.
  // Waits until the agent shows neither a backup nor a restore (the end of a run goes on after
  // its result is recorded).
  bool WaitIdle() {
    CBridgeway bridge;
    return WaitFor(
        [&] {
          VoBackUp::MapInfo info;
          return bridge.GetProgressInfo(&info) == 1 && info.backupState == 0 && info.restoreState == 0;
        },
        120s);
  }

  int64_t StartBackup() {
    if (!WaitIdle()) return 0;
    int64_t before = LastRun();
    CBridgeway bridge;
    bridge.StartBackUp(details_, 2);
    int64_t run = 0;
    WaitFor([&] { return (run = LastRun()) > before; }, 30s);
    return run > before ? run : 0;
  }

  int64_t RunResult(int64_t run) {
    return Int(Scalar(steward::LocalDb::Service, "select Result from BACKUP_START_LOG where Seq=?", {run}));
  }

  // A run has ended when the agent is idle again and the run has its result or, failed, its end's
  // step row.
  bool WaitRunEnd(int64_t run, std::chrono::milliseconds timeout) {
    CBridgeway bridge;
    return WaitFor(
        [&] {
          VoBackUp::MapInfo info;
          if (bridge.GetProgressInfo(&info) != 1 || info.backupState != 0) return false;
          return RunResult(run) != -1 || StepReached(run) >= 8;
        },
        timeout);
  }

  int64_t LastRestore() {
    return Int(Scalar(steward::LocalDb::Service, "select ifnull(max(Seq),0) from RESTORE_START_LOG"));
  }
  int64_t RestoreResult(int64_t seq) {
    return Int(Scalar(steward::LocalDb::Service, "select Result from RESTORE_START_LOG where Seq=?", {seq}));
  }
  std::set<fs::path> RestoreFolders() {
    std::set<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(rig_->InstallDir() / "restore", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory() && it->path().filename() != "down") out.insert(it->path());
    return out;
  }
  // Archives of a restore recorded as downloaded.
  int64_t RestoreDetailsDone(int64_t seq) {
    return Int(Scalar(steward::LocalDb::Service, "select count(*) from RESTORE_START_LOG_DETAIL where StartSeq=?", {seq}));
  }
  // Restores the run details as the console asks; the new restore's Seq, 0 when none began.
  int64_t StartRestore(const std::vector<uint32_t>& seqs) {
    if (!WaitIdle()) return 0;
    int64_t before = LastRestore();
    CBridgeway bridge;
    bridge.StartRestore(seqs);
    int64_t seq = 0;
    WaitFor([&] { return (seq = LastRestore()) > before; }, 30s);
    return seq > before ? seq : 0;
  }
  // What the restore folder lacks of the job folders as they stand ("" when whole).
  std::string RestoreLacks(const fs::path& folder) {
    std::vector<fs::path> restored;
    for (auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) restored.push_back(e.path());
    std::string lacks;
    for (const auto& jobFolder : folders_)
      for (auto& e : fs::directory_iterator(jobFolder)) {
        std::string tail = "/" + jobFolder.filename().string() + "/" + e.path().filename().string();
        bool same = false;
        for (const auto& r : restored) {
          const std::string p = r.string();
          if (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0)
            same = same || testing_support::ReadFile(r) == testing_support::ReadFile(e.path());
        }
        if (!same) lacks += tail + " ";
      }
    return lacks;
  }

  std::unique_ptr<AgentRig> rig_;
  std::vector<VoBackUp::BackUpList> details_;
  std::vector<fs::path> folders_;
};


// Where a run stood when it was killed, from its step rows.
std::string Phase(int64_t run, int64_t result) {
  if (result != -1) return "after its result";
  switch (StepReached(run)) {
    case 0:
    case 1: return "packing";
    case 3: return "packed";
    case 4: return "uploading";
    case 5: return "recording uploads";
    default: return "ending the run";
  }
}

TEST_F(AgentUnderStress, KilledAtRandomPointsLosesNothing) {
  const int kills = EnvInt("VAULTORY_CRASH_KILLS", 5);
  const uint32_t seed = EnvSeed("VAULTORY_CRASH_SEED");
  std::printf("crash test: %d kills, seed %u (VAULTORY_CRASH_SEED=%u reproduces it)\n", kills, seed, seed);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);

  // A clean run first: it must complete, and its length bounds the kill points.
  ChangeData(rng);
  ASSERT_TRUE(Start());
  auto t0 = std::chrono::steady_clock::now();
  int64_t first = StartBackup();
  ASSERT_GT(first, 0) << Logs();
  ASSERT_TRUE(WaitRunEnd(first, 120s)) << Logs();
  ASSERT_EQ(RunResult(first), 1) << Logs();
  auto runLength = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::printf("clean run: %lld ms\n", static_cast<long long>(runLength.count()));

  std::map<std::string, int> phases;
  int corrupt = 0, lost = 0, halfWritten = 0, leftRunning = 0, wrongUploads = 0;
  for (int k = 0; k < kills; ++k) {
    auto finished = FinishedRuns();
    ChangeData(rng);
    if (!rig_->AgentRunning()) {
      ASSERT_TRUE(Start());
    }
    int64_t run = StartBackup();
    ASSERT_GT(run, 0) << "kill " << k << ": no run began\n" << Logs();
    // A phase to aim at (packing, uploading, recording the uploads, ending the run), then a
    // random moment after its first step row.
    const int aim = static_cast<int>(rng() % 4);
    static constexpr int kAimStep[] = {0, 4, 5, 6};
    auto t1 = std::chrono::steady_clock::now();
    WaitFor([&] { return StepReached(run) >= kAimStep[aim] || RunResult(run) != -1; }, 60s);
    auto delay = std::chrono::milliseconds(rng() % (aim == 0 ? runLength.count() / 2 + 1 : 200));
    std::this_thread::sleep_for(delay);
    delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1);
    rig_->KillAgent();
    std::string phase = Phase(run, RunResult(run));
    ++phases[phase];
    std::printf("kill %d: run %lld, %lld ms in, %s\n", k + 1, static_cast<long long>(run),
                static_cast<long long>(delay.count()), phase.c_str());

    std::string integrity = IntegrityOfAll(rig_->InstallDir());
    if (integrity != "ok") ++corrupt;
    EXPECT_EQ(integrity, "ok") << "kill " << k;
    auto now = FinishedRuns();
    for (const auto& [seq, result] : finished) {
      auto it = now.find(seq);
      if (it == now.end() || it->second != result) {
        ++lost;
        ADD_FAILURE() << "kill " << k << ": finished run " << seq << " changed or went";
      }
    }
    for (const auto& d : Details("where Result = 1"))
      if (d.fileCountNull || d.zipSizeNull) {
        ++halfWritten;
        ADD_FAILURE() << "kill " << k << ": detail " << d.seq << " recorded as done without its counts";
      }
    for (const auto& w : WrongUploads(*rig_)) {
      ++wrongUploads;
      ADD_FAILURE() << "kill " << k << ": " << w;
    }

    // The restart closes the run the kill left open.
    ASSERT_TRUE(Start());
    int open = OpenRuns();
    leftRunning += open;
    EXPECT_EQ(open, 0) << "kill " << k << ": a run is left running after the restart\n" << Logs();
  }

  // The next run completes and every archive of it is in the container.
  ChangeData(rng);
  int64_t last = StartBackup();
  ASSERT_GT(last, 0) << Logs();
  ASSERT_TRUE(WaitRunEnd(last, 120s)) << Logs();
  EXPECT_EQ(RunResult(last), 1) << Logs();
  for (const auto& d : Details(fmt::format("where StartSeq = {}", last)))
    EXPECT_EQ(d.result, 1) << "detail " << d.seq << " of the last run";
  EXPECT_TRUE(WrongUploads(*rig_).empty());
  EXPECT_EQ(IntegrityOfAll(rig_->InstallDir()), "ok");

  // Restores of the last run, killed at random points: none is recorded restored unless whole.
  std::vector<uint32_t> lastDetails;
  for (const auto& d : Details(fmt::format("where StartSeq = {}", last))) lastDetails.push_back(static_cast<uint32_t>(d.seq));
  auto folders = RestoreFolders();
  t0 = std::chrono::steady_clock::now();
  int64_t restore = StartRestore(lastDetails);
  ASSERT_GT(restore, 0) << Logs();
  ASSERT_TRUE(WaitFor([&] { return RestoreResult(restore) != -1; }, 120s)) << Logs();
  auto restoreLength = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_EQ(RestoreResult(restore), 1) << Logs();
  {
    std::set<fs::path> added;
    for (const auto& f : RestoreFolders())
      if (!folders.count(f)) added.insert(f);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(RestoreLacks(*added.begin()), "");
  }
  std::printf("clean restore: %lld ms\n", static_cast<long long>(restoreLength.count()));
  const int restoreKills = std::max(1, kills / 2);
  int restoredIncomplete = 0, restoresLeftRunning = 0, restoredWhole = 0, partialsLeft = 0;
  for (int k = 0; k < restoreKills; ++k) {
    folders = RestoreFolders();
    restore = StartRestore(lastDetails);
    ASSERT_GT(restore, 0) << "restore kill " << k << ": no restore began\n" << Logs();
    // A moment to aim at: anywhere up to half as long again as a whole restore, after its first
    // archive is downloaded, or after the last one is (unpacking, writing files, recording the end).
    const int aim = static_cast<int>(rng() % 3);
    auto t1 = std::chrono::steady_clock::now();
    if (aim == 1) WaitFor([&] { return RestoreDetailsDone(restore) >= 1 || RestoreResult(restore) != -1; }, 60s);
    if (aim == 2) {
      WaitFor([&] { return RestoreDetailsDone(restore) >= static_cast<int64_t>(lastDetails.size()) ||
                           RestoreResult(restore) != -1; },
              60s);
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(rng() % (aim == 0 ? restoreLength.count() * 3 / 2 + 1 : restoreLength.count() / 2 + 1)));
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1);
    rig_->KillAgent();
    int64_t result = RestoreResult(restore);
    static constexpr const char* kAimName[] = {"anywhere", "after the first download", "after the downloads"};
    std::printf("restore kill %d (%s): restore %lld, %lld ms in, %s\n", k + 1, kAimName[aim],
                static_cast<long long>(restore), static_cast<long long>(delay.count()),
                result == 1 ? "recorded restored" : "not ended");
    std::string integrity = IntegrityOfAll(rig_->InstallDir());
    if (integrity != "ok") ++corrupt;
    EXPECT_EQ(integrity, "ok") << "restore kill " << k;
    if (result == 1) {
      ++restoredWhole;
      std::set<fs::path> added;
      for (const auto& f : RestoreFolders())
        if (!folders.count(f)) added.insert(f);
      std::string lacks = added.size() == 1 ? RestoreLacks(*added.begin()) : "no single new restore folder";
      if (!lacks.empty()) ++restoredIncomplete;
      EXPECT_EQ(lacks, "") << "restore kill " << k << ": recorded restored but incomplete";
    }
    const bool partial = result != 1 && RestoreFolders() != folders;
    ASSERT_TRUE(Start());
    int64_t open = Int(Scalar(steward::LocalDb::Service, "select count(*) from RESTORE_START_LOG where Result=-1"));
    restoresLeftRunning += static_cast<int>(open);
    EXPECT_EQ(open, 0) << "restore kill " << k << ": a restore is left running after the restart";
    // What the killed restore left (its partial folder, its downloads) is gone after the restart.
    partialsLeft += partial ? 1 : 0;
    if (result != 1) {
      EXPECT_EQ(RestoreFolders(), folders) << "restore kill " << k << ": its partial folder stays";
    }
    EXPECT_FALSE(fs::exists(rig_->InstallDir() / "restore" / "down")) << "restore kill " << k << ": downloads stay";
  }
  rig_->StopAgent();
  const std::string allLogs = testing_support::ReadFile(rig_->Root() / "backup-logs.txt") + rig_->BackupLog();
  std::printf("runs closed as cancelled by the restart %d\n", CountOf(allLogs, "CloseLeftOpenRuns: run"));
  std::printf("restore figures: kills %d, recorded restored before the kill %d, of them incomplete %d, "
              "restores left running %d, partial folders removed at the restart %d\n",
              restoreKills, restoredWhole, restoredIncomplete, restoresLeftRunning, partialsLeft);

  std::printf("crash figures: seed %u, kills %d (", seed, kills);
  for (const auto& [phase, n] : phases) std::printf("%s %d; ", phase.c_str(), n);
  std::printf("), corrupt databases %d, lost or changed runs %d, half-written records %d, runs left running %d, "
              "uploads recorded but not whole in the container %d\n",
              corrupt, lost, halfWritten, leftRunning, wrongUploads);
}

TEST_F(AgentUnderStress, FailingPeersNeverGiveAWrongSuccess) {
  const int runs = EnvInt("VAULTORY_FAULT_RUNS", 3);
  const uint32_t seed = EnvSeed("VAULTORY_FAULT_SEED");
  const bool stall = EnvInt("VAULTORY_FAULT_STALL", 0) != 0;
  std::printf("fault test: %d runs, seed %u (VAULTORY_FAULT_SEED=%u reproduces it)%s\n", runs, seed, seed,
              stall ? ", one stall of the backup server" : "");
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);

  // Every blob request goes through the proxy, which fails 30 % of them.
  testing_support::FaultProxy proxy(rig_->Azurite()->Port());
  proxy.Seed(seed);
  plat::SetSetting(kCloudEndpointSetting, proxy.Endpoint(rig_->Azurite()->Account()));
  ASSERT_TRUE(Start());
  testing_support::FaultRule rule;
  rule.action = testing_support::FaultAction::Fail;
  rule.status = 500;
  rule.times = -1;
  rule.chance = 0.3;
  proxy.AddRule(rule);

  int begun = 0, refused = 0, succeeded = 0, failedRuns = 0, failedUploads = 0, uploaded = 0, wrong = 0;
  for (int r = 0; r < runs; ++r) {
    ChangeData(rng);
    // The backup server answers errors to a few requests of the run (and stalls once when asked).
    rig_->Server().AddFault({backupserver::FaultKind::Http500, "", -1, 2});
    rig_->Server().AddFault({backupserver::FaultKind::Drop, "", -1, 1});
    if (stall && r == 0) rig_->Server().AddFault({backupserver::FaultKind::Stall, "", -1, 1});
    int64_t run = StartBackup();
    if (run == 0) {
      // The start itself met a failing server: nothing was recorded, nothing is reported done.
      ++refused;
      rig_->Server().ClearFaults();
      continue;
    }
    ++begun;
    // Bounded: the retry pass (1 s here) and the clients' own time-outs.
    ASSERT_TRUE(WaitRunEnd(run, stall ? 300s : 150s)) << "run " << run << " hangs\n" << Logs();
    rig_->Server().ClearFaults();
    int64_t result = RunResult(run);
    int runFailed = 0;
    for (const auto& d : Details(fmt::format("where StartSeq = {}", run))) {
      if (d.fileCount == 0) continue;
      if (d.result == 1) ++uploaded;
      else ++runFailed;
    }
    failedUploads += runFailed;
    if (result == 1) ++succeeded;
    else ++failedRuns;
    if (result == 1 && runFailed > 0) {
      ++wrong;
      ADD_FAILURE() << "run " << run << " reported done with " << runFailed << " archives not uploaded";
    }
    for (const auto& w : WrongUploads(*rig_)) {
      ++wrong;
      ADD_FAILURE() << "run " << run << ": " << w;
    }
    ASSERT_TRUE(rig_->AgentRunning()) << Logs();
  }
  // Requests the clients sent again after a failure (the same method and target seen twice).
  std::map<std::string, int> seen;
  for (const auto& q : proxy.Requests()) ++seen[q];
  int repeated = 0;
  for (const auto& [q, n] : seen) repeated += n - 1;
  const std::string log = testing_support::ReadFile(rig_->Root() / "backup-logs.txt") + rig_->BackupLog();
  const int retryPasses = CountOf(log, "RetrySendFile") - CountOf(log, "RetrySendFile ");

  // With the peers well again the next run completes.
  proxy.ClearRules();
  ChangeData(rng);
  int64_t last = StartBackup();
  ASSERT_GT(last, 0) << Logs();
  ASSERT_TRUE(WaitRunEnd(last, 120s)) << Logs();
  EXPECT_EQ(RunResult(last), 1) << Logs();
  EXPECT_TRUE(WrongUploads(*rig_).empty());
  EXPECT_GT(proxy.Faults(), 0);
  rig_->StopAgent();

  std::printf("fault figures: seed %u, runs begun %d (refused at the start %d), runs done %d, runs reported failed %d, "
              "archives uploaded %d, archives failed and reported %d, blob requests failed by the proxy %d, "
              "requests repeated %d, upload retry passes %d, wrong successes %d\n",
              seed, begun, refused, succeeded, failedRuns, uploaded, failedUploads, proxy.Faults(), repeated,
              retryPasses, wrong);
}

}  // namespace
