// Processes: argv without a shell, exit codes, waits with a time-out, zombies, and killing only
// our own programs.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "testing/sandbox/Sandbox.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The helper program that these tests start; its first argument picks what it does, such as exit,
// sleep or argv.
std::string PeerProgram() { return std::string(VAULTORY_BINARY_DIR) + "/bin/platform_test_peer"; }

// Splits on newlines and keeps empty lines, so an empty argument written by the peer still takes
// its own place. A missing file gives an empty list.
std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Puts the peer under a chosen name in a chosen folder, since the ownership checks go by both the
// program's name and the folder it was started from.
fs::path CopyProgram(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  auto target = folder / name;
  fs::copy_file(PeerProgram(), target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all);
  return target;
}

// A kernel without close_range, stood in for by a seccomp filter that answers ENOSYS (as such a
// kernel does): our descriptors still stay out of the program.
TEST(Process, DescriptorsStayOutOfTheProgramWithoutCloseRange) {
  // The flag affects just the low descriptor. F_DUPFD clears close-on-exec on the copy, so the
  // high one is inheritable in both rounds.
  for (int flag : {0, int(O_CLOEXEC)}) {
    // A seccomp filter cannot be removed once installed, so it goes into a forked child and the
    // test process keeps its own system calls. The child leaves through _exit with a code, which
    // avoids running the test framework's exit work a second time.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Loads the system call number and compares it with close_range. On a match the next
      // statement returns ENOSYS; otherwise the jump skips one statement and the call is allowed.
      // Programs spawned from here inherit the filter.
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
      // Without this flag the kernel refuses a filter from a process that lacks privileges.
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(20);
      if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) ::_exit(21);
      // Proves that the filter is in force before anything relies on it. Without this probe, a
      // filter that did nothing would let the test pass through the ordinary close_range path.
      if (::syscall(__NR_close_range, 3, ~0U, 0) != -1 || errno != ENOSYS) ::_exit(22);
      // A descriptor left open without close-on-exec, far up as well as low.
      int fd = ::open("/dev/null", O_RDONLY | flag);
      // Asks for the lowest free descriptor from 900 up, which shows that closing does not stop
      // after the first few. It fails when the open file limit is 900 or lower, and the child then
      // exits with 23.
      int high = ::fcntl(fd, F_DUPFD, 900);
      if (fd < 0 || high < 0) ::_exit(23);
      for (int probe : {fd, high}) {
        // The program looks into its own descriptor table: test -e exits with 0 if that number is
        // open there, so 0 is the bad answer here.
        auto child = plat::Spawn("/usr/bin/test", {"-e", "/proc/self/fd/" + std::to_string(probe)});
        if (!child) ::_exit(24);
        auto code = child->Wait(10s);
        if (!code) ::_exit(25);
        if (*code == 0) ::_exit(1);  // the program saw our descriptor
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so that case has to fail before the code is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "flag " << flag << ": 1 means a descriptor leaked, 2x a setup step failed";
  }
}

TEST(Process, ArgumentsPassUnchangedWithoutAShell) {
  testing_support::ScopedMachineRoot root;
  auto out = root.Folder("out") / "argv.txt";
  auto work = root.Folder("work dir");
  // The first two entries tell the peer what to do and where to write; the rest are the payload. A
  // shell would split, expand or run several of them, drop the empty one, and turn * into file
  // names.
  std::vector<std::string> args = {"argv", out.string(), "two words", "$(touch pwned)", "a;b|c&&d", "'q\"", "",
                                   "백업서비스", "*"};
  plat::SpawnOptions options;
  options.workDir = work;
  auto child = plat::Spawn(PeerProgram(), args, options);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(10s), 0);
  auto lines = ReadLines(out);
  // The peer writes its working folder and then the payload, so nine arguments give eight lines:
  // one for the folder and seven for args[2] to args[8]. That is why args[i] is found at lines[i -
  // 1].
  ASSERT_EQ(lines.size(), args.size() - 1);
  // The working folder is compared in canonical form, because the system reports it with symbolic
  // links resolved.
  EXPECT_EQ(lines[0], fs::canonical(work).string());
  for (size_t i = 2; i < args.size(); ++i) EXPECT_EQ(lines[i - 1], args[i]);
  EXPECT_FALSE(fs::exists(work / "pwned"));
}

TEST(Process, ExitCodesAndFailuresToStart) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // 255 is the largest exit code that fits in the eight bits a parent receives.
  for (const auto& c : {Case{{"exit", "0"}, 0}, Case{{"exit", "3"}, 3}, Case{{"exit", "255"}, 255}}) {
    auto child = plat::Spawn(PeerProgram(), c.args);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(10s), c.code);
    EXPECT_EQ(child->Wait(0ms), c.code);  // asked again: the same answer, no second reap
    EXPECT_FALSE(child->Running());
  }
  EXPECT_FALSE(plat::Spawn("/nonexistent/program", {}));
  EXPECT_FALSE(plat::Spawn("no-such-program-on-path-xyz", {}));
  plat::SpawnOptions badFolder;
  badFolder.workDir = "/nonexistent/folder";
  // The program exists and could run, but the folder cannot be entered. That has to surface as a
  // failed Spawn, not as a child with an odd exit code.
  EXPECT_FALSE(plat::Spawn(PeerProgram(), {"exit", "0"}, badFolder));
  EXPECT_FALSE(plat::SpawnDetached("/nonexistent/program", {}));
  // A name without a slash is looked up through PATH.
  auto viaPath = plat::Spawn("true", {});
  ASSERT_TRUE(viaPath);
  EXPECT_EQ(viaPath->Wait(10s), 0);
}

TEST(Process, WaitTimesOutThenKillEndsTheChild) {
  auto child = plat::Spawn(PeerProgram(), {"sleep", "60000"});
  ASSERT_TRUE(child);
  auto start = std::chrono::steady_clock::now();
  // A time-out gives an empty result and leaves the child running, so the same object can still be
  // killed and waited for.
  EXPECT_FALSE(child->Wait(100ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(child->Running());
  EXPECT_TRUE(plat::ProcessAlive(child->Pid()));
  EXPECT_FALSE(plat::WaitProcessEnd(child->Pid(), 50ms));
  ASSERT_TRUE(child->Kill());
  // Death by a signal is reported as 128 plus the signal number, so SIGKILL, which is 9, gives
  // 137.
  EXPECT_EQ(child->Wait(10s), 128 + SIGKILL);
  EXPECT_FALSE(child->Kill());  // reaped: never signals a recycled pid
}

TEST(Process, AZombieIsNotTakenForALiveProcess) {
  auto child = plat::Spawn(PeerProgram(), {"exit", "4"});
  ASSERT_TRUE(child);
  pid_t pid = child->Pid();
  // Wait until it has ended but is not reaped (a zombie).
  std::string state;
  // Reads the state from /proc instead of asking the child object, since Wait or Running could
  // reap the process and remove the zombie under test. The loop gives up after 500 tries of 2 ms,
  // about one second.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The program name stands in brackets and may itself contain spaces or brackets, so the search
    // starts from the last one. In "41 (a) b) Z 1" the state letter is two characters after that
    // bracket.
    auto p = line.rfind(')');
    state = p == std::string::npos ? "" : line.substr(p + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(state, "Z");
  // A zombie still has a pid that accepts signal 0, so a bare kill(pid, 0) probe would call it
  // alive.
  EXPECT_FALSE(plat::ProcessAlive(pid));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(plat::WaitProcessEnd(pid, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(child->Running());
  // The checks by pid and Running must not lose the exit code: it is still 4 here.
  EXPECT_EQ(child->Wait(0ms), 4);
}

TEST(Process, DetachedProgramIsNotOurChild) {
  testing_support::ScopedMachineRoot root;
  auto install = root.Folder("install");
  auto program = CopyProgram(install, "Warden");
  auto pid = plat::SpawnDetached(program, {"sleep", "60000"});
  ASSERT_TRUE(pid);
  EXPECT_TRUE(plat::ProcessAlive(*pid));
  int status;
  EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), -1);  // ECHILD: someone else reaps it
  // The ".exe" in the requested name is ignored, since the file on disk is plain "Warden".
  EXPECT_EQ(plat::KillOwnPrograms("Warden.exe", install), 1);
  EXPECT_TRUE(plat::WaitProcessEnd(*pid, 10s));
  EXPECT_FALSE(plat::ProcessAlive(*pid));
}

TEST(Process, AStrangerNamedLikeOurProgramSurvivesAKillOfOurs) {
  testing_support::ScopedMachineRoot root;
  auto install = root.Folder("install");
  auto ours = CopyProgram(install, "Steward");
  auto stranger = CopyProgram(root.Folder("elsewhere"), "Steward");
  auto lookalike = CopyProgram(root.Folder("install-other"), "Steward");  // a folder name sharing our prefix
  auto a = plat::Spawn(ours, {"sleep", "60000"});
  auto b = plat::Spawn(stranger, {"sleep", "60000"});
  auto c = plat::Spawn(lookalike, {"sleep", "60000"});
  auto d = plat::Spawn(ours, {"sleep", "60000"});
  ASSERT_TRUE(a && b && c && d);
  // A just-forked child may not have exec'd yet: wait until both of ours are seen.
  std::vector<pid_t> found;
  for (int i = 0; i < 500 && found.size() < 2; ++i) {
    found = plat::FindOwnPrograms("steward.exe", install);
    if (found.size() < 2) std::this_thread::sleep_for(2ms);
  }
  std::vector<pid_t> expected = {a->Pid(), d->Pid()};
  // The result is expected in ascending pid order. Pids can wrap around, so the child started
  // first need not have the lower one.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(plat::IsOwnProgram(a->Pid(), "Steward", install));
  EXPECT_FALSE(plat::IsOwnProgram(b->Pid(), "Steward", install));
  EXPECT_FALSE(plat::IsOwnProgram(a->Pid(), "Warden", install));

  // First only: the lowest pid of ours.
  EXPECT_EQ(plat::KillOwnPrograms("Steward.exe", install, true), 1);
  auto& first = a->Pid() < d->Pid() ? a : d;
  auto& second = a->Pid() < d->Pid() ? d : a;
  EXPECT_EQ(first->Wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(second->Running());
  EXPECT_EQ(plat::KillOwnPrograms("STEWARD", install), 1);
  EXPECT_EQ(second->Wait(10s), 128 + SIGKILL);

  // The strangers are untouched.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(b->Running());
  EXPECT_TRUE(c->Running());
  EXPECT_EQ(plat::KillOwnPrograms("Steward.exe", install), 0);
  // No install folder (an empty value): nothing at all is ours.
  EXPECT_TRUE(plat::FindOwnPrograms("Steward", "").empty());
  EXPECT_TRUE(plat::FindOwnPrograms("Steward", root.Path() / "missing").empty());
  // These two would sleep for a minute, and the ownership rules just tested keep KillOwnPrograms
  // from reaching them, so they are ended and reaped through their own handles.
  b->Kill();
  c->Kill();
  b->Wait();
  c->Wait();
}

TEST(Process, AProgramReplacedOnDiskWhileRunningIsStillOurs) {
  testing_support::ScopedMachineRoot root;
  auto install = root.Folder("install");
  auto program = CopyProgram(install, "Vaultory");
  auto child = plat::Spawn(program, {"sleep", "60000"});
  ASSERT_TRUE(child);
  // Until the child has exec'd it still shows the test binary as its program, so deleting the file
  // too early would test the wrong state.
  for (int i = 0; i < 500 && !plat::IsOwnProgram(child->Pid(), "Vaultory", install); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  // Linux refuses to write to a program file that is running, so the old one is unlinked first and
  // the copy becomes a new file. The process keeps the old file, and its /proc exe link then ends
  // in " (deleted)".
  fs::remove(program);  // the updater replaced the file
  CopyProgram(install, "Vaultory");
  EXPECT_TRUE(plat::IsOwnProgram(child->Pid(), "Vaultory.exe", install));
  EXPECT_EQ(plat::KillOwnPrograms("Vaultory.exe", install), 1);
  EXPECT_EQ(child->Wait(10s), 128 + SIGKILL);
}

TEST(Process, OpenWithDesktopRunsXdgOpenWithTheTargetAsOneArgument) {
  testing_support::ScopedMachineRoot root;
  auto bin = root.Folder("bin");
  auto record = root.Folder("out") / "xdg.txt";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << ".tmp'\nmv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  std::string target = "http://example.test/a b?x=1&y=$(id)";
  ASSERT_TRUE(plat::OpenWithDesktop(target));
  for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(5ms);
  auto lines = ReadLines(record);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(lines[1], target);
  // A target that starts with a dash would be read by xdg-open as an option, so it is refused, as
  // is an empty one.
  EXPECT_FALSE(plat::OpenWithDesktop("--help"));
  EXPECT_FALSE(plat::OpenWithDesktop(""));
}

}  // namespace
