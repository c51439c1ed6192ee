// Product database cipher service: EncryptDB/DecryptDB run the helper program
// vaultory-dbcipher (which carries SQLCipher) beside this module, handing it the key on a pipe.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "libs/Dbshim/Dbshim.h"
#include "platform/registry.h"

extern char** environ;

namespace SQLite {
namespace {

constexpr const char* kHelperName = "vaultory-dbcipher";
// The product files' key; a setting, so that it can be changed without a new build.
constexpr const char* kKeySetting = "ProductDbKey";
constexpr const char* kDefaultKey = "Hollin#Ledgera!2012";

bool IsExecutable(const std::filesystem::path& p) { return ::access(p.c_str(), X_OK) == 0; }

std::filesystem::path FindHelper() {
  // Beside the module holding this code (a program or a shared library), then beside the program.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&FindHelper), &info) != 0 && info.dli_fname != nullptr) {
    std::error_code ec;
    auto self = std::filesystem::canonical(info.dli_fname, ec);
    if (!ec) {
      auto p = self.parent_path() / kHelperName;
      if (IsExecutable(p)) return p;
    }
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto p = exe.parent_path() / kHelperName;
    if (IsExecutable(p)) return p;
  }
  return {};
}

bool RunHelper(const char* mode, const std::string& hostPath) {
  auto helper = FindHelper();
  if (helper.empty()) return false;
  std::string key = plat::Setting(kKeySetting, kDefaultKey);
  if (key.empty() || key.size() > 4000 || key.find('\n') != std::string::npos) return false;
  key += '\n';

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // The key fits in the pipe's buffer: write it before the child exists, so a child that ends
  // early can never leave us writing into a closed pipe.
  bool wrote = ::write(fds[1], key.data(), key.size()) == static_cast<ssize_t>(key.size());
  ::close(fds[1]);
  if (!wrote) {
    ::close(fds[0]);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  // Whatever else is open here (sockets, databases, locks) stays out of the helper, even a
  // descriptor another thread opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string helperPath = helper.string();
  std::string modeArg = mode;
  std::string fileArg = hostPath;
  char* argv[] = {helperPath.data(), modeArg.data(), fileArg.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, helperPath.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool EncryptDB(const std::string& hostPath) { return RunHelper("encrypt", hostPath); }

bool DecryptDB(const std::string& hostPath) { return RunHelper("decrypt", hostPath); }

}  // namespace SQLite
