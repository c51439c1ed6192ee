/*
 * Clears away what an interrupted install left in the install folder, and packages that are no
 * longer wanted. RemoveInstallLeftovers uses the unpacked Temp tree as a map of the folders where
 * temporary copies may lie, so it must read Temp before deleting it. It must not run during an
 * install, whose Temp and Rollback folders it would remove. Both public functions return the
 * number of entries removed, and 0 when the install folder fails their checks.
 */
#include "DataBackup/Uplift/Leftovers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <system_error>

#include "DataBackup/Uplift/UpdateList.h"
#include "platform/fs.h"

namespace uplift {

namespace fs = std::filesystem;

namespace {

bool EndsWith(const std::string& s, const std::string& end) {
  // The size test comes first because the unsigned subtraction would wrap around for a shorter
  // string.
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// ".<name>.vo-new", or the same with ".tmp-" and six characters after it.
bool IsCopyTemp(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return false;
  if (EndsWith(name, kCopyTempSuffix)) return true;
  const std::string tmp = std::string(kCopyTempSuffix) + ".tmp-";
  const size_t at = name.rfind(tmp);
  // For .Steward.vo-new.tmp-a1b2c3 the match is at 8 and the pattern has 12 characters, so the
  // name must be 8 + 12 + 6 = 26 long. The six characters themselves are not checked.
  return at != std::string::npos && at > 0 && name.size() == at + tmp.size() + 6;
}

// False for a link to a folder and for a missing path, so the cleaning does not go through a link
// at the tested path.
bool RealFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// The install folder's own folders that the unpacked tree would be copied into (the folder itself
// first), by the names of the tree's folders.
std::vector<fs::path> CopyTargets(const fs::path& install, const fs::path& temp) {
  // The install folder is in the list even without a Temp tree, so temporary copies at its top
  // level are found in any case.
  std::vector<fs::path> out{install};
  std::error_code ec;
  if (!RealFolder(temp)) return out;
  for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    // Temp/bin/x stands for bin/x in the install folder; it is listed only if that folder exists
    // there.
    fs::path target = install / it->path().lexically_relative(temp);
    if (RealFolder(target)) out.push_back(target);
  }
  return out;
}

// An empty keep list removes every package. Matches are gathered before the first removal, so the
// folder does not change while it is read.
int RemovePackages(const fs::path& update, const std::vector<std::string>& keep) {
  int removed = 0;
  std::error_code ec;
  if (!RealFolder(update)) return 0;
  std::vector<fs::path> found;
  for (auto it = fs::directory_iterator(update, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsPackageName(name) && std::find(keep.begin(), keep.end(), name) == keep.end()) found.push_back(it->path());
  }
  for (const auto& p : found) removed += plat::RemoveTree(p) ? 1 : 0;
  return removed;
}

}  // namespace

int RemoveInstallLeftovers(const fs::path& installFolder) {
  if (installFolder.empty() || !installFolder.is_absolute() || !RealFolder(installFolder) ||
      plat::OthersMayWrite(installFolder))
    return 0;
  const fs::path temp = installFolder / "Temp";
  const fs::path update = installFolder / "Update";
  int removed = 0;
  std::error_code ec;
  // Only direct entries of each folder are looked at; subfolders have their own place in the list.
  for (const auto& folder : CopyTargets(installFolder, temp)) {
    std::vector<fs::path> found;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if ((fs::is_regular_file(status) || fs::is_symlink(status)) && IsCopyTemp(it->path().filename().string()))
        found.push_back(it->path());
    }
    ec.clear();
    for (const auto& p : found) removed += plat::RemoveTree(p) ? 1 : 0;
  }
  // An install that ends normally removes Temp, so its presence is taken as the sign of one that
  // was cut short. Without it the packages are left alone.
  if (fs::exists(fs::symlink_status(temp, ec))) {
    // An install was under way: its packages are whole and already counted as installed or not.
    removed += RemovePackages(update, {});
    removed += plat::RemoveTree(temp) ? 1 : 0;
  }
  // Update is tested first, so that a link in its place is not followed to a Rollback folder
  // elsewhere.
  if (RealFolder(update) && fs::exists(fs::symlink_status(update / "Rollback", ec)))
    removed += plat::RemoveTree(update / "Rollback") ? 1 : 0;
  return removed;
}

int RemoveStalePackages(const fs::path& installFolder, const std::vector<std::string>& keep) {
  if (installFolder.empty() || !RealFolder(installFolder) || plat::OthersMayWrite(installFolder)) return 0;
  return RemovePackages(installFolder / "Update", keep);
}

}  // namespace uplift
