// Power-off and restart: the configured command, the recording fake, the process default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/power.h"
#include "platform/registry.h"
#include "testing/sandbox/Sandbox.h"

namespace {

// Gives the first line without its newline, or an empty string when the file cannot be opened.
std::string Read(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

TEST(PowerTest, TheConfiguredCommandRunsWithItsArgumentsAndItsExitCodeCounts) {
  testing_support::ScopedMachineRoot root;
  auto out = root.Folder("out") / "called";
  auto script = root.Folder("bin") / "power.sh";
  {
    // The inner scope closes the stream, so the script is complete on disk before it is run. echo
    // joins its arguments with spaces, so the recorded line proves which words arrived, not how
    // they were split.
    std::ofstream s(script);
    s << "#!/bin/sh\necho \"$@\" > '" << out.string() << "'\nexit ${EXIT:-0}\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(plat::SetSetting(plat::kPowerOffCommandSetting, script.string() + " off now"));
  ASSERT_TRUE(plat::SetSetting(plat::kRebootCommandSetting, script.string() + " again"));
  EXPECT_TRUE(plat::PowerOff().ok);
  EXPECT_EQ(Read(out), "off now");
  EXPECT_TRUE(plat::Reboot().ok);
  EXPECT_EQ(Read(out), "again");

  // The shell exits with 3, which has to turn into a result that is not ok and an error text
  // containing that number.
  auto failing = plat::CommandPower({"/bin/sh", "-c", "exit 3"}).Request(plat::PowerAction::PowerOff, true);
  EXPECT_FALSE(failing.ok);
  EXPECT_NE(failing.error.find("3"), std::string::npos);
  EXPECT_FALSE(plat::CommandPower({"/nonexistent/power"}).Request(plat::PowerAction::Reboot, true).ok);
  EXPECT_FALSE(plat::CommandPower({}).Request(plat::PowerAction::Reboot, true).ok);
}

TEST(PowerTest, TheRecordingFakeReplacesTheDefault) {
  testing_support::ScopedMachineRoot root;
  plat::RecordingPower fake;
  plat::SetDefaultPower(&fake);
  EXPECT_TRUE(plat::PowerOff(true).ok);
  fake.SetAnswer({false, "no"});
  EXPECT_EQ(plat::Reboot(false).error, "no");
  // The default is a raw pointer to a local object, so it is reset before fake goes out of scope.
  plat::SetDefaultPower(nullptr);
  auto calls = fake.Calls();
  // The refused reboot is counted too: SetAnswer changes what the caller gets back, not what is
  // recorded.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].action, plat::PowerAction::PowerOff);
  EXPECT_TRUE(calls[0].force);
  EXPECT_EQ(calls[1].action, plat::PowerAction::Reboot);
  EXPECT_FALSE(calls[1].force);
  EXPECT_STREQ(plat::PowerActionName(plat::PowerAction::Reboot), "reboot");
}

}  // namespace
