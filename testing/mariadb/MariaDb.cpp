/*
 * Sets up a throwaway MariaDB server in a fresh temporary folder and drives it with the
 * command-line client. The constructor works in a fixed order: install the data files, start the
 * server, poll with a passwordless client file until a query succeeds, set the root password, then
 * rewrite the client file to hold it. Run, Sql and Load all go through Client, which names that
 * file, so later calls depend on the last step. Stop serves both the destructor and the
 * constructor's failure paths.
 */
#include "testing/mariadb/MariaDb.h"
#include "testing/sandbox/Run.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// An option-file value in double quotes, with backslash and quote escaped.
std::string Quoted(const std::string& v) {
  // For example, the value a"b\c comes out as "a\"b\\c".
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

MariaDb::MariaDb(MariaDbOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/vaultory-mariadb-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  socket_ = folder_ / "server.sock";
  clientConfig_ = folder_ / "client.cnf";
  std::string user;
  // mariadbd refuses to run as root unless --user names that account; for other users the name
  // stays empty and the option is left out.
  if (::geteuid() == 0) {
    if (passwd* pw = ::getpwuid(0)) user = pw->pw_name;
  }
  std::vector<std::string> install = {"--no-defaults", "--datadir=" + (folder_ / "data").string(),
                                      "--auth-root-authentication-method=normal", "--skip-test-db",
                                      "--skip-name-resolve", "--tmpdir=" + (folder_ / "tmp").string()};
  if (!user.empty()) install.push_back("--user=" + user);
  std::filesystem::create_directories(folder_ / "tmp");
  SqlResult inst = RunCaptured("mariadb-install-db", install);
  if (inst.exitCode != 0) {
    std::string why = "mariadb-install-db failed (" + std::to_string(inst.exitCode) + "): " + inst.err + inst.out;
    // A throwing constructor does not run the destructor, so each failure path from here on calls
    // Stop itself to end the server and remove the folder.
    Stop();
    throw std::runtime_error(why);
  }
  std::vector<std::string> server = {"--no-defaults",
                                     "--datadir=" + (folder_ / "data").string(),
                                     "--socket=" + socket_.string(),
                                     "--tmpdir=" + (folder_ / "tmp").string(),
                                     "--skip-networking",
                                     "--pid-file=" + (folder_ / "server.pid").string(),
                                     "--log-error=" + (folder_ / "server.err").string(),
                                     "--innodb-buffer-pool-size=16M",
                                     "--innodb-log-file-size=8M",
                                     "--innodb-flush-log-at-trx-commit=0",
                                     "--skip-log-bin",
                                     "--skip-name-resolve",
                                     "--character-set-server=utf8mb4",
                                     "--collation-server=utf8mb4_general_ci"};
  if (!user.empty()) server.push_back("--user=" + user);
  pid_ = StartWithOutput("/usr/sbin/mariadbd", server, {}, folder_ / "server.out", folder_ / "server.out");
  if (pid_ <= 0) {
    Stop();
    throw std::runtime_error("mariadbd could not be started");
  }
  // Until it answers on the socket (as root without a password, the state after installation).
  {
    // The enclosing block closes the stream, so the file is completely written before the first
    // client reads it.
    std::ofstream cfg(clientConfig_);
    cfg << "[client]\nuser=root\nsocket=" << Quoted(socket_.string()) << "\ndefault-character-set=utf8mb4\n";
  }
  ::chmod(clientConfig_.c_str(), 0600);
  auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
  bool up = false;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A server that ended early is reaped here and pid_ is reset, so Stop cannot signal a process
    // id that the system has given to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    // The socket file alone does not prove that the server answers, so a query has to succeed as
    // well.
    if (fs::exists(socket_) && Run("select 1").exitCode == 0) {
      up = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
    // The log is read before Stop, which deletes the folder it lies in.
    std::string why = "mariadbd did not come up: " + Log();
    Stop();
    throw std::runtime_error(why);
  }
  SqlResult set = Run("ALTER USER root@localhost IDENTIFIED BY " + [&] {
    std::string q = "'";
    for (char c : options_.rootPassword) {
      if (c == '\'' || c == '\\') q += '\\';
      q += c;
    }
    return q + "'";
  }());
  if (set.exitCode != 0) {
    std::string why = "root password not set: " + set.err;
    Stop();
    throw std::runtime_error(why);
  }
  // The server now wants the password, so the passwordless file is replaced. Truncating an
  // existing file keeps its 0600 mode.
  std::ofstream cfg(clientConfig_, std::ios::trunc);
  cfg << "[client]\nuser=root\npassword=" << Quoted(options_.rootPassword) << "\nsocket=" << Quoted(socket_.string())
      << "\ndefault-character-set=utf8mb4\n";
}

MariaDb::~MariaDb() { Stop(); }

// Sends SIGTERM and polls up to 400 times at 50 ms, about 20 seconds, before it turns to SIGKILL.
// With pid_ back at -1 a repeated call skips this part, and an error in removing the folder is
// ignored.
void MariaDb::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_);
      pid_ = -1;
    }
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

SqlResult MariaDb::Client(const std::vector<std::string>& args, const fs::path& input) const {
  // The MariaDB programs accept --defaults-file only as the first argument, so the caller's
  // arguments come after it.
  std::vector<std::string> all = {"--defaults-file=" + clientConfig_.string()};
  all.insert(all.end(), args.begin(), args.end());
  return RunCaptured("mariadb", all, input);
}

SqlResult MariaDb::Run(const std::string& sql, const std::string& database) const {
  std::vector<std::string> args = {"-N", "-B", "-e", sql};
  if (!database.empty()) args.push_back(database);
  return Client(args, {});
}

std::string MariaDb::Sql(const std::string& sql, const std::string& database) const {
  SqlResult r = Run(sql, database);
  if (r.exitCode != 0) throw std::runtime_error("SQL failed: " + sql + ": " + r.err);
  return r.out;
}

void MariaDb::Load(const fs::path& sqlFile, const std::string& database) const {
  SqlResult r = Client({database}, sqlFile);
  if (r.exitCode != 0) throw std::runtime_error("loading " + sqlFile.string() + " failed: " + r.err);
}

// Joins the server's own error log with the captured process output, as a start that fails early
// may have written only to the latter.
std::string MariaDb::Log() const { return ReadWholeFile(folder_ / "server.err") + ReadWholeFile(folder_ / "server.out"); }

}  // namespace testing_support
