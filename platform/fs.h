#pragma once
// File helpers on host paths.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

namespace fs = std::filesystem;

// Creates every missing folder of the chain. True when the folder exists afterwards.
bool CreateFolderChain(const fs::path& folder);

// Removes a file or a folder tree. Never follows symbolic links (a link is removed, not its target).
// True only when nothing of it is left.
bool RemoveTree(const fs::path& path);

// What a folder is, whatever its name: its device and inode.
struct FolderId {
  uint64_t dev = 0, ino = 0;
  friend bool operator==(const FolderId&, const FolderId&) = default;
};

// A folder of this user below a base folder, held open: every name below the base is opened
// without following links and must be a real folder owned by this user (made 0700 when missing
// and `create` is set). Path() names the folder through the open handle, so whatever is put under
// its names later (a link by another user in a shared folder) is never followed.
class OwnFolder {
 public:
  static std::optional<OwnFolder> Open(const fs::path& base, const std::vector<std::string>& names, bool create,
                                       std::string* why = nullptr);
  // Makes the new folder `name` below `base` with `mode` and holds it open, checked as Open checks
  // it. Fails when the name is taken (`taken` set) or what stands there once made is not it.
  static std::optional<OwnFolder> MakeNew(const fs::path& base, const std::string& name, unsigned mode, bool* taken,
                                          std::string* why = nullptr);
  OwnFolder(OwnFolder&& other) noexcept;
  OwnFolder& operator=(OwnFolder&& other) noexcept;
  ~OwnFolder();

  fs::path Path() const;  // "/proc/<pid>/fd/<n>": also for the programs this process starts
  // Removes everything inside (links removed, never followed); true when it is empty.
  bool Empty();
  // Empties the folder and removes it from its parent.
  bool Remove();
  // Removes it from its parent only when it is empty (nothing inside is touched).
  bool RemoveIfEmpty();
  // Whether its name in the parent still stands for this folder (not moved, removed or replaced).
  bool StillNamed() const;
  // The folder held open; nullopt when it cannot be read.
  std::optional<FolderId> Id() const;
  // Everything inside becomes the user's alone: folders 0700, files 0600 (links are left as they are).
  bool MakePrivate();

 private:
  OwnFolder(int parent, int fd, std::string name) : parent_(parent), fd_(fd), name_(std::move(name)) {}
  int parent_ = -1, fd_ = -1;
  std::string name_;
};

// Whether a folder is another user's or open to writes of others (a team folder).
bool OthersMayWrite(const fs::path& folder);

// Copies one file, replacing the target. False on any failure (no partial target is left).
bool CopyFileOverwrite(const fs::path& from, const fs::path& to);

// Writes the bytes to a temporary file beside the target, flushes it and renames it over the target.
bool WriteFileAtomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644);

// Renames `from` over `to` (same file system) and syncs the folder.
bool AtomicReplace(const fs::path& from, const fs::path& to);

// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> ReadFileBytes(const fs::path& path);

bool FileExists(const fs::path& path);    // a regular file (following links)
bool FolderExists(const fs::path& path);  // a folder (following links)

// Removes everything inside the open folder dirFd, never following a link; true when all went.
bool EmptyFolderAt(int dirFd);

// Whether everything inside the open folder dirFd, at any depth, is this user's (links not followed).
bool OnlyOwnAt(int dirFd);

// Bytes an unprivileged writer can still put on the file system of `path`; nullopt when unknown.
std::optional<uint64_t> FreeBytes(const fs::path& path);

// The errors of a write that found no room: the disk is full, or the user's quota of it.
inline constexpr int kNoSpaceErrors[] = {ENOSPC, EDQUOT};
inline bool IsNoSpace(int err) {
  for (int e : kNoSpaceErrors)
    if (e == err) return true;
  return false;
}

// True when `name` is a single path component that is safe to join under a folder:
// not empty, not "." or "..", no '/' or '\\', no NUL, no drive prefix.
bool IsSafeComponent(std::string_view name);

// Joins a relative name (components separated by '/' or '\\') under base. nullopt when any
// component is unsafe or the name is absolute, so the result never leaves base.
std::optional<fs::path> JoinInside(const fs::path& base, std::string_view relative);

}  // namespace plat
