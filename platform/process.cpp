/*
 * Starts programs with fork and exec, waits for them, and finds or kills running ones by reading
 * /proc. Both spawn paths build an ExecPlan before fork, run ExecChild in the new process and
 * learn of a failure through a close-on-exec pipe: a pipe that closes without data means the exec
 * worked. Searches pass a predicate to ScanProcesses, and the kill functions open a pid
 * descriptor, match again and only then signal. A ChildProcess owns its pid descriptor and stores
 * the exit code once the child is reaped, so later waits never touch the old pid.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace plat {
namespace {

// Gives a new descriptor that the caller must close, or -1 with errno set, for instance on a
// kernel without this call.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Everything the child needs, prepared before fork (only async-signal-safe calls after it).
struct ExecPlan {
  std::string program;
  std::vector<std::string> argStore;
  // Points into argStore and ends with a null pointer. Moving the plan keeps these pointers valid,
  // as the vector hands over its buffer; a copied plan would still point into the original.
  std::vector<char*> argv;
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  std::string workDir;
  bool nullStdio = false;
  bool searchPath = false;
};

ExecPlan MakePlan(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const SpawnOptions& options) {
  ExecPlan plan;
  plan.program = program.string();
  // execvpe searches the PATH of this process, not a PATH given in extraEnv.
  plan.searchPath = plan.program.find('/') == std::string::npos;
  plan.argStore.push_back(plan.program);
  plan.argStore.insert(plan.argStore.end(), args.begin(), args.end());
  // Taken only once argStore is complete: a later push_back could move the strings and leave the
  // pointers dangling.
  for (auto& a : plan.argStore) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);

  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& extra : options.extraEnv) {
      auto eq = extra.find('=');
      // The comparison includes the '=', so an extra PATH=/x replaces PATH=/usr/bin but leaves
      // PATHS=1 alone. An extra without '=' replaces nothing.
      if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(extra).substr(0, eq + 1)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) plan.envStore.emplace_back(entry);
  }
  for (const auto& extra : options.extraEnv) plan.envStore.push_back(extra);
  for (auto& e : plan.envStore) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.workDir = options.workDir.string();
  plan.nullStdio = options.nullStdio;
  return plan;
}

// For kernels without close_range (or its close-on-exec flag): marks every descriptor from 3 up
// close-on-exec. Runs in the child after fork, so only async-signal-safe calls: the open
// descriptors are listed from /proc with getdents64, else every number up to the limit is tried.
void MarkDescriptorsCloseOnExec() {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // The records start with 64-bit fields, so the buffer is aligned for them.
    alignas(8) char buf[4096];
    for (;;) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        // Has the layout of the kernel's directory record. The name varies in length, so reclen
        // gives the distance to the next record.
        struct Entry {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        auto* e = reinterpret_cast<Entry*>(buf + off);
        int fd = 0;
        // Entries such as "." and ".." hold a non-digit and are skipped; "17" builds up as 1, then
        // 17.
        bool number = e->name[0] != '\0';
        for (const char* c = e->name; *c != '\0'; ++c) {
          if (*c < '0' || *c > '9') number = false;
          else fd = fd * 10 + (*c - '0');
        }
        // 0 to 2 must stay open for the program; dir itself already has the flag and is closed
        // below.
        if (number && fd > 2 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        off += e->reclen;
      }
    }
    ::close(dir);
    return;
  }
  rlimit lim{};
  // With a soft limit of 1024 the loop tries 3 to 1023. 65536 is used when the limit cannot be
  // read or is infinite, where the loop would practically never end.
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
}

// In the child after fork: set up and exec; on failure write errno to errFd and _exit.
[[noreturn]] void ExecChild(const ExecPlan& plan, int errFd) {
  // Default signal handling and an empty mask, as a freshly started program expects.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec, so it has to be reset here. SIGKILL and SIGSTOP
  // cannot be changed.
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::signal(s, SIG_DFL);
  }
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    if (plan.nullStdio) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // If 0, 1 or 2 was closed before, open may have returned that very number; closing it would
    // take the standard stream away again.
    if (devnull > 2) ::close(devnull);
  }
  // No descriptor of ours (bus sockets, locks, databases) leaks into the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) MarkDescriptorsCloseOnExec();
  // The close-on-exec flag leaves errFd open until an exec succeeds, so the failures below can
  // still be reported through it.
  int err = 0;
  // Changing folder comes before exec, so a relative program path with a slash, such as bin/tool,
  // is resolved from workDir.
  if (!plan.workDir.empty() && ::chdir(plan.workDir.c_str()) != 0) {
    err = errno;
  } else {
    if (plan.searchPath) {
      ::execvpe(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    } else {
      ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    }
    // Reached only when exec failed, since a successful one does not return.
    err = errno;
  }
  // _exit then ends the child without running exit handlers or flushing stdio buffers copied from
  // the parent.
  ssize_t w = ::write(errFd, &err, sizeof err);
  (void)w;
  ::_exit(127);
}

// Reads the child's exec error from the pipe: 0 when exec succeeded (pipe closed on exec).
int ReadExecError(int fd) {
  // The caller must have closed its own copy of the write end first, or this read would never see
  // the end of the pipe after a successful exec.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

// Follows the shell's convention: exit code 3 gives 3, an end by SIGKILL (9) gives 128 + 9 = 137.
// Anything else gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Process state letter from /proc/<pid>/stat; 0 when the process does not exist.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The program name in parentheses may itself contain ')', so the last one counts: in "42 (a) b)
  // S 1" the state S stands two characters after it.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Both sides of a name comparison must go through this. The size test keeps a name that is just
// ".exe" from becoming empty.
std::string ProgramKey(std::string_view name) {
  std::string n = Lower(name);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0) n.resize(n.size() - 4);
  return n;
}

// Real and effective uid of a process from /proc/<pid>/status.
bool ProcUids(pid_t pid, uid_t* real, uid_t* effective) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      // The line goes on with the saved and file system uids, which are not needed here.
      std::istringstream is(line.substr(4));
      unsigned long r = 0, e = 0;
      if (!(is >> r >> e)) return false;
      *real = static_cast<uid_t>(r);
      *effective = static_cast<uid_t>(e);
      return true;
    }
  }
  return false;
}

std::filesystem::path ProcExe(pid_t pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminator, so the returned length sets the end of the string.
  std::string exe(buf, static_cast<size_t>(n));
  // A program file replaced (or removed) while it runs still names its old path.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    exe.resize(exe.size() - kDeleted.size());
  }
  return exe;
}

// Compares whole path components, so /opt/app2/x is not inside /opt/app. The test is purely
// textual: symbolic links must be resolved beforehand, as CanonicalFolder does for the folder and
// the kernel does for /proc/<pid>/exe.
bool PathInside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  auto f = file.lexically_normal();
  auto d = folder.lexically_normal();
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di) {
    if (di->empty()) continue;  // trailing separator
    if (fi == f.end() || *fi != *di) return false;
    ++fi;
  }
  // A file equal to the folder has no component left and does not count as inside it.
  return fi != f.end();
}

// Empty when the folder cannot be resolved, for instance because it does not exist; the callers
// treat that as no match.
std::filesystem::path CanonicalFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto c = std::filesystem::canonical(folder, ec);
  return ec ? std::filesystem::path() : c;
}

// A live process of this user whose executable's name is `key`.
bool MatchesUser(pid_t pid, const std::string& key) {
  uid_t real = 0, effective = 0;
  if (!ProcUids(pid, &real, &effective)) return false;
  uid_t me = ::geteuid();
  // Both uids must be ours, so a program running set-uid as another user does not match.
  if (real != me || effective != me) return false;
  char state = ProcState(pid);
  // 0 means the process has gone, Z is a zombie and X is dead.
  if (state == 0 || state == 'Z' || state == 'X') return false;
  auto exe = ProcExe(pid);
  if (exe.empty()) return false;
  return ProgramKey(exe.filename().string()) == key;
}

bool MatchesOwn(pid_t pid, const std::string& key, const std::filesystem::path& canonicalFolder) {
  // Needed because PathInside accepts any non-empty path when the folder has no components.
  if (canonicalFolder.empty()) return false;
  return MatchesUser(pid, key) && PathInside(ProcExe(pid), canonicalFolder);
}

// Collects the pids that `match` accepts. The result is a snapshot: a process may end, and its pid
// be reused, before the caller acts on it.
template <typename Match>
std::vector<pid_t> ScanProcesses(Match&& match) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // Keeps only names that are wholly a positive number; "self" or "12ab" is passed over.
    if (end == e->d_name || *end != '\0' || v <= 0) continue;
    pid_t pid = static_cast<pid_t>(v);
    // Leaving ourselves out keeps the kill functions from ending their own caller.
    if (pid == ::getpid()) continue;
    if (match(pid)) found.push_back(pid);
  }
  ::closedir(d);
  // KillOwnPrograms with firstOnly relies on the ascending order.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Takes over the descriptor; setting the source to -1 keeps its destructor from closing it.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), exit_(other.exit_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Self-assignment would otherwise close the descriptor that the object goes on using.
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    exit_ = other.exit_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

// With a pid descriptor, poll waits for it to become readable, which happens when the child ends,
// and waitpid then collects the status. A time-out leaves exit_ unset, so the call can be
// repeated.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  if (pidfd_ >= 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Worked out anew after each interrupted poll. Rounding up keeps a rest of 0.4 ms from
      // becoming a time-out of 0 and ending the wait early; a deadline already past gives 0, a
      // single check.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{pidfd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
      if (r > 0) break;
      if (r == 0) return std::nullopt;
      if (errno != EINTR) break;
    }
  }
  int status = 0;
  pid_t r;
  if (pidfd_ < 0) {
    // No pid descriptor: poll the child.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // WNOHANG returns 0 while the child runs. The deadline is tested after waitpid, so a time-out
    // of 0 still looks once, as Running needs.
    for (;;) {
      r = ::waitpid(pid_, &status, WNOHANG);
      if (r != 0 || std::chrono::steady_clock::now() >= deadline) break;
      ::usleep(2000);
    }
    if (r == 0) return std::nullopt;
  } else {
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
  }
  if (r == pid_) {
    exit_ = DecodeStatus(status);
  } else if (r < 0) {
    // The real exit code is lost, but storing a value keeps later calls from waiting on this pid
    // again.
    exit_ = -1;  // reaped elsewhere
  }
  return exit_;
}

int ChildProcess::Wait() {
  for (;;) {
    // poll takes its time-out as an int of milliseconds; 24 hours is 86,400,000 and fits, so a
    // long wait runs in rounds of a day.
    auto r = Wait(std::chrono::hours(24));
    if (r) return *r;
    // Without a child the timed Wait returns nullopt at once, and this loop would never end.
    if (pid_ <= 0) return -1;
  }
}

bool ChildProcess::Running() {
  if (exit_ || pid_ <= 0) return false;
  // A zero time-out only checks. If the child has ended, this reaps it, and exit_ keeps the code
  // for a later Wait.
  return !Wait(std::chrono::milliseconds(0)).has_value();
}

bool ChildProcess::Kill() {
  if (exit_ || pid_ <= 0) return false;
  // Only sends the signal; the child still has to be reaped with Wait.
  if (pidfd_ >= 0) return PidfdSignal(pidfd_, SIGKILL) == 0;
  return ::kill(pid_, SIGKILL) == 0;
}

std::optional<ChildProcess> Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const SpawnOptions& options) {
  if (program.empty()) return std::nullopt;
  // Built before fork because the child must not allocate: another thread may have held the heap
  // lock at the moment of the fork.
  ExecPlan plan = MakePlan(program, args, options);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(pipeFds[0]);
    ExecChild(plan, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  // Blocks until the child has either replaced itself with the program or reported an error.
  int err = ReadExecError(pipeFds[0]);
  ::close(pipeFds[0]);
  ChildProcess child;
  child.pid_ = pid;
  // A child that has ended but is not reaped still holds its pid, so this cannot open a stranger.
  // On -1, Wait falls back to polling with waitpid.
  child.pidfd_ = PidfdOpen(pid);
  if (err != 0) {
    // The child exits after reporting its error; reaping it here leaves no zombie behind.
    child.Wait();
    return std::nullopt;
  }
  return child;
}

std::optional<pid_t> SpawnDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
  if (program.empty()) return std::nullopt;
  ExecPlan plan = MakePlan(program, args, options);
  // errPipe carries the exec error as in Spawn; pidPipe carries the program's pid, which only the
  // intermediate process learns.
  int errPipe[2], pidPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::nullopt;
  }
  pid_t mid = ::fork();
  if (mid < 0) {
    for (int fd : {errPipe[0], errPipe[1], pidPipe[0], pidPipe[1]}) ::close(fd);
    return std::nullopt;
  }
  if (mid == 0) {
    // Intermediate: new session, fork the program, report its pid and leave, so the program is
    // adopted by init (or the session's subreaper) and never becomes our zombie.
    ::close(errPipe[0]);
    ::close(pidPipe[0]);
    ::setsid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pidPipe[1]);
      ExecChild(plan, errPipe[1]);
    }
    // A failed fork sends -1, which the parent rejects below.
    ssize_t w = ::write(pidPipe[1], &pid, sizeof pid);
    (void)w;
    ::_exit(pid > 0 ? 0 : 1);
  }
  ::close(errPipe[1]);
  ::close(pidPipe[1]);
  int status = 0;
  // The intermediate leaves right after its write, so this wait is short, and the pid stays
  // readable in the pipe after its writer has gone.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = -1;
  ssize_t n;
  do {
    n = ::read(pidPipe[0], &pid, sizeof pid);
  } while (n < 0 && errno == EINTR);
  ::close(pidPipe[0]);
  int err = ReadExecError(errPipe[0]);
  ::close(errPipe[0]);
  // n differs when the intermediate ended before writing the pid. After a failed exec the pid
  // belongs to a process that is exiting, so it is not handed out.
  if (n != static_cast<ssize_t>(sizeof pid) || pid <= 0 || err != 0) return std::nullopt;
  return pid;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  char state = ProcState(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

bool WaitProcessEnd(pid_t pid, std::chrono::milliseconds timeout) {
  if (!ProcessAlive(pid)) return true;
  int fd = PidfdOpen(pid);
  // Either the process ended since the check above or no descriptor can be had; the present state
  // is then reported without waiting.
  if (fd < 0) return !ProcessAlive(pid);
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    // Readable means ended. This works for processes that are not our children, where waitpid
    // would fail.
    if (r > 0) {
      ended = true;
      break;
    }
    if (r == 0 || errno != EINTR) break;
  }
  ::close(fd);
  return ended || !ProcessAlive(pid);
}

std::vector<pid_t> FindOwnPrograms(std::string_view name, const std::filesystem::path& installFolder) {
  auto folder = CanonicalFolder(installFolder);
  if (folder.empty() || name.empty()) return {};
  std::string key = ProgramKey(name);
  return ScanProcesses([&](pid_t pid) { return MatchesOwn(pid, key, folder); });
}

std::vector<pid_t> FindUserPrograms(std::string_view name) {
  if (name.empty()) return {};
  std::string key = ProgramKey(name);
  return ScanProcesses([&](pid_t pid) { return MatchesUser(pid, key); });
}

int KillUserPrograms(std::string_view name) {
  int killed = 0;
  std::string key = ProgramKey(name);
  for (pid_t pid : FindUserPrograms(name)) {
    // Opened before the second match: if the pid is reused after this, the signal goes to the
    // ended process and fails instead of hitting the newcomer.
    int fd = PidfdOpen(pid);
    if (fd < 0) continue;
    if (MatchesUser(pid, key) && PidfdSignal(fd, SIGKILL) == 0) ++killed;
    ::close(fd);
  }
  return killed;
}

// Unlike the searches, this does not leave out the calling process.
bool IsOwnProgram(pid_t pid, std::string_view name, const std::filesystem::path& installFolder) {
  auto folder = CanonicalFolder(installFolder);
  return pid > 0 && MatchesOwn(pid, ProgramKey(name), folder);
}

int KillOwnPrograms(std::string_view name, const std::filesystem::path& installFolder, bool firstOnly) {
  int killed = 0;
  auto folder = CanonicalFolder(installFolder);
  std::string key = ProgramKey(name);
  for (pid_t pid : FindOwnPrograms(name, installFolder)) {
    int fd = PidfdOpen(pid);
    if (fd < 0) continue;
    // The pid file descriptor pins this process: check it is still ours, then signal through it.
    if (MatchesOwn(pid, key, folder) && PidfdSignal(fd, SIGKILL) == 0) ++killed;
    ::close(fd);
    // Stops after the first signal that succeeded, so when the lowest pid has gone meanwhile the
    // next one is tried.
    if (firstOnly && killed > 0) break;
  }
  return killed;
}

bool OpenWithDesktop(std::string_view target) {
  if (target.empty() || target.front() == '-') return false;
  SpawnOptions options;
  options.nullStdio = true;
  // True says only that xdg-open was started, not that it could open the target.
  return SpawnDetached("xdg-open", {std::string(target)}, options).has_value();
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

}  // namespace plat
