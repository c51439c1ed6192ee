/*
 * Starts a child with its standard streams redirected, waits for it and hands back its exit code
 * and output. RunCaptured ties the steps together: it makes a private temporary folder,
 * StartWithOutput sends both streams to files there, WaitExit reaps the child, and only then are
 * the files read and the folder deleted.
 */
#include "testing/sandbox/Run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

std::string ReadWholeFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t StartWithOutput(const std::string& program, const std::vector<std::string>& args, const fs::path& input,
                      const fs::path& outFile, const fs::path& errFile, const std::vector<std::string>& extraEnv) {
  int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_CLOEXEC);
  // O_APPEND makes every write land at the current end, so two descriptors on one file do not
  // overwrite each other.
  int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = (in >= 0 && out >= 0 && err >= 0) ? ::fork() : -1;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // putenv keeps the pointer instead of copying; the strings stay alive in the child until
    // execvp replaces it.
    for (const auto& e : extraEnv) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  // The child has its own copies after the fork, so the parent drops its descriptors whether or
  // not the start succeeded.
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  // A signal handled during the wait interrupts waitpid without the child having ended, so the
  // call is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

RunResult RunCaptured(const std::string& program, const std::vector<std::string>& args, const fs::path& input,
                      const std::vector<std::string>& extraEnv) {
  char tmpl[] = "/tmp/vaultory-run-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  fs::path dir = tmpl;
  RunResult r;
  pid_t pid = StartWithOutput(program, args, input, dir / "out", dir / "err", extraEnv);
  if (pid > 0) r.exitCode = WaitExit(pid);
  r.out = ReadWholeFile(dir / "out");
  r.err = ReadWholeFile(dir / "err");
  // With an error code, a failed cleanup does not throw and the captured result is still returned.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

}  // namespace testing_support
