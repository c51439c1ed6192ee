#pragma once
// A small file system seen only by the calling thread and the programs it starts from then on: the
// thread's mounts are made its own (a mount namespace) and a tmpfs is mounted over a folder. Needs
// root. Used for a full disk, or to hide a folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Mounts a tmpfs with `options` (e.g. "size=64k") over `at` in a mount namespace of the calling
// thread; "" when done, else why not.
std::string MountPrivateTmpfs(const std::filesystem::path& at, const std::string& options);

// A disk of `bytes` (a tmpfs, in pages) under `at` for the calling thread and the programs it
// starts, with what `at` held copied onto it; further folders can be put on the same disk (Also),
// as the folders of a home folder lie on one disk. The end of the object unmounts it and returns
// the thread to the mounts it had. Needs root: Why() says why the disk could not be made.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& Why() const { return why_; }
  // Puts `folder` (its content and mode kept) on this disk too; "" when done, else why not.
  std::string Also(const std::filesystem::path& folder);
  // Writes `file` until the disk holding it has at most `leave` bytes free.
  static void Fill(const std::filesystem::path& file, uint64_t leave = 0);
  // Bytes still free on the disk holding `path`.
  static uint64_t Free(const std::filesystem::path& path);

 private:
  std::filesystem::path at_;
  std::vector<std::filesystem::path> mounts_;
  int ns_ = -1;
  std::string why_;
};

}  // namespace testing_support
