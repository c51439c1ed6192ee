/*
 * Handles files and folders through Linux system calls and reports failure by return value.
 * Removal, ownership checks and permission changes work on names relative to an open folder
 * descriptor, so a path swapped while they run cannot lead them elsewhere; EmptyFolderAt and
 * RemoveAt call each other to go down a tree. OwnFolder keeps two descriptors, the folder and its
 * parent, and builds its methods on those helpers. The two functions that write content fill a
 * temporary file beside the target, sync it, rename it over the target and then sync the folder,
 * in that order.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace plat {
namespace {

// A single write may take only part of the bytes: of 100 it may take 60, and the loop goes on with
// the other 40. A signal that interrupts the call is no failure. With n = 0 nothing is written and
// the result is true.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A rename is an entry in the folder, so it survives a power loss only once the folder itself is
// synced. The result is not reported, because the new file is already in place by then.
void SyncFolderOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as "a.txt" has an empty parent, which open would refuse.
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A temporary file beside the target; its path is returned through tmp.
int OpenTempBeside(const fs::path& target, std::string& tmp) {
  fs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  // For /d/a.txt this gives /d/.a.txt.tmp-XXXXXX. Being in the target's own folder keeps the later
  // rename within one file system. mkostemp writes the chosen letters over the X's, so tmp holds
  // the real name only after the call.
  tmp = (parent / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  return ::mkostemp(tmp.data(), O_CLOEXEC);
}

// The names in the open folder dirFd, "." and ".." left out; nullopt when it cannot be read.
std::optional<std::vector<std::string>> NamesIn(int dirFd) {
  // fdopendir takes over the descriptor it gets and closedir closes it, so a duplicate is handed
  // over and dirFd stays the caller's. Duplicates share one read position, hence the rewind before
  // reading: without it a second listing of the same folder would start at the end.
  int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  ::rewinddir(dir);
  // The names are collected before anyone acts on them, so callers can delete entries without
  // disturbing a listing in progress.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dir);
  return names;
}

// Removes the entry `name` inside the open folder dirFd, never following a link.
bool RemoveAt(int dirFd, const char* name) {
  struct stat st {};
  // An entry that is already gone counts as removed, here and at both unlinkat calls.
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;

  // If the folder was swapped for a link since the fstatat, O_NOFOLLOW makes this open fail and
  // nothing behind the link is touched.
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = EmptyFolderAt(fd);
  ::close(fd);
  if (!ok) return false;
  return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// The folder `name` in the open folder dirFd, opened without following a link, when it is this
// user's (its status in `st`); -1 otherwise.
int OpenOwnedFolderAt(int dirFd, const char* name, struct stat& st) {
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // The owner is read from the opened folder, not from its name, so the answer holds for what the
  // descriptor refers to even if the name changes.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Folders 0700 and files 0600 below the open folder dirFd; links are never followed.
bool PrivateAt(int dirFd) {
  auto names = NamesIn(dirFd);
  if (!names) return false;
  // The folder is closed to others before its entries are handled.
  bool ok = ::fchmod(dirFd, 0700) == 0;
  for (const auto& n : *names) {
    struct stat st {};
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // ok stands last so that the subfolder is still processed after an earlier entry has failed.
      ok = sub >= 0 && PrivateAt(sub) && ok;
      if (sub >= 0) ::close(sub);
    } else if (!S_ISLNK(st.st_mode)) {
      // Only the user can put anything here: the folder is already 0700.
      ok = ::fchmodat(dirFd, n.c_str(), 0600, 0) == 0 && ok;
    }
  }
  return ok;
}

}  // namespace

bool EmptyFolderAt(int dirFd) {
  auto names = NamesIn(dirFd);
  if (!names) return false;
  bool ok = true;
  // RemoveAt comes before ok in the expression, so one entry that cannot be removed does not stop
  // the removal of the rest.
  for (const auto& n : *names) ok = RemoveAt(dirFd, n.c_str()) && ok;
  return ok;
}

// Stops at the first entry of another user. The owner of dirFd itself is not looked at, and a link
// is judged by its own owner, not its target's.
bool OnlyOwnAt(int dirFd) {
  auto names = NamesIn(dirFd);
  if (!names) return false;
  for (const auto& n : *names) {
    struct stat st {};
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return false;
    }
    if (st.st_uid != ::geteuid()) return false;
    if (!S_ISDIR(st.st_mode)) continue;
    int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A subfolder that cannot be opened or listed counts as not owned, since its content is
    // unknown.
    bool own = sub >= 0 && OnlyOwnAt(sub);
    if (sub >= 0) ::close(sub);
    if (!own) return false;
  }
  return true;
}

std::optional<OwnFolder> OwnFolder::MakeNew(const fs::path& base, const std::string& name, unsigned mode, bool* taken,
                                            std::string* why) {
  if (taken != nullptr) *taken = false;
  auto fail = [&](const std::string& text) -> std::optional<OwnFolder> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  if (!IsSafeComponent(name)) return fail("not a plain name: " + name);
  int parent = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return fail("cannot open " + base.string());
  // mkdirat fails with EEXIST for anything under that name, a link included, so success means this
  // call made the folder.
  if (::mkdirat(parent, name.c_str(), mode) != 0) {
    // Kept because close may overwrite errno.
    const int err = errno;
    ::close(parent);
    if (err == EEXIST && taken != nullptr) *taken = true;
    return fail("cannot create " + (base / name).string() + ": " + std::strerror(err));
  }
  struct stat st {};
  // The name could have been replaced since mkdirat, so the folder is opened and its owner
  // checked. With mode 0770 and umask 022 it was made 0750, and 0750 & 0770 leaves 0750. On
  // failure here nothing is deleted, as what stands there may not be the new folder.
  const int fd = OpenOwnedFolderAt(parent, name.c_str(), st);
  // The mode is only narrowed here: the umask's bits stay off.
  if (fd < 0 || ::fchmod(fd, st.st_mode & mode & 07777) != 0) {
    if (fd >= 0) ::close(fd);
    ::close(parent);
    return fail((base / name).string() + " was replaced once made");
  }
  return OwnFolder(parent, fd, name);
}

// Walks down one name at a time, holding only the current parent open. For base /t and names a, b
// it opens /t, then a inside it, then b inside a, and returns with a as parent and b as the
// folder. Links in the base path itself are followed. Folders created before a later name fails
// are left in place.
std::optional<OwnFolder> OwnFolder::Open(const fs::path& base, const std::vector<std::string>& names, bool create,
                                         std::string* why) {
  auto fail = [&](const std::string& text) -> std::optional<OwnFolder> {
    if (why != nullptr) *why = text;
    return std::nullopt;
  };
  if (names.empty()) return fail("no folder name");
  int parent = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return fail("cannot open " + base.string());
  fs::path at = base;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    at /= n;
    if (!IsSafeComponent(n)) {
      ::close(parent);
      return fail("not a plain name: " + n);
    }
    // EEXIST is accepted because the open below decides whether what is there will do.
    if (create && ::mkdirat(parent, n.c_str(), 0700) != 0 && errno != EEXIST) {
      ::close(parent);
      return fail("cannot create " + at.string());
    }
    struct stat st {};
    const int fd = OpenOwnedFolderAt(parent, n.c_str(), st);
    if (fd < 0) {
      ::close(parent);
      return fail(at.string() + " is a link, not a folder, or another user's");
    }
    // The parent stays open along with the last folder: Remove, RemoveIfEmpty and StillNamed need
    // it to look up the name.
    if (i + 1 == names.size()) return OwnFolder(parent, fd, n);
    ::close(parent);
    parent = fd;
  }
  return std::nullopt;
}

// -1 marks the source as holding nothing, so its destructor closes nothing.
OwnFolder::OwnFolder(OwnFolder&& other) noexcept
    : parent_(std::exchange(other.parent_, -1)), fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

OwnFolder& OwnFolder::operator=(OwnFolder&& other) noexcept {
  // A self-move would otherwise close the descriptors and then keep their numbers.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    if (parent_ >= 0) ::close(parent_);
    parent_ = std::exchange(other.parent_, -1);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

// Closes the descriptors only; the folder stays on disk unless Remove or RemoveIfEmpty took it
// away.
OwnFolder::~OwnFolder() {
  if (fd_ >= 0) ::close(fd_);
  if (parent_ >= 0) ::close(parent_);
}

fs::path OwnFolder::Path() const {
  // For process 4211 and descriptor 7 this is /proc/4211/fd/7. The process number is used instead
  // of "self" because the descriptor is close-on-exec and a child has to reach it through this
  // process. The path works only while this object holds the folder.
  return fs::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd_);
}

bool OwnFolder::Empty() { return EmptyFolderAt(fd_); }

bool OwnFolder::Remove() {
  if (!Empty()) return false;
  // Only the folder held open goes: a name that now stands for something else stays.
  if (!StillNamed()) return false;
  return ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0;
}

// The kernel refuses to remove a folder that has entries, so no listing is needed first.
bool OwnFolder::RemoveIfEmpty() { return StillNamed() && ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR) == 0; }

std::optional<FolderId> OwnFolder::Id() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool OwnFolder::StillNamed() const {
  struct stat held {}, named {};
  if (::fstat(fd_, &held) != 0 || ::fstatat(parent_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Inode numbers are unique only within one file system, so the device is compared too. While fd_
  // is open the inode cannot be given to another folder, so a match means the same one.
  return held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

bool OwnFolder::MakePrivate() { return PrivateAt(fd_); }

bool OthersMayWrite(const fs::path& folder) {
  struct stat st {};
  // A folder that cannot be examined is reported as writable by others, the cautious answer.
  if (::stat(folder.c_str(), &st) != 0) return true;
  // For a folder of this user, 0755 gives false and 0775 gives true.
  return st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool CreateFolderChain(const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories also returns false when the folder was there already, so its result is
  // ignored and the folder itself is checked.
  return fs::is_directory(folder, ec);
}

bool RemoveTree(const fs::path& path) {
  if (path.empty()) return false;
  fs::path parent = path.parent_path();
  fs::path name = path.filename();
  if (name.empty()) {
    // "dir/": the folder itself.
    std::string s = path.string();
    while (!s.empty() && s.back() == '/') s.pop_back();
    // Only slashes: the root folder is refused. A path such as "a/b//" goes on as "a/b".
    if (s.empty()) return false;
    return RemoveTree(fs::path(s));
  }
  if (name == "." || name == "..") return false;
  if (parent.empty()) parent = ".";
  int dirFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Without the parent folder there is nothing left to remove, which counts as success.
  if (dirFd < 0) return errno == ENOENT;
  bool ok = RemoveAt(dirFd, name.c_str());
  struct stat st {};
  // Looks again, so an entry put back under the name meanwhile gives false. Only ENOENT proves it
  // is gone; another error does not.
  bool gone = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  ::close(dirFd);
  return ok && gone;
}

bool CopyFileOverwrite(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  std::string tmp;
  int out = OpenTempBeside(to, tmp);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (r == 0) break;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(r))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // The temporary file starts as 0600 and gets the source's permissions once written; & 07777
  // drops the file type bits, so 0100644 becomes 0644. The fsync comes before the rename, so that
  // the target's name does not point to unwritten data after a crash.
  ok = ok && ::fchmod(out, st.st_mode & 07777) == 0 && ::fsync(out) == 0;
  // close stands first so that it runs after a failure too, and because it can itself report a
  // late write error.
  ok = (::close(out) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), to.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  SyncFolderOf(to);
  return true;
}

bool WriteFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  std::string tmp;
  int fd = OpenTempBeside(path, tmp);
  if (fd < 0) return false;
  // fchmod sets exactly `mode`; the umask does not reduce it. Until the rename, readers of the
  // path still get the old content.
  bool ok = WriteAll(fd, bytes.data(), bytes.size()) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  SyncFolderOf(path);
  return true;
}

bool AtomicReplace(const fs::path& from, const fs::path& to) {
  // A rename between file systems fails and leaves both files as they were.
  if (::rename(from.c_str(), to.c_str()) != 0) return false;
  SyncFolderOf(to);
  return true;
}

std::optional<std::string> ReadFileBytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The size is only a hint for the buffer: files under /proc report 0 and a file may grow
  // meanwhile, so reading goes on until read returns 0.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf.data(), static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

bool FileExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsSafeComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  // Refuses "C:" and "c:x", while "ab:c" and "1:x" pass.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  return true;
}

// Under /b, "x//y\z" gives /b/x/y/z: both separators split and empty pieces are skipped. "x/../y"
// is refused as a whole, not resolved.
std::optional<fs::path> JoinInside(const fs::path& base, std::string_view relative) {
  // Appending an absolute path to a filesystem path would replace the base.
  if (relative.empty() || relative[0] == '/' || relative[0] == '\\') return std::nullopt;
  fs::path out = base;
  bool any = false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view comp = relative.substr(start, end - start);
    if (!comp.empty()) {
      if (!IsSafeComponent(comp)) return std::nullopt;
      out /= std::string(comp);
      any = true;
    }
    start = end + 1;
  }
  if (!any) return std::nullopt;
  return out;
}

std::optional<uint64_t> FreeBytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes. Both are widened first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace plat
