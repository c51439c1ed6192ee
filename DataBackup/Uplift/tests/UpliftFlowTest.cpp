// The updater's flow in one process without a display, on a loop with a fake clock: a cancel
// while downloading, the retries used up, and nothing newer all end by starting Kickoff.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "DataBackup/Uplift/UpliftWnd.h"
#include "DataBackup/Uplift/tests/ZipFixtures.h"
#include "common/InstallFolder.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/ui.h"
#include "platform/winpath.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/updateserver/UpdateServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updateserver::FaultKind;

class UpliftFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::winpath::SetDrive('C', root_.Folder("driveC"));
    install_ = root_.Folder("driveC/Vaultory");
    ASSERT_EQ(vo::WriteInstallPath("C:\\Vaultory"), 1);
    ASSERT_TRUE(plat::profile::WriteString(install_ / "Update.ini", "VERSION", "Version", "2026010100"));
    ASSERT_TRUE(plat::profile::WriteString(install_ / "Update.ini", "IP", "Ip", server_.Address()));
    // Kickoff stands in as a stub that records its start.
    fs::path stub = fs::path(VAULTORY_BINARY_DIR) / "bin" / "vaultory-stub-window";
    ASSERT_TRUE(plat::CopyFileOverwrite(stub, install_ / "Kickoff"));
    ::chmod((install_ / "Kickoff").c_str(), 0755);
    std::ofstream(install_ / "Kickoff.args") << "--record\n" << (root_.Path() / "kickoff.txt").string() << "\n";
    const std::string content(5000, 'p');
    server_.SetPackage("2026010501.zip", content);
    server_.SetList(server_.ListFor({{"2026010501.zip", content.size()}}));
  }
  void TearDown() override { plat::KillOwnPrograms("Kickoff", install_); }

  uplift::CUpliftWnd::Env Env() {
    uplift::CUpliftWnd::Env env;
    env.loop = &loop_;
    env.ui = &ui_;
    env.clock = &clock_;
    env.sleeper = &sleeper_;
    return env;
  }
  // Runs the loop (with the fake clock moving `stepMs` a round) until pred holds.
  // The clock moves only while `moveClock` holds (the download worker has nothing in hand).
  template <class Pred>
  bool RunUntil(Pred pred, uint64_t stepMs = 0, std::chrono::milliseconds limit = 20s,
                std::function<bool()> moveClock = [] { return true; }) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (stepMs > 0 && moveClock()) {
        clock_.AdvanceMs(stepMs);
        loop_.Wake();
      }
      loop_.RunOnce(5ms);
    }
    return true;
  }
  bool KickoffStarted() {
    return plat::ReadFileBytes(root_.Path() / "kickoff.txt").value_or("").rfind("start ", 0) == 0;
  }

  testing_support::ScopedMachineRoot root_;
  updateserver::UpdateServer server_;
  plat::FakeClock clock_;
  plat::FakeSleeper sleeper_{&clock_};
  plat::Loop loop_{&clock_};
  plat::ui::RecordingUi ui_;
  fs::path install_;
};

TEST_F(UpliftFlow, ACancelWhileDownloadingEndsByStartingKickoff) {
  server_.AddFault({FaultKind::Stall, "/BKUpdate/2026010501.zip", 1000});
  uplift::CUpliftWnd wnd(Env());
  ASSERT_TRUE(wnd.Create()) << wnd.Error();
  ASSERT_NE(wnd.Dialog(), nullptr);
  ASSERT_TRUE(RunUntil([&] { return wnd.Dialog()->Done() == 1000; }));
  EXPECT_EQ(wnd.Dialog()->Step(), 1);
  ui_.PushAnswer(plat::ui::Answer::Yes);
  wnd.Dialog()->Cancel();
  EXPECT_TRUE(wnd.KickoffStarted());
  EXPECT_TRUE(loop_.QuitRequested());
  ASSERT_TRUE(RunUntil([&] { return wnd.Client()->Idle(); }));
  EXPECT_FALSE(fs::exists(install_ / "Update" / "2026010501.zip"));
  EXPECT_TRUE(RunUntil([&] { return KickoffStarted(); }));
  EXPECT_EQ(plat::profile::GetString(install_ / "Update.ini", "VERSION", "Version"), "2026010100");
}

TEST_F(UpliftFlow, RetriesUsedUpShowTheNetworkErrorAndStartKickoff) {
  server_.AddFault({FaultKind::NotFound, "/BKUpdate/2026010501.zip", 0, 0, 100});
  uplift::CUpliftWnd wnd(Env());
  ASSERT_TRUE(wnd.Create()) << wnd.Error();
  // The stall timer runs on the fake clock: a second a round while the worker has ended its run.
  ASSERT_TRUE(RunUntil([&] { return wnd.KickoffStarted(); }, 1000, 20s,
                       [&] { return wnd.Client() == nullptr || wnd.Client()->Idle(); }));
  ASSERT_EQ(ui_.Boxes().size(), 1u);
  EXPECT_EQ(ui_.Boxes()[0].title, "자동 업데이트");
  EXPECT_NE(ui_.Boxes()[0].text.find("네트워크 오류"), std::string::npos);
  EXPECT_EQ(wnd.Dialog()->Retries(), 4);
  size_t packageRequests = 0;
  for (auto& r : server_.Requests()) packageRequests += r.path == "/BKUpdate/2026010501.zip";
  EXPECT_EQ(packageRequests, 4u);
  EXPECT_TRUE(RunUntil([&] { return KickoffStarted(); }));
}

TEST_F(UpliftFlow, AnUnreachableListStartsKickoffAtOnce) {
  ASSERT_TRUE(plat::profile::WriteString(install_ / "Update.ini", "IP", "Ip", "127.0.0.1:1"));
  uplift::CUpliftWnd wnd(Env());
  ASSERT_TRUE(wnd.Create()) << wnd.Error();
  EXPECT_TRUE(wnd.KickoffStarted());
  EXPECT_EQ(wnd.Dialog(), nullptr);
  EXPECT_TRUE(RunUntil([&] { return KickoffStarted(); }));
}

}  // namespace

namespace {

// The cancel question left open holds the download (no stall counts): the run's deadline on the
// loop's clock ends it through Kickoff, so the single-instance lock is not held for ever.
TEST_F(UpliftFlow, ARunHeldPastItsDeadlineEndsByStartingKickoff) {
  server_.AddFault({FaultKind::Stall, "/BKUpdate/2026010501.zip", 1000});
  uplift::CUpliftWnd wnd(Env());
  const uint64_t start = clock_.TickMs();
  ASSERT_TRUE(wnd.Create()) << wnd.Error();
  ASSERT_TRUE(RunUntil([&] { return wnd.Dialog()->Done() == 1000; }));
  wnd.Client()->SetPause(true);
  ASSERT_TRUE(RunUntil([&] { return wnd.KickoffStarted(); }, 60000));
  EXPECT_GE(clock_.TickMs() - start, static_cast<uint64_t>(uplift::kRunDeadlineMs));
  EXPECT_TRUE(loop_.QuitRequested());
  EXPECT_TRUE(ui_.Boxes().empty());
  EXPECT_TRUE(RunUntil([&] { return KickoffStarted(); }));
  EXPECT_EQ(plat::profile::GetString(install_ / "Update.ini", "VERSION", "Version"), "2026010100");
}

}  // namespace
