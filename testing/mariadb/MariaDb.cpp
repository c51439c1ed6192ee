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

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An option-file value in double quotes, with backslash and quote escaped.
std::string Quoted(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

[[noreturn]] void ExecChild(const std::string& program, const std::vector<std::string>& args, int in, int out,
                            int err) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(program.c_str(), argv.data());
  ::_exit(127);
}

pid_t Start(const std::string& program, const std::vector<std::string>& args, const fs::path& input,
            const fs::path& outFile, const fs::path& errFile) {
  int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t pid = (in >= 0 && out >= 0 && err >= 0) ? ::fork() : -1;
  if (pid == 0) ExecChild(program, args, in, out, err);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

MariaDb::MariaDb(MariaDbOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/vaultory-mariadb-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  socket_ = folder_ / "server.sock";
  clientConfig_ = folder_ / "client.cnf";
  std::string user;
  if (::geteuid() == 0) {
    if (passwd* pw = ::getpwuid(0)) user = pw->pw_name;
  }
  std::vector<std::string> install = {"--no-defaults", "--datadir=" + (folder_ / "data").string(),
                                      "--auth-root-authentication-method=normal", "--skip-test-db",
                                      "--skip-name-resolve"};
  if (!user.empty()) install.push_back("--user=" + user);
  SqlResult inst = RunCaptured("mariadb-install-db", install);
  if (inst.exitCode != 0) {
    std::string why = "mariadb-install-db failed (" + std::to_string(inst.exitCode) + "): " + inst.err + inst.out;
    Stop();
    throw std::runtime_error(why);
  }
  std::vector<std::string> server = {"--no-defaults",
                                     "--datadir=" + (folder_ / "data").string(),
                                     "--socket=" + socket_.string(),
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
  pid_ = Start("/usr/sbin/mariadbd", server, {}, folder_ / "server.out", folder_ / "server.out");
  if (pid_ <= 0) {
    Stop();
    throw std::runtime_error("mariadbd could not be started");
  }
  // Until it answers on the socket (as root without a password, the state after installation).
  {
    std::ofstream cfg(clientConfig_);
    cfg << "[client]\nuser=root\nsocket=" << Quoted(socket_.string()) << "\ndefault-character-set=utf8mb4\n";
  }
  ::chmod(clientConfig_.c_str(), 0600);
  auto deadline = std::chrono::steady_clock::now() + options_.startTimeout;
  bool up = false;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    if (fs::exists(socket_) && Run("select 1").exitCode == 0) {
      up = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up) {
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
  std::ofstream cfg(clientConfig_, std::ios::trunc);
  cfg << "[client]\nuser=root\npassword=" << Quoted(options_.rootPassword) << "\nsocket=" << Quoted(socket_.string())
      << "\ndefault-character-set=utf8mb4\n";
}

MariaDb::~MariaDb() { Stop(); }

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
      WaitChild(pid_);
      pid_ = -1;
    }
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

SqlResult MariaDb::Client(const std::vector<std::string>& args, const fs::path& input) const {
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

std::string MariaDb::Log() const { return ReadAll(folder_ / "server.err") + ReadAll(folder_ / "server.out"); }

}  // namespace testing_support
