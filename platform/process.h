#pragma once
// Processes: spawn with an argv vector (never through a shell), detached or waited with a
// time-out; find and kill only our own programs; open a path or address with the desktop.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct SpawnOptions {
  std::filesystem::path workDir;     // empty: the current folder
  bool nullStdio = false;            // stdin, stdout and stderr to /dev/null (stdin always is)
  std::vector<std::string> extraEnv; // "NAME=value" entries added to (or replacing in) the environment
};

// A child process we started and wait for. Not copyable; the destructor does not kill or wait
// (a child that was never waited is reaped by nobody, so callers wait or Detach()).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Valid() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Waits up to `timeout` for the child to end and reaps it. The exit code, or 128 + signal
  // number when a signal ended it; nullopt when it still runs after the time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Waits without a limit.
  int Wait();
  // True while the child runs (a child that has ended and is not yet reaped is not running).
  bool Running();
  // SIGKILL to the child (only while it is not yet reaped, so never to a recycled pid).
  bool Kill();

 private:
  friend std::optional<ChildProcess> Spawn(const std::filesystem::path&, const std::vector<std::string>&,
                                           const SpawnOptions&);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_;
};

// Starts `program` with argv[0] = program and then `args`. A program without a slash is looked
// up in PATH. nullopt when it could not be started (missing, not executable, bad folder).
std::optional<ChildProcess> Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const SpawnOptions& options = {});

// Starts the program detached (its own session, not our child, never a zombie of ours).
// Returns its pid, or nullopt when it could not be started.
std::optional<pid_t> SpawnDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options = {});

// True while the process exists and has not ended (a zombie counts as ended).
bool ProcessAlive(pid_t pid);

// Waits up to `timeout` for any process (child or not) to end. True when it has ended (or never
// existed). For a child of ours this does not reap it.
bool WaitProcessEnd(pid_t pid, std::chrono::milliseconds timeout);

// Processes of our own: same uid, executable `name` (compared without case and without a trailing
// ".exe", so "Steward.exe" finds the program "Steward") lying inside `installFolder`. A program
// replaced on disk while it runs still counts. Sorted by pid.
std::vector<pid_t> FindOwnPrograms(std::string_view name, const std::filesystem::path& installFolder);

// Kills (SIGKILL) the processes FindOwnPrograms finds; with firstOnly only the lowest pid.
// Each one is checked again through a pid file descriptor right before the signal, so a pid that
// was recycled by a stranger meanwhile is left alone. Returns how many were signalled.
int KillOwnPrograms(std::string_view name, const std::filesystem::path& installFolder, bool firstOnly = false);

// Processes of this user (same real and effective uid) whose executable is `name` (compared as
// FindOwnPrograms does), wherever it lies: the outside programs a user runs under a known name.
// Sorted by pid; never this process.
std::vector<pid_t> FindUserPrograms(std::string_view name);
// Kills (SIGKILL) what FindUserPrograms finds, each checked again through a pid file descriptor
// right before the signal. Returns how many were signalled.
int KillUserPrograms(std::string_view name);

// True when pid is one of our programs as FindOwnPrograms defines it.
bool IsOwnProgram(pid_t pid, std::string_view name, const std::filesystem::path& installFolder);

// Opens a file, folder or address with the desktop's handler (xdg-open, detached). A target that
// starts with '-' is refused (it would be read as an option).
bool OpenWithDesktop(std::string_view target);

// Gives the memory this process has freed back to the system: the allocator keeps what threads
// freed in its heaps otherwise (tens of MB after a backup run's workers).
void ReleaseFreeMemory();

}  // namespace plat
