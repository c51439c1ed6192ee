#pragma once
// The tests' session manager: the stand-in program vaultory-session-manager started on a local
// socket of its own, its events collected as lines, commands written to it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class SessionManager {
 public:
  // Starts the stand-in from the folder of the built programs; Started() tells whether it listens.
  SessionManager();
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  bool Started() const { return !address_.empty(); }
  // The value of SESSION_MANAGER for its clients.
  const std::string& Address() const { return address_; }
  std::string Env() const { return "SESSION_MANAGER=" + address_; }

  // "save-yourself shutdown", "save-yourself logout-none", "save-yourself plain", "die".
  bool Send(const std::string& command);
  // Waits for the line `line` at or after index `from` of Lines(); its index, or -1 on time-out.
  int WaitLine(const std::string& line, std::chrono::milliseconds timeout, size_t from = 0);
  // Waits for the next "result ..." line after index `from`: "cancelled", "proceeding", or "" on time-out.
  std::string WaitResult(std::chrono::milliseconds timeout, size_t from);
  std::vector<std::string> Lines() const;
  std::string Transcript() const;

 private:
  void Read();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string address_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace testing_support
