/*
 * Forks helper processes for tests: one kind runs a function and hands back its exit code, the
 * other takes a resource and keeps it until killed. The holding child reports through a pipe
 * whether it succeeded, and the constructor waits for that byte.
 */
#include "testing/sandbox/Child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

int RunInChild(const std::function<int()>& f) {
  pid_t kid = ::fork();
  if (kid < 0) return 98;
  if (kid == 0) {
    // Stays 97 when f throws; 98 means that fork failed.
    int code = 97;
    try {
      code = f();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(kid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

HoldingChild::HoldingChild(const std::function<std::shared_ptr<void>()>& take) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after prctl, so an earlier end is detected
    // by the changed parent id.
    if (::getppid() != parent) ::_exit(0);  // the test process is already gone
    std::shared_ptr<void> held;
    try {
      held = take();
    } catch (...) {
    }
    char c = held ? 'y' : 'n';
    (void)::write(fds[1], &c, 1);
    ::close(fds[1]);
    if (!held) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  ssize_t n;
  while ((n = ::read(fds[0], &c, 1)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // A child that dies before writing gives end of file, n == 0, and so counts as not ready.
  ready_ = n == 1 && c == 'y';
}

HoldingChild::~HoldingChild() { Kill(); }

bool HoldingChild::Kill() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace testing_support
