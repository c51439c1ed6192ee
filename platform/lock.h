#pragma once
// Named mutex stand-in: flock on a file in the runtime folder. The lock lives as long as the
// holder process (or the NamedLock object); a lock left by a dead process is free again.
#include <memory>
#include <string>
#include <string_view>

namespace plat {

class NamedLock {
 public:
  // Takes the named lock; nullptr when another holder has it (CreateMutex's ERROR_ALREADY_EXISTS)
  // or when it cannot be taken at all: then `error` (when given) gets the reason, and it is
  // left empty only when another holder has the lock.
  static std::unique_ptr<NamedLock> TryAcquire(std::string_view name, std::string* error = nullptr);
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  explicit NamedLock(int fd) : fd_(fd) {}
  int fd_;
};

// True while a live process holds the named lock (OpenMutex succeeding).
bool NamedLockExists(std::string_view name);

}  // namespace plat
