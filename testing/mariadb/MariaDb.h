#pragma once
// Test peer for the Tallyx product database: a private MariaDB server in a temporary folder,
// reached through its Unix socket, with a root password. Started by the constructor, stopped
// (and its folder removed) by the destructor. The real client programs (mariadb, mysqldump)
// talk to it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/sandbox/Run.h"

namespace testing_support {

struct MariaDbOptions {
  std::string rootPassword = "root-test-pw";
  std::chrono::milliseconds startTimeout{60000};
};

// Rows as the client prints them in batch mode (tab-separated, no column names).
using SqlResult = RunResult;

class MariaDb {
 public:
  // Throws std::runtime_error when the server cannot be set up or started.
  explicit MariaDb(MariaDbOptions options = {});
  ~MariaDb();
  MariaDb(const MariaDb&) = delete;
  MariaDb& operator=(const MariaDb&) = delete;

  const std::filesystem::path& Socket() const { return socket_; }
  const std::string& RootPassword() const { return options_.rootPassword; }
  pid_t Pid() const { return pid_; }

  // Runs statements through the mariadb client as root (default character set utf8mb4).
  SqlResult Run(const std::string& sql, const std::string& database = "") const;
  // The same; throws std::runtime_error when the client fails. Returns its output.
  std::string Sql(const std::string& sql, const std::string& database = "") const;
  // Feeds a file of statements to the client (a restore of a dump). Throws on failure.
  void Load(const std::filesystem::path& sqlFile, const std::string& database) const;
  // The server's error log so far (for failure messages).
  std::string Log() const;

 private:
  SqlResult Client(const std::vector<std::string>& args, const std::filesystem::path& input) const;
  void Stop();

  MariaDbOptions options_;
  std::filesystem::path folder_, socket_, clientConfig_;
  pid_t pid_ = -1;
};


}  // namespace testing_support
