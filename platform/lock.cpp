#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "platform/root.h"

namespace plat {
namespace {

// Lock file of a name: characters outside [A-Za-z0-9._-] are written as %XX, so that names such
// as "Global\\X" stay one file in the runtime folder.
std::filesystem::path LockFile(std::string_view name) {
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
  if (enc.size() > 200) {
    char h[32];
    std::snprintf(h, sizeof h, "~%zx", std::hash<std::string_view>{}(name));
    enc = enc.substr(0, 180) + h;
  }
  return RuntimeDir() / ("lock-" + enc);
}

// Open-file-description locks: owned by the open file (released when the holder closes it or
// dies), they conflict between any two opens, and they can be tested without being taken.
struct flock WholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

std::unique_ptr<NamedLock> NamedLock::TryAcquire(std::string_view name) {
  int fd = ::open(LockFile(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  struct flock fl = WholeFile(F_WRLCK);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<NamedLock>(new NamedLock(fd));
}

NamedLock::~NamedLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool NamedLockExists(std::string_view name) {
  int fd = ::open(LockFile(name).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock fl = WholeFile(F_WRLCK);
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace plat
