// The program Vaultory as a process beside a stub agent: no agent, no console; a second start
// raises the first and ends; WM_QUIT and WM_CLOSE from outside end the console.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "DataBackup/Vaultory/model/MainModel.h"
#include "DataBackup/Vaultory/tests/ConsoleFixture.h"
#include "platform/bus.h"
#include "platform/process.h"

namespace vaultory {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path Bin(const std::string& name) { return fs::path(VAULTORY_BINARY_DIR) / "bin" / name; }

class ConsoleProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    consoletest::SetConfig(m, "DBSYNC", "0");
    consoletest::SetConfig(m, "ID", "user01");
    log = m.root.Path() / "console.log";
  }
  void TearDown() override {
    for (auto* p : {&console, &second, &agent})
      if (*p && (*p)->Running()) {
        (*p)->Kill();
        (*p)->Wait(5s);
      }
  }
  std::optional<plat::ChildProcess> Start(const fs::path& program, const std::vector<std::string>& args = {}) {
    plat::SpawnOptions o;
    o.nullStdio = true;
    o.extraEnv = {"VAULTORY_CONSOLE_LOG=" + log.string()};
    return plat::Spawn(program, args, o);
  }
  std::string Log() const {
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void StartAgentAndConsole() {
    agent = Start(Bin("vaultory-stub-agent"));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(WaitFor([] { return plat::bus::FindByTitle("Steward").has_value(); }, 5s)) << "no stub agent";
    console = Start(Bin("Vaultory"));
    ASSERT_TRUE(console);
    ASSERT_TRUE(WaitFor([] { return plat::bus::FindByClass(kConsoleClass).has_value(); }, 30s))
        << "the console's window never came; log: " << Log();
    // The window is on the bus a moment before the start is noted.
    EXPECT_TRUE(WaitFor([&] { return Log().find("started") != std::string::npos; }, 10s)) << Log();
  }

  synctest::Machine m;
  fs::path log;
  std::optional<plat::ChildProcess> agent, console, second;
};

TEST_F(ConsoleProcess, WithoutTheAgentNothingStarts) {
  console = Start(Bin("Vaultory"));
  ASSERT_TRUE(console);
  EXPECT_EQ(console->Wait(10s), std::optional<int>(0));
  EXPECT_FALSE(plat::bus::FindByClass(kConsoleClass));
  EXPECT_EQ(Log(), "");
}

TEST_F(ConsoleProcess, ASecondStartRaisesTheFirstAndEnds) {
  StartAgentAndConsole();
  second = Start(Bin("Vaultory"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(10s), std::optional<int>(0));
  ASSERT_TRUE(WaitFor([&] { return Log().find("raised") != std::string::npos; }, 10s)) << Log();
  EXPECT_NE(Log().find("second start"), std::string::npos);
  EXPECT_TRUE(console->Running());

  // WM_QUIT from the agent ends the console.
  ASSERT_TRUE(plat::bus::PostQuit(*plat::bus::FindByClass(kConsoleClass)));
  EXPECT_EQ(console->Wait(10s), std::optional<int>(0)) << Log();
  EXPECT_NE(Log().find("ended"), std::string::npos);
  EXPECT_FALSE(plat::bus::FindByClass(kConsoleClass));
}

TEST_F(ConsoleProcess, CloseFromOutsideEndsTheConsole) {
  StartAgentAndConsole();
  ASSERT_TRUE(plat::bus::PostShow(*plat::bus::FindByClass(kConsoleClass)));
  ASSERT_TRUE(WaitFor([&] { return Log().find("raised") != std::string::npos; }, 10s)) << Log();
  ASSERT_TRUE(plat::bus::PostClose(*plat::bus::FindByClass(kConsoleClass)));
  EXPECT_EQ(console->Wait(10s), std::optional<int>(0)) << Log();
  EXPECT_NE(Log().find("ended"), std::string::npos);
}

}  // namespace
}  // namespace vaultory
