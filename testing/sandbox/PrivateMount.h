#pragma once
// A small file system seen only by the calling thread and the programs it starts from then on: the
// thread's mounts are made its own (a mount namespace) and a tmpfs is mounted over a folder. Needs
// root. Used for a full disk, or to hide a folder.
#include <filesystem>
#include <string>

namespace testing_support {

// Mounts a tmpfs with `options` (e.g. "size=64k") over `at` in a mount namespace of the calling
// thread; "" when done, else why not.
std::string MountPrivateTmpfs(const std::filesystem::path& at, const std::string& options);

}  // namespace testing_support
