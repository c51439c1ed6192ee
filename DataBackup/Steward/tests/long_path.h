#pragma once
// A file that no user can open, root included: its full path is longer than the system takes,
// while its folder can still be listed.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace steward_test {

// Creates "<base>/ddd…/fff….txt" (3 bytes) with a full path past 4096 bytes; returns its name.
inline std::string MakeFileBeyondThePathLimit(const std::filesystem::path& base) {
  std::filesystem::path folder = base;
  const std::string part(200, 'd');
  while (folder.string().size() + part.size() + 1 < 4000) folder /= part;
  if (folder.string().size() + 2 < 4000) folder /= std::string(4000 - folder.string().size() - 1, 'e');
  std::filesystem::create_directories(folder);
  const std::string name = std::string(200, 'f') + ".txt";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};
  int fd = ::openat(dir, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  bool written = fd >= 0 && ::write(fd, "far", 3) == 3;
  if (fd >= 0) ::close(fd);
  ::close(dir);
  return written && (folder / name).string().size() > 4096 ? name : std::string();
}

// Two folder jobs of a rig below `root` that fail each for its own reason: "partial" holds a
// file beyond the path limit beside one it can read, "loop" is a link to itself. Their detail
// numbers (0 where a job could not be made).
struct UnreadableJobs {
  int partial = 0, loop = 0;
};
template <typename Rig>
UnreadableJobs AddUnreadableJobs(Rig& rig, const std::filesystem::path& root) {
  UnreadableJobs jobs;
  const std::filesystem::path partial = root / "partial";
  std::filesystem::create_directories(partial);
  int fd = ::open((partial / "kept.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  bool kept = fd >= 0 && ::write(fd, "kept", 4) == 4;
  if (fd >= 0) ::close(fd);
  if (kept && !MakeFileBeyondThePathLimit(partial).empty()) jobs.partial = rig.AddFolderJob("partial", partial);
  std::error_code ec;
  std::filesystem::create_directory_symlink("loop", root / "loop", ec);
  if (!ec) jobs.loop = rig.AddFolderJob("loop", root / "loop");
  return jobs;
}

}  // namespace steward_test
