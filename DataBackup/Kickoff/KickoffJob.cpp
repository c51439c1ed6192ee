#include "DataBackup/Kickoff/KickoffJob.h"

#include <system_error>
#include <thread>

#include "DataBackup/Uplift/Leftovers.h"
#include "platform/bus.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"

namespace kickoff {

namespace fs = std::filesystem;

JobResult RunJob(const fs::path& installFolder, std::chrono::milliseconds wait) {
  JobResult r;
  // Without an install folder every path would point at the root: do nothing.
  if (installFolder.empty() || !installFolder.is_absolute() || !plat::FolderExists(installFolder)) {
    r.error = "no install folder";
    return r;
  }
  if (auto window = plat::bus::FindByTitle("Uplift")) {
    r.upliftFound = true;
    auto pid = plat::bus::WindowProcess(*window);
    plat::bus::PostClose(*window);
    if (pid)
      r.upliftEnded = plat::WaitProcessEnd(*pid, wait);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // What a killed install left, unless an updater runs (which removes it itself at its start).
  if (!plat::NamedLockExists(uplift::kUpdaterLock)) r.leftoversRemoved = uplift::RemoveInstallLeftovers(installFolder);
  const fs::path parked = installFolder / "Update" / "Uplift";
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(parked, ec))) {
    // A failed move leaves the parked file for the next Kickoff.
    r.moved = plat::AtomicReplace(parked, installFolder / "Uplift");
  }
  plat::SpawnOptions options;
  options.workDir = installFolder;
  options.nullStdio = true;
  r.agentStarted = plat::SpawnDetached(installFolder / "Steward", {}, options).has_value();
  return r;
}

}  // namespace kickoff
