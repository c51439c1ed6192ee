#include "platform/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace plat {
namespace {

std::filesystem::path EnvPath(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  return std::filesystem::path(v);
}

std::filesystem::path HomeDir() {
  auto home = EnvPath("HOME");
  return home.empty() ? std::filesystem::path("/tmp") : home;
}

void EnsurePrivateFolder(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ::chmod(p.c_str(), 0700);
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
    dir = xdg.empty() ? std::filesystem::path("/tmp/vaultory-" + std::to_string(::getuid())) : xdg / "vaultory";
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

std::filesystem::path DefaultInstallDir() {
  auto root = MachineRoot();
  if (!root.empty()) return root / "install";
  return HomeDir() / ".local/share/Vaultory";
}

}  // namespace plat
