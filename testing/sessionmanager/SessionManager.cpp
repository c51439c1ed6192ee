/*
 * Runs the session manager program as a child and talks to it over two pipes: commands go to its
 * stdin, and a reader thread splits its stdout into lines_. The mutex guards lines_ and ended_,
 * and each read or end of output wakes the waiting methods, which search the stored lines. The
 * constructor blocks until the first line, which carries the address, or for up to 10 seconds.
 */
#include "testing/sessionmanager/SessionManager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace testing_support {

namespace {
std::filesystem::path StandIn() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "vaultory-session-manager";
}
}  // namespace

SessionManager::SessionManager() {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below do
  // not carry the flag and survive.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], STDOUT_FILENO);
  const std::string program = StandIn().string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  // Here pid_ stays -1 and no reader runs; the destructor only has the two pipe ends to close.
  if (rc != 0) return;
  pid_ = pid;
  reader_ = std::thread([this] { Read(); });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_ || !lines_.empty(); });
  // The prefix is 16 characters long, so substr(16) leaves the bare address.
  if (!lines_.empty() && lines_[0].rfind("SESSION_MANAGER=", 0) == 0) address_ = lines_[0].substr(16);
}

SessionManager::~SessionManager() {
  if (in_ >= 0) {
    Send("quit");
    ::close(in_);
  }
  if (pid_ > 0) {
    // Up to 100 polls 20 ms apart give the child about 2 seconds to quit before it is killed.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The child's end closes the write side, which ends the reader's blocking read; out_ is closed
  // only after the join because the reader still uses it.
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

void SessionManager::Read() {
  std::string pending;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    // A read may stop mid-line: "result pro" waits here until "ceeding\n" completes it.
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    std::lock_guard<std::mutex> lock(mu_);
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool SessionManager::Send(const std::string& command) {
  std::string line = command + "\n";
  return in_ >= 0 && ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int SessionManager::WaitLine(const std::string& line, std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  int found = -1;
  // Each wake-up rescans from `from`, so a line that arrived before the call counts too. Once
  // output has ended, the wait stops early with -1.
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i] == line) {
        found = static_cast<int>(i);
        return true;
      }
    return ended_;
  });
  return found;
}

std::string SessionManager::WaitResult(std::chrono::milliseconds timeout, size_t from) {
  std::unique_lock<std::mutex> lock(mu_);
  std::string result;
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].rfind("result ", 0) == 0) {
        result = lines_[i].substr(7);
        return true;
      }
    return ended_;
  });
  return result;
}

std::vector<std::string> SessionManager::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string SessionManager::Transcript() const {
  std::string all;
  // Lines() takes the mutex itself, so it must not be held here.
  for (const auto& l : Lines()) all += l + "\n";
  return all;
}

}  // namespace testing_support
