// The fixture server as a program: started, scripted over its control page, used by a client.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "DataBackup/Relaycall/tests/fixture_env.h"

namespace relaytest {
namespace {

const std::string kProgram = std::string(VAULTORY_BINARY_DIR) + "/bin/vaultory-fixture-backupserver";

// Returns what the program prints for its help option, or an empty string when it cannot be
// started, on which the searches in the test fail.
std::string RunHelp() {
  std::string out;
  FILE* p = ::popen((kProgram + " --help").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(FixtureProgram, HelpSaysHowToStartAndScriptIt) {
  std::string help = RunHelp();
  EXPECT_NE(help.find("Start by hand"), std::string::npos);
  EXPECT_NE(help.find("/__fixture"), std::string::npos);
  EXPECT_NE(help.find("fault KIND"), std::string::npos);
}

TEST(FixtureProgram, ServesAClientAndTakesControlCommands) {
  InstallRoot install;
  std::string script = (install.InstallDir().parent_path() / "script.txt").string();
  {
    std::ofstream f(script);
    f << "# accounts\naccount scr01 pw2 refusal=#120\ncommand prog01 0 4\n";
  }
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child's standard output becomes the pipe. If the program cannot be run, the child leaves
  // with 127, the pipe ends, and the check of the ready line fails instead of hanging.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(kProgram.c_str(), kProgram.c_str(), "--install-hostmap", "--script", script.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  struct Reaper {  // stops our child whatever happens below
    pid_t pid;
    int fd;
    int status = -1;
    // Setting pid to 0 makes a second call do nothing, so the destructor can follow an explicit
    // stop and still covers an assertion that returns early.
    void Stop() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &status, 0);
      ::close(fd);
      pid = 0;
    }
    ~Reaper() { Stop(); }
  } reaper{pid, out[0]};
  std::string ready;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') ready.push_back(c);
  // "READY primary=" is 14 characters long, so the address of the primary host runs from index 14
  // to the next space.
  ASSERT_EQ(ready.rfind("READY primary=", 0), 0u) << ready;
  // Script an account through the control page of the primary host.
  std::string primary = ready.substr(14, ready.find(' ', 14) - 14);
  std::string cmd = "curl -s --data-binary 'account prog01 pw%201 name=%ED%99%8D' http://" + primary + "/__fixture";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  FakeTime time;
  relaycall::Options o = time.Options();
  CRelaycall client(o);
  // The name given over the control page, decoded from its escapes, is the eighth field; the
  // aliases are the fixture's defaults.
  EXPECT_EQ(client.Login("prog01", "pw 1", "D", "1"), "L20_prog01_1_2_3_4_5_홍_8_9_10_certa_dba");
  EXPECT_EQ(client.GetDateTime().size(), 17u);
  std::vector<STR_JOB_INFO> jobs;
  EXPECT_EQ(client.GetJobInfoList("prog01", "D", &jobs).substr(0, 4), "L20_");
  ASSERT_EQ(jobs.size(), 1u);
  // The start script queued the pair 0 and 4 for this user before the control page created the
  // account.
  EXPECT_EQ(jobs[0].JobDetailSeq, 4);
  CRelaycall other(o);
  EXPECT_EQ(other.Login("scr01", "pw2", "D", "1"), "#120");

  reaper.Stop();
  // WIFEXITED is false for a process killed by the signal, so this also demands that the program
  // handles SIGTERM and ends with 0.
  EXPECT_TRUE(WIFEXITED(reaper.status) && WEXITSTATUS(reaper.status) == 0);
}

}  // namespace
}  // namespace relaytest
