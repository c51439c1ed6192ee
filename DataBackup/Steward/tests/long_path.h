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

}  // namespace steward_test
