// Steward with its windows on a display (the test's virtual one): it starts, logs in with the
// saved credentials, puts up its tray icon, and ends on WM_CLOSE as the watchdog ends it. Without
// its windows module it runs on headless.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "platform/bus.h"

namespace {

using namespace std::chrono_literals;

TEST(StewardOnADisplay, LogsInAndEndsOnClose) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "this test runs on a display (xvfb-run)";
  steward_rig::AgentRig rig;
  ASSERT_TRUE(rig.Install());
  rig.SaveLogin();
  ASSERT_TRUE(rig.StartAgent({}, true));
  ASSERT_TRUE(rig.WaitLog("LoginOk End", 60s)) << rig.BackupLog();
  EXPECT_NE(rig.BackupLog().find("자동 로그인 성공 ID: demo01"), std::string::npos);
  // The windows come from their module, and GTK has not opened an OpenGL driver.
  const std::string maps = rig.AgentMappings();
  for (const char* library : {"StewardWindows.so", "libwx_", "libgtk-"})
    EXPECT_NE(maps.find(library), std::string::npos) << library << " not mapped";
  for (const char* library : {"_dri.so", "libLLVM"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " mapped";
  auto w = plat::bus::FindByTitle(steward::kAgentTitle);
  ASSERT_TRUE(w);
  ASSERT_TRUE(plat::bus::PostClose(*w));
  auto code = rig.WaitAgentExit(30s);
  ASSERT_TRUE(code.has_value()) << "Steward did not end on WM_CLOSE";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(rig.BackupLog().find("백업서비스 종료"), std::string::npos);

  // The end of the desktop session (SIGTERM) ends it the same way.
  ASSERT_TRUE(rig.StartAgent({}, true));
  ASSERT_TRUE(steward_rig::WaitFor(
      [&] {
        std::string log = rig.BackupLog();  // the new run's log, not the last one's
        return log.find("LoginOk End") != std::string::npos && log.find("백업서비스 종료") == std::string::npos;
      },
      60s))
      << rig.BackupLog();
  ASSERT_EQ(::kill(rig.AgentPid(), SIGTERM), 0);
  code = rig.WaitAgentExit(30s);
  ASSERT_TRUE(code.has_value()) << "Steward did not end on SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(rig.BackupLog().find("백업서비스 종료"), std::string::npos);
}

TEST(StewardOnADisplay, WithoutItsWindowsModuleRunsHeadless) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "this test runs on a display (xvfb-run)";
  steward_rig::AgentRig rig;
  ASSERT_TRUE(rig.Install());
  std::filesystem::remove(rig.InstallDir() / "StewardWindows.so");
  rig.SaveLogin();
  ASSERT_TRUE(rig.StartAgent({}, true));
  ASSERT_TRUE(rig.WaitLog("LoginOk End", 60s)) << rig.BackupLog();
  EXPECT_EQ(rig.AgentMappings().find("libwx_"), std::string::npos);
  rig.StopAgent();
  EXPECT_NE(rig.BackupLog().find("백업서비스 종료"), std::string::npos);
}

}  // namespace
