// The Azurite launcher: it fails loudly when the service cannot start, and no service process
// outlives the test program that started it, whichever way that program ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "testing/azurite/Azurite.h"
#include "testing/sandbox/Child.h"

namespace fs = std::filesystem;
using testing_support::Azurite;
using testing_support::AzuriteOptions;

namespace {

// Waits for our own child (or an orphan handed to us as subreaper) to end.
bool Reaped(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

fs::path Script(const fs::path& dir, const std::string& body) {
  fs::path p = dir / "azurite-blob";
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/azurite-launcher-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LauncherTest, StartsOnAPortOfItsOwnAndStopsWithTheObject) {
  pid_t pid;
  int port;
  {
    Azurite a;
    pid = a.Pid();
    port = a.Port();
    ASSERT_GT(pid, 0);
    ASSERT_GT(port, 0);
    EXPECT_EQ(a.Endpoint(), "http://127.0.0.1:" + std::to_string(port) + "/" + a.Account());
    EXPECT_NE(a.Log().find(std::to_string(port)), std::string::npos) << a.Log();
    EXPECT_TRUE(Alive(pid));
  }
  EXPECT_FALSE(Alive(pid)) << "the service was stopped and reaped";
}

TEST_F(LauncherTest, FailsWhenTheServiceCannotStart) {
  struct Case {
    const char* what;
    std::string script;  // empty: no program at all
    const char* text;
  };
  for (const Case& k : {Case{"missing", "", "not installed"},
                        Case{"exits", "echo broken start >&2; exit 3", "broken start"},
                        Case{"never listens", "exec sleep 600", "did not answer"}}) {
    SCOPED_TRACE(k.what);
    AzuriteOptions o;
    o.azuriteBin = k.script.empty() ? dir_ / "nowhere" : Script(dir_, k.script);
    o.startTimeout = std::chrono::milliseconds(1500);
    try {
      Azurite a(o);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(k.text), std::string::npos) << e.what();
    }
  }
}

TEST_F(LauncherTest, ServiceGoesAwayWhenTheTestProgramCrashes) {
  // The orphaned service is handed to this process, so that its end can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // A test program that started the service and is killed with it running: no destructor runs.
  testing_support::HoldingChild program([&]() -> std::shared_ptr<void> {
    auto a = std::make_shared<Azurite>();
    pid_t service = a->Pid();
    if (::write(fds[1], &service, sizeof service) != sizeof service) return nullptr;
    return a;
  });
  ::close(fds[1]);
  pid_t service = -1;
  ssize_t got = ::read(fds[0], &service, sizeof service);
  ::close(fds[0]);
  ASSERT_TRUE(program.Ready()) << "the service did not start in the child";
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof service));
  ASSERT_TRUE(Alive(service));
  ASSERT_TRUE(program.Kill());
  EXPECT_TRUE(Reaped(service, std::chrono::seconds(10))) << "the service outlived the program";
  if (Alive(service)) {
    ::kill(service, SIGKILL);
    Reaped(service, std::chrono::seconds(5));
  }
}

}  // namespace
