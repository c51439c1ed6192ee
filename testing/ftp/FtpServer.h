#pragma once
// The FTP log server of the tests: Debian's pyftpdlib (/usr/bin/python3) on loopback with one
// user, logging every command and every stored file.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testing_support {

struct FtpServerOptions {
  std::string user;
  std::string password;
  std::filesystem::path root;  // the user's home; "backuplog/" is made in it
};

// Starts the server and waits until it listens; throws std::runtime_error when it cannot.
// Stops it on destruction (it also ends when the test process ends).
class FtpServer {
 public:
  explicit FtpServer(FtpServerOptions options);
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  int Port() const { return port_; }
  const std::filesystem::path& Root() const { return options_.root; }
  // "CMD <VERB> <arg>" (PASS without its argument), "LOGIN <user>", "LOGIN_FAILED <user>",
  // "STORED <path under the root>".
  std::vector<std::string> Log() const;
  // Waits (polling) until a log line equals `line`.
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout) const;

 private:
  FtpServerOptions options_;
  std::filesystem::path logFile_;
  int port_ = 0;
  std::optional<plat::ChildProcess> child_;
};

}  // namespace testing_support
