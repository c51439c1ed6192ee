#pragma once
// What an install leaves only while it runs, found again after it was killed (power lost, SIGKILL):
// the unpacked tree <install>/Temp, the replaced files kept aside in <install>/Update/Rollback, the
// packages it installs (ten digits and ".zip" in <install>/Update) and the temporary files of the
// copy beside the files it replaces (".<name>.vo-new", and ".<that>.tmp-XXXXXX" while one is
// written). The updater at its start and Kickoff (when no updater runs) remove them, so they do not
// stay for good and count against every later free-space check. Only those names are removed,
// only in an install folder of this user that nobody else can write, never following a link.
#include <filesystem>
#include <string>
#include <vector>

namespace uplift {

// Held by the running updater: one at a time.
inline constexpr const char* kUpdaterLock = "UpliftMutex";

// The suffix of the copy's temporary file beside a replaced file.
inline constexpr const char* kCopyTempSuffix = ".vo-new";

// Removes what a killed install left in the install folder; the packages go too when an unpacked
// tree says an install was under way. Returns how many entries were removed.
int RemoveInstallLeftovers(const std::filesystem::path& installFolder);

// Removes the package files of <install>/Update that are not named in `keep` (an earlier run's
// packages that no update offers now). Returns how many were removed.
int RemoveStalePackages(const std::filesystem::path& installFolder, const std::vector<std::string>& keep);

}  // namespace uplift
