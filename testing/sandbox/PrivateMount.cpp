/*
 * Mounts size-limited tmpfs file systems in a separate mount namespace and copies folders onto
 * them. SmallDisk keeps a handle on the current namespace, saves the folder's content aside,
 * mounts over the folder and copies the content back. Also binds further folders onto the same
 * disk, and the destructor unmounts in reverse order before it returns to the saved namespace.
 * Setup problems are reported as text, with an empty string for success.
 */
#include "testing/sandbox/PrivateMount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testing_support {

namespace fs = std::filesystem;

std::string MountPrivateTmpfs(const std::filesystem::path& at, const std::string& options) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
  // A new namespace inherits shared propagation, so without this step the tmpfs could also appear
  // in the mounts of other processes.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts not private: ") + std::strerror(errno);
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return "no tmpfs over " + at.string() + ": " + std::strerror(errno);
  return {};
}

namespace {

// Copies the content of `from` into `to` (an existing folder): folders, files and links, modes
// kept; sockets and pipes (a live program's) are left out.
std::string CopyContent(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // With from = /a, the entry /a/b/c goes to b/c under `to`. The iterator gives a folder before
    // its content, so the parent is already there.
    const fs::path target = to / it->path().lexically_relative(from);
    const auto status = it->symlink_status(ec);
    if (fs::is_symlink(status))
      fs::copy_symlink(it->path(), target, ec);
    else if (fs::is_directory(status))
      fs::create_directory(target, ec);
    else if (fs::is_regular_file(status))
      fs::copy_file(it->path(), target, ec);
    else
      continue;
    if (ec) return "cannot copy " + it->path().string() + ": " + ec.message();
    if (!fs::is_symlink(status)) fs::permissions(target, status.permissions(), ec);
  }
  if (ec) return "cannot read " + from.string() + ": " + ec.message();
  struct stat st {};
  // The iterator does not visit `from` itself, so its mode is copied here; the mask drops the file
  // type bits, 040755 becoming 0755.
  if (::stat(from.c_str(), &st) == 0) ::chmod(to.c_str(), st.st_mode & 07777);
  return {};
}

}  // namespace

SmallDisk::SmallDisk(const fs::path& at, uint64_t bytes) {
  if (::geteuid() != 0) {
    why_ = "needs root to mount a small file system";
    return;
  }
  // Opened before MountPrivateTmpfs switches namespaces, as the destructor needs it to get back.
  ns_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (ns_ < 0) {
    why_ = std::string("no mount namespace: ") + std::strerror(errno);
    return;
  }
  std::error_code ec;
  fs::create_directories(at, ec);
  // The copy lies beside the folder because the mount will hide everything below `at`.
  const fs::path aside = at.string() + ".before-disk";
  fs::remove_all(aside, ec);
  fs::create_directory(aside, ec);
  if (std::string why = CopyContent(at, aside); !why.empty()) {
    why_ = why;
    return;
  }
  why_ = MountPrivateTmpfs(at, "size=" + std::to_string(bytes) + ",mode=0700");
  if (!why_.empty()) return;
  at_ = at;
  // Recorded before the copy back, so the destructor unmounts the disk even when that copy fails.
  mounts_.push_back(at);
  why_ = CopyContent(aside, at);
  fs::remove_all(aside, ec);
}

SmallDisk::~SmallDisk() {
  // The bind mounts made by Also lie on the tmpfs and go first. MNT_DETACH lets a mount go even
  // while it is in use.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  if (ns_ >= 0) {
    if (!mounts_.empty()) ::setns(ns_, CLONE_NEWNS);
    ::close(ns_);
  }
}

std::string SmallDisk::Also(const fs::path& folder) {
  if (at_.empty()) return "no disk";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // mounts_ already holds the disk itself, so the first added folder gets .also-1.
  const fs::path on = at_ / (".also-" + std::to_string(mounts_.size()));
  if (!fs::create_directory(on, ec)) return "cannot make " + on.string();
  if (std::string why = CopyContent(folder, on); !why.empty()) return why;
  if (::mount(on.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return "cannot put " + folder.string() + " on the disk: " + std::strerror(errno);
  mounts_.push_back(folder);
  return {};
}

uint64_t SmallDisk::Free(const fs::path& path) {
  struct statvfs sv {};
  // A failed query counts as no space, which makes Fill stop.
  if (::statvfs(path.c_str(), &sv) != 0) return 0;
  return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
}

void SmallDisk::Fill(const fs::path& file, uint64_t leave) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string block(1 << 16, 'x');
  for (;;) {
    const uint64_t free = Free(file.parent_path());
    if (free <= leave) break;
    // With 100000 bytes free and 90000 to leave, this writes 10000 instead of a full block.
    const uint64_t want = std::min<uint64_t>(block.size(), free - leave);
    if (::write(fd, block.data(), want) > 0) continue;
    // With leave at 0 a failed write is tried again with half the block, from 65536 down to one
    // byte; otherwise the first failure ends the filling.
    if (leave > 0 || block.size() == 1) break;  // not one byte more
    block.resize(block.size() / 2);
  }
  ::close(fd);
}

}  // namespace testing_support
