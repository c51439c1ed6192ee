// Two PCs of one account: the installed agent on two machine roots as processes, beside one
// fixture backup server and one Azurite, each PC's cloud calls through one fault proxy. The user
// saves jobs and runs backups on either PC while the server's clock moves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "platform/registry.h"
#include "testing/azurite/Azurite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steward_rig::AgentRig;
using steward_rig::WaitFor;

std::string Scalar(const std::string& sql) {
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  return db.QueryScalar(sql);
}

// A job as the user last saved it, and the PC it was made on (where it is in use).
struct SavedJob {
  std::string name;
  int pc = 0;
  bool deleted = false;
};

class TwoPcs : public ::testing::Test {
 protected:
  void SetUp() override {
    pcs_[0] = std::make_unique<AgentRig>();
    steward_rig::RigOptions second;
    second.peersOf = pcs_[0].get();
    pcs_[1] = std::make_unique<AgentRig>(second);
    proxy_.emplace(pcs_[0]->Azurite()->Port());
    for (auto& pc : pcs_) {
      pc->Use();
      ASSERT_TRUE(pc->Install());
      pc->SaveLogin();
      plat::SetSetting(kCloudEndpointSetting, proxy_->Endpoint(pcs_[0]->Azurite()->Account()));
    }
  }
  void TearDown() override {
    for (int i = 1; i >= 0; --i) {
      if (!pcs_[i]) continue;
      if (HasFailure()) std::cerr << "---- Backup.log of PC " << "AB"[i] << "\n" << logs_[i] << Log(i) << "\n";
      pcs_[i]->Use();
      pcs_[i]->StopAgent();
    }
    proxy_.reset();
    pcs_[1].reset();
    pcs_[0].reset();
  }
  std::string Log(int pc) const { return pcs_[pc]->BackupLog(); }
  // The agent of one PC started and logged in (its snapshot check done); the log of its last
  // start is kept for a failure's report.
  void Start(int pc) {
    AgentRig& rig = *pcs_[pc];
    rig.Use();
    logs_[pc] += Log(pc);
    fs::remove(rig.InstallDir() / "Backup.log");
    ASSERT_TRUE(rig.StartAgent({"VAULTORY_CLOCK=manual"}));
    ASSERT_TRUE(rig.WaitLog("LoginOk End", 60s)) << Log(pc);
  }
  void Stop(int pc) {
    pcs_[pc]->Use();
    pcs_[pc]->StopAgent();
  }
  // A folder job saved on the PC (its agent running).
  void Add(int pc, const std::string& name) {
    const fs::path folder = pcs_[pc]->Root() / "data" / name;
    fs::create_directories(folder);
    std::ofstream(folder / "a.txt") << name;
    const int detail = pcs_[pc]->AddFolderJob(name, folder);
    ASSERT_GT(detail, 0);
    const int seq = std::stoi(Scalar("select JobSeq from BACKUP_JOB_DETAIL where Seq=" + std::to_string(detail)));
    ASSERT_EQ(given_[pc].count(seq), 0u) << "job Seq " << seq << " given twice on PC " << "AB"[pc];
    given_[pc].insert(seq);
    saved_[seq] = {name, pc, false};
  }
  // The console's save of the job list with one job renamed, or left out (deleted).
  void Save(int pc, int seq, const std::string& newName) {
    VaultorySync::CVaultorySync sync;
    sync.LoadJobInfoFromDB();
    std::vector<VaultorySync::Job> jobs;
    VaultorySync::CVaultorySync::DetailMap details;
    sync.LoadJobAndJobDetail(jobs, details);
    std::vector<VaultorySync::Job> keep;
    for (auto& j : jobs) {
      if (j.Seq == seq && newName.empty()) continue;
      if (j.Seq == seq) j.JobName = newName;
      keep.push_back(j);
    }
    ASSERT_TRUE(sync.SaveJobAndJobDetail(keep, details));
    if (newName.empty()) saved_[seq].deleted = true;
    else saved_[seq].name = newName;
  }
  // A manual backup of one of the PC's jobs, to the end of its snapshot upload.
  void Run(int pc, int seq, bool uploadCut) {
    const int detail = std::stoi(Scalar("select min(Seq) from BACKUP_JOB_DETAIL where Del=0 and JobSeq=" + std::to_string(seq)));
    const size_t before = Log(pc).size();
    const int faults = proxy_->Faults();
    CBridgeway bridge;
    bridge.StartBackUp({VoBackUp::BackUpList{detail, 0}}, 2);
    const char* end = uploadCut ? "[Sync DB]  Error" : "UploadSyncTableEx End";
    ASSERT_TRUE(WaitFor([&] { return Log(pc).find(end, before) != std::string::npos; }, 60s)) << Log(pc);
    if (uploadCut) {
      EXPECT_GT(proxy_->Faults(), faults);
    }
    ++runs_;
  }
  // What each PC holds after a round: every job the user saved on either PC under its last name,
  // in use (Del 0) on the PC that made it and parked (Del 1) on the other, the deleted ones
  // deleted; every successful run of either PC.
  void Check(int round) {
    for (int pc = 0; pc < 2; ++pc) {
      SCOPED_TRACE(fmt::format("round {} PC {}", round, "AB"[pc]));
      pcs_[pc]->Use();
      std::string want;
      for (const auto& [seq, job] : saved_)
        want += fmt::format("{} {} Del {};", seq, job.name, job.deleted ? 2 : job.pc == pc ? 0 : 1);
      EXPECT_EQ(Scalar("select group_concat(Seq || ' ' || JobName || ' Del ' || Del, ';') || ';' from "
                       "(select * from BACKUP_JOB order by Seq)"),
                want);
      int inUse = 0;
      for (const auto& [seq, job] : saved_) inUse += !job.deleted && job.pc == pc;
      EXPECT_EQ(Scalar("select count(*) from BACKUP_JOB_DETAIL d join BACKUP_JOB j on j.Seq=d.JobSeq "
                       "where d.Del=0 and j.Del=0"),
                std::to_string(inUse));
      EXPECT_EQ(Scalar("select count(*) from BACKUP_START_LOG_DETAIL where Result=1"), std::to_string(runs_));
    }
  }
  // A job of the PC still in use, chosen by the draw; 0 when none.
  int InUse(int pc, std::mt19937& rng) {
    std::vector<int> seqs;
    for (const auto& [seq, job] : saved_)
      if (!job.deleted && job.pc == pc) seqs.push_back(seq);
    return seqs.empty() ? 0 : seqs[rng() % seqs.size()];
  }

  std::unique_ptr<AgentRig> pcs_[2];
  std::optional<testing_support::FaultProxy> proxy_;
  std::string logs_[2];
  std::map<int, SavedJob> saved_;
  std::set<int> given_[2];  // job numbers each PC gave
  int runs_ = 0;
};

// Twenty rounds: on a PC drawn each round the user adds, renames or deletes jobs and runs a
// backup, whose snapshot goes up at the end of the run (once cut half-way; that PC's next login
// sends it); then the other PC logs in. The server's clock moves before each round: ahead, back,
// a day ahead, back again. After every round both PCs hold every job as last saved.
TEST_F(TwoPcs, EveryJobAsLastSavedWhateverTheServerClock) {
  const uint32_t seed = std::getenv("VAULTORY_TWO_PCS_SEED") ? std::strtoul(std::getenv("VAULTORY_TWO_PCS_SEED"), nullptr, 10)
                                                             : std::random_device{}();
  std::cout << "VAULTORY_TWO_PCS_SEED=" << seed << "\n";
  std::mt19937 rng(seed);
  const std::chrono::milliseconds offsets[] = {1h, -1h, 24h, -2h};
  constexpr int kRounds = 20, kCutRound = 9;
  int made = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {} (seed {})", round, seed));
    pcs_[0]->Server().SetClockOffset(offsets[round % 4]);
    const int pc = round < 2 ? round : static_cast<int>(rng() % 2);
    Start(pc);
    switch (round < 2 ? 0 : rng() % 3) {
      case 0: ASSERT_NO_FATAL_FAILURE(Add(pc, fmt::format("job{}", ++made))); break;
      case 1:
        if (int seq = InUse(pc, rng)) {
          ASSERT_NO_FATAL_FAILURE(Save(pc, seq, fmt::format("renamed{}", round)));
        }
        break;
      case 2:
        if (int seq = InUse(pc, rng)) {
          ASSERT_NO_FATAL_FAILURE(Save(pc, seq, ""));
        }
        break;
    }
    int seq = InUse(pc, rng);
    if (seq == 0) {
      ASSERT_NO_FATAL_FAILURE(Add(pc, fmt::format("job{}", ++made)));
      seq = InUse(pc, rng);
    }
    const bool cut = round == kCutRound;
    if (cut) {
      // Every try of this run's snapshot upload is cut half-way through its body.
      const int64_t size = [&] {
        for (const auto& [name, bytes] : pcs_[pc]->ContainerBlobs())
          if (name.starts_with("syncsyn_")) return bytes;
        return int64_t{2000};
      }();
      proxy_->AddRule({"PUT", "syncsyn_", testing_support::FaultAction::CutRequest, size / 2, 0, 0, -1});
    }
    ASSERT_NO_FATAL_FAILURE(Run(pc, seq, cut));
    Stop(pc);
    if (cut) {
      proxy_->ClearRules();
      Start(pc);
      Stop(pc);
    }
    Start(1 - pc);
    Stop(1 - pc);
    Check(round);
    if (HasFailure()) return;
  }
}

}  // namespace
