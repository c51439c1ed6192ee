#include "platform/root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <vector>

namespace plat {
namespace {

std::filesystem::path EnvPath(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  return std::filesystem::path(v);
}

// The user's home folder: HOME, else the account's entry. Never a shared folder.
std::filesystem::path HomeDir() {
  auto home = EnvPath("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return found->pw_dir;
  throw std::runtime_error("the home folder of this user is not known (HOME is not set)");
}

// Creates the folder when missing; it must then be a real folder of ours that only we can use.
// A folder planted by another user (or a link to one) is refused rather than used.
void EnsurePrivateFolder(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create runtime folder " + p.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw std::runtime_error("runtime folder " + p.string() + " is not a folder owned by this user");
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(p.c_str(), 0700) != 0) {
    throw std::runtime_error("runtime folder " + p.string() + " cannot be made private");
  }
}

}  // namespace

std::filesystem::path MachineRoot() { return EnvPath("VAULTORY_ROOT"); }

std::filesystem::path ConfigDir() {
  auto root = MachineRoot();
  if (!root.empty()) return root / "config";
  auto xdg = EnvPath("XDG_CONFIG_HOME");
  return (xdg.empty() ? HomeDir() / ".config" : xdg) / "vaultory";
}

std::filesystem::path RuntimeDir() {
  std::filesystem::path dir;
  auto root = MachineRoot();
  if (!root.empty()) {
    dir = root / "run";
  } else {
    auto xdg = EnvPath("XDG_RUNTIME_DIR");
    // Without a runtime folder of the session: one under the home folder, which only the user can
    // create (a name in the shared /tmp could be taken first by another user).
    dir = xdg.empty() ? HomeDir() / ".cache" / "vaultory" / "run" : xdg / "vaultory";
  }
  EnsurePrivateFolder(dir);
  return dir;
}

std::string ShmPrefix() {
  // Shared memory names are global: tie them to the user and to the machine root.
  auto root = MachineRoot();
  size_t h = std::hash<std::string>{}(root.string());
  char buf[64];
  std::snprintf(buf, sizeof buf, "/vaultory-%u-%zx-", static_cast<unsigned>(::getuid()), h);
  return buf;
}

std::string EncodeObjectName(std::string_view name, size_t maxLen) {
  static const char* hex = "0123456789ABCDEF";
  std::string enc;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (plain) {
      enc += ch;
    } else {
      enc += '%';
      enc += hex[c >> 4];
      enc += hex[c & 15];
    }
  }
  if (enc.size() > maxLen) {
    char h[32];
    std::snprintf(h, sizeof h, "~%zx", std::hash<std::string_view>{}(name));
    enc = enc.substr(0, maxLen > 20 ? maxLen - 20 : 0) + h;
  }
  return enc;
}

std::filesystem::path DefaultInstallDir() {
  auto root = MachineRoot();
  if (!root.empty()) return root / "install";
  return HomeDir() / ".local/share/Vaultory";
}

}  // namespace plat
