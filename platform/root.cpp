#include "platform/root.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace plat {
namespace {

std::filesystem::path EnvPath(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  return std::filesystem::path(v);
}

void NoteOnce(const std::string& text) {
  static std::once_flag once;
  std::call_once(once, [&] { std::fprintf(stderr, "%s\n", text.c_str()); });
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

// A real folder (not a link) of this user that nobody else can use.
bool OwnPrivateFolder(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

std::mutex g_notesMu;
std::vector<std::string> g_notes;  // what was done to a runtime folder, for the program's log
std::vector<std::string> g_verified;  // folders found holding only this user's entries

void AddNote(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::lock_guard lock(g_notesMu);
  g_notes.push_back(text);
}

// Why the folder (this user's, open as fd) cannot be used as it stands; empty when it can. A folder
// found open is made private and emptied first: nothing others could put there (links, held lock
// files) is used. One that holds an entry of another user is never used.
std::string Unusable(const std::filesystem::path& p, int fd, const struct stat& st) {
  if ((st.st_mode & 0077) != 0) {
    if (::fchmod(fd, 0700) != 0) return "was found open and cannot be made private";
    if (!EmptyFolderAt(fd)) return "was found open and holds what cannot be removed";
    return {};
  }
  {
    std::lock_guard lock(g_notesMu);
    for (const auto& v : g_verified)
      if (v == p.string()) return {};  // private since: nobody else can have added anything
  }
  if (!OnlyOwnAt(fd)) return "holds entries of another user";
  std::lock_guard lock(g_notesMu);
  g_verified.push_back(p.string());
  return {};
}

// Opens p without following a link; throws unless it is a folder of this user.
int OpenOwnFolder(const std::filesystem::path& p, struct stat& st) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("runtime folder " + p.string() + " is refused: not a folder owned by this user");
  }
  return fd;
}

void MakeFolder(const std::filesystem::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create runtime folder " + p.string() + ": " + std::strerror(errno));
  }
}

// Creates the folder when missing; it must then be a real folder of ours. A folder planted by
// another user (or a link) is refused rather than used. A folder of ours that cannot be used as it
// stands is moved aside (kept, private) and a fresh one takes its name.
void EnsurePrivateFolder(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  MakeFolder(p);
  struct stat st {};
  int fd = OpenOwnFolder(p, st);
  std::string why = Unusable(p, fd, st);
  ::close(fd);
  if (why.empty()) return;
  std::filesystem::path aside;
  for (int i = 0; i < 100 && aside.empty(); ++i) {
    std::filesystem::path name = p;
    name += i == 0 ? ".aside" : ".aside-" + std::to_string(i);
    if (::renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      aside = name;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (aside.empty())
    throw std::runtime_error("runtime folder " + p.string() + " " + why + " and cannot be moved aside: " +
                             std::strerror(errno));
  ::chmod(aside.c_str(), 0700);
  AddNote("runtime folder " + p.string() + " " + why + ": moved aside to " + aside.string() +
          ", a new one is used");
  MakeFolder(p);
  fd = OpenOwnFolder(p, st);
  why = Unusable(p, fd, st);
  ::close(fd);
  if (!why.empty()) throw std::runtime_error("runtime folder " + p.string() + " " + why);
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
    // The session's runtime folder counts only when it is this user's own private folder;
    // otherwise (or without one) a folder under the home folder, which only the user can create
    // (a name in a shared folder could be taken first, or swapped, by another user).
    if (!xdg.empty() && OwnPrivateFolder(xdg)) {
      dir = xdg / "vaultory";
    } else {
      if (!xdg.empty()) NoteOnce("XDG_RUNTIME_DIR " + xdg.string() + " is not a private folder of this user: not used");
      dir = HomeDir() / ".cache" / "vaultory" / "run";
    }
  }
  EnsurePrivateFolder(dir);
  return dir;
}

std::vector<std::string> TakeRuntimeDirNotes() {
  std::lock_guard lock(g_notesMu);
  return std::exchange(g_notes, {});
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
