#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/root.h"

namespace plat {
namespace {

// Lock file of a name, one file in the runtime folder whatever characters the name holds; empty
// when the runtime folder cannot be used (then no lock can be taken and none is found).
std::filesystem::path LockFile(std::string_view name, std::string* error = nullptr) {
  try {
    return RuntimeDir() / ("lock-" + EncodeObjectName(name, 200));
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
    return {};
  }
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

std::unique_ptr<NamedLock> NamedLock::TryAcquire(std::string_view name, std::string* error) {
  if (error != nullptr) error->clear();
  auto file = LockFile(name, error);
  if (file.empty()) return nullptr;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error != nullptr) *error = "lock file " + file.string() + " cannot be opened: " + std::strerror(errno);
    return nullptr;
  }
  struct flock fl = WholeFile(F_WRLCK);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    if (error != nullptr && errno != EAGAIN && errno != EACCES)
      *error = "lock file " + file.string() + " cannot be locked: " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<NamedLock>(new NamedLock(fd));
}

NamedLock::~NamedLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool NamedLockExists(std::string_view name) {
  auto file = LockFile(name);
  if (file.empty()) return false;
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock fl = WholeFile(F_WRLCK);
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace plat
