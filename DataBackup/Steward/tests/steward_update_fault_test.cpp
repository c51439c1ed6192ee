// The installed agent's update against an update server that drops connections, as processes:
// the agent (on a manual clock) checks the list every two hours and starts Uplift, whose end
// starts Kickoff. Each failing update must end within the updater's own time-outs, leave the
// running agent, its program and its recorded version as they were, and report nothing as
// installed; the next check with the server well again installs the update.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "DataBackup/Steward/demo/AgentRig.h"
#include "platform/bus.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "testing/azurite/TestFiles.h"
#include "testing/updateserver/Packages.h"
#include "testing/updateserver/UpdateServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steward_rig::AgentRig;
using steward_rig::WaitFor;
using testing_support::ReadFile;
using updateserver::Fault;
using updateserver::FaultKind;

constexpr const char* kInstalledVersion = "2026121700";  // what vaultory-install writes
constexpr const char* kNewVersion = "2026121800";
constexpr const char* kList = "/BKUpdate/update.xml";
constexpr uint64_t kTwoHours = 7200000;

class UpdateUnderFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = std::make_unique<AgentRig>();
    ASSERT_TRUE(rig_->Install());
    install_ = rig_->InstallDir();
    ASSERT_EQ(plat::profile::GetString(install_ / "Update.ini", "VERSION", "Version", ""), kInstalledVersion);
    updates_ = std::make_unique<updateserver::UpdateServer>();
    // Nothing to do at the agent's start: the list offers what is installed.
    Offer(kInstalledVersion, "installed\n");
    ASSERT_TRUE(plat::profile::WriteString(install_ / "Update.ini", "IP", "Ip", updates_->Address()));
    plat::SetSetting("Uplift.CloseWaitMs", "20000");
    plat::SetSetting("Kickoff.UpliftWaitMs", "20000");
    oldAgent_ = ReadFile(install_ / "Steward");
    newAgent_ = oldAgent_ + "\n# build " + kNewVersion + "\n";
    package_ = fmt::format("/BKUpdate/{}.zip", kNewVersion);
    rig_->SaveLogin();
    ASSERT_TRUE(rig_->StartAgent({"VAULTORY_CLOCK=manual", "VAULTORY_INHIBITOR=record"}));
    ASSERT_TRUE(rig_->WaitLog("LoginOk End", 60s)) << rig_->BackupLog();
    agent_ = rig_->AgentPid();
  }

  void TearDown() override {
    if (HasFailure() && rig_) std::fprintf(stderr, "---- Backup.log\n%s\n", rig_->BackupLog().c_str());
  }

  // The list offers one package (a Steward of its own when `agent` is set).
  void Offer(const std::string& version, const std::string& readme, const std::string* agent = nullptr) {
    std::vector<ziptest::LibzipEntry> entries = {{"readme.txt", readme}};
    if (agent) entries.push_back({"Steward", *agent, true, 0100755});
    ASSERT_TRUE(updateserver::OfferPackage(*updates_, rig_->Root() / "packages", version, entries));
  }

  int RequestsOf(const std::string& path) {
    int n = 0;
    for (const auto& r : updates_->Requests()) n += r.path == path;
    return n;
  }

  bool UpdaterRunning() {
    return !plat::FindOwnPrograms("Uplift", install_).empty() || !plat::FindOwnPrograms("Kickoff", install_).empty() ||
           plat::bus::FindByTitle("Uplift").has_value();
  }

  // How often the agent has started the updater.
  int UpdaterCalls() {
    const std::string log = rig_->BackupLog(), call = "자동업데이트 Call";
    int n = 0;
    for (size_t p = log.find(call); p != std::string::npos; p = log.find(call, p + 1)) ++n;
    return n;
  }

  // Two hours on the agent's clock: its update check. Waits until the list has been asked
  // `listRequests` more times, the agent's check has ended, and the updater (if one started) and
  // its Kickoff have ended; how long that took, or nullopt when it did not end within `bound`.
  std::optional<std::chrono::milliseconds> CheckAndWait(int listRequests, std::chrono::milliseconds bound) {
    const int before = RequestsOf(kList);
    auto t0 = std::chrono::steady_clock::now();
    if (!rig_->AdvanceAgentClock(kTwoHours)) return std::nullopt;
    if (!WaitFor([&] { return RequestsOf(kList) >= before + listRequests; }, 30s)) return std::nullopt;
    // The agent's loop answers only once its check (on the same thread) is over.
    if (!rig_->AdvanceAgentClock(1)) return std::nullopt;
    bool ended = WaitFor([&] { return !UpdaterRunning(); }, bound) &&
                 // Kickoff's second agent has seen the first and gone.
                 WaitFor([&] { return plat::FindOwnPrograms("Steward", install_).size() == 1; }, 10s);
    if (!ended) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  // The agent that ran before the update still runs, from its old program, on its old version,
  // and nothing reports the new one.
  void ExpectOldAgent(const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(rig_->AgentRunning()) << "the agent was lost";
    EXPECT_EQ(rig_->AgentWindowPid().value_or(0), agent_) << "another process holds the agent's window";
    EXPECT_EQ(ReadFile(install_ / "Steward"), oldAgent_) << "the agent's program was changed";
    EXPECT_EQ(ReadFile(fmt::format("/proc/{}/exe", agent_)), oldAgent_);
    EXPECT_EQ(plat::profile::GetString(install_ / "Update.ini", "VERSION", "Version", ""), kInstalledVersion)
        << "the update is recorded as installed";
    EXPECT_EQ(rig_->BackupLog().find(std::string("프로그램시작 Ver:") + kNewVersion), std::string::npos);
    EXPECT_FALSE(fs::exists(install_ / "Temp"));
  }

  std::unique_ptr<AgentRig> rig_;
  std::unique_ptr<updateserver::UpdateServer> updates_;
  fs::path install_;
  std::string oldAgent_, newAgent_, package_;
  pid_t agent_ = 0;
};

TEST_F(UpdateUnderFaults, DroppedConnectionsLeaveTheAgentOnItsVersionUntilTheServerIsWell) {
  Offer(kNewVersion, "new build\n", &newAgent_);
  const uint64_t packageSize = ReadFile(rig_->Root() / "packages" / (std::string(kNewVersion) + ".zip")).size();
  ASSERT_GT(packageSize, 256u << 10);

  // 1. The agent's own read of the list is dropped: no updater starts.
  {
    SCOPED_TRACE("list dropped for the agent");
    updates_->AddFault({FaultKind::Drop, kList, 0, 0, 1});
    const int before = RequestsOf(kList);
    auto took = CheckAndWait(1, 30s);
    ASSERT_TRUE(took) << "the check did not end";
    EXPECT_EQ(UpdaterCalls(), 0);
    EXPECT_EQ(RequestsOf(kList), before + 1);
    EXPECT_EQ(RequestsOf(package_), 0);
    ExpectOldAgent("list dropped for the agent");
  }

  // 2. The agent reads the list, the updater's read of it is dropped: the updater gives up at
  //    once and its Kickoff leaves the running agent alone.
  {
    SCOPED_TRACE("list dropped for the updater");
    Fault f{FaultKind::Drop, kList, 0, 0, 1};
    f.skip = 1;
    updates_->AddFault(f);
    auto took = CheckAndWait(2, 30s);
    ASSERT_TRUE(took) << "the updater did not end";
    EXPECT_EQ(UpdaterCalls(), 1);
    std::printf("list dropped for the updater: ended in %lld ms\n", static_cast<long long>(took->count()));
    EXPECT_EQ(RequestsOf(package_), 0);
    ExpectOldAgent("list dropped for the updater");
  }

  // 3. Every package download is dropped, the first after 64 KiB: the updater retries until its
  //    stall handling gives up (7 s without data, three retries), then reports the failure.
  {
    SCOPED_TRACE("downloads dropped");
    updates_->AddFault({FaultKind::Drop, package_, 64 << 10, 0, 1});
    updates_->AddFault({FaultKind::Drop, package_, 0, 0, 1000});
    auto took = CheckAndWait(2, 90s);
    ASSERT_TRUE(took) << "the updater hangs";
    EXPECT_EQ(UpdaterCalls(), 2);
    std::printf("downloads dropped: %d package requests, the updater ended in %lld ms\n", RequestsOf(package_),
                static_cast<long long>(took->count()));
    // Bounded by its time-outs: four stalls of 7 s and three 1 s pauses, with room to spare.
    EXPECT_LT(took->count(), 60000);
    EXPECT_GE(RequestsOf(package_), 5) << "the first request, its resume and a request per retry";
    ExpectOldAgent("downloads dropped");
    EXPECT_EQ(fs::file_size(install_ / "Update" / (std::string(kNewVersion) + ".zip")), 64u << 10)
        << "what came before the drop is kept for a later resume";
  }

  // 4. The server is well again: the next check installs the update, the download continuing
  //    where the dropped ones left it, and Kickoff starts the new build.
  {
    SCOPED_TRACE("server well again");
    updates_->ClearFaults();
    const int before = RequestsOf(package_);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig_->AdvanceAgentClock(kTwoHours));
    pid_t next = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          next = rig_->AgentWindowPid().value_or(0);
          return next != 0 && next != agent_ && ReadFile(install_ / "Steward") == newAgent_;
        },
        60s))
        << "no new agent came up";
    std::printf("server well again: the new agent came up in %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
    EXPECT_TRUE(WaitFor([&] { return !plat::ProcessAlive(agent_); }, 20s)) << "the old agent was not closed";
    EXPECT_EQ(ReadFile(fmt::format("/proc/{}/exe", next)), newAgent_) << "the running agent is not the new build";
    EXPECT_EQ(plat::profile::GetString(install_ / "Update.ini", "VERSION", "Version", ""), kNewVersion);
    EXPECT_TRUE(WaitFor([&] { return !UpdaterRunning(); }, 30s));
    EXPECT_FALSE(fs::exists(install_ / "Temp"));
    std::vector<std::string> ranges;
    for (const auto& r : updates_->Requests())
      if (r.path == package_) ranges.push_back(r.Header("range"));
    ASSERT_EQ(static_cast<int>(ranges.size()), before + 1) << "one request fetches the rest";
    EXPECT_EQ(ranges.back(), fmt::format("bytes={}-", 64 << 10));
  }
}

}  // namespace
