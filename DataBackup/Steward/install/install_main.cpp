// vaultory-install: puts the built programs into the per-user install folder, records that
// folder in the registry store, creates the installation databases and the start at logon;
// --uninstall ends the agent and takes the programs, the entry and the record away again
// (the databases and backups stay unless --purge).
//
//   vaultory-install [--from BINDIR] [--to FOLDER] [--version V] [--uninstall [--purge]]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "common/InstallFolder.h"
#include "platform/autostart.h"
#include "platform/bus.h"
#include "platform/lock.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/winpath.h"

namespace fs = std::filesystem;

namespace {

// What an install holds besides the databases: the programs (those that are built), the agent's
// windows module, our shared libraries and the database-cipher helper that the programs load or
// start from beside themselves, and pictures.
const char* const kPrograms[] = {"Steward",        "StewardWindows.so", "Vaultory",         "Warden",
                                 "Uplift",         "Kickoff",           "Assistline",       "Postlude",
                                 "libRelaycall.so", "libSyncwright.so",  "vaultory-dbcipher"};
const char* const kFiles[] = {"Steward.png"};
const char* const kFolders[] = {"skin"};

int Fail(const std::string& why) {
  std::fprintf(stderr, "vaultory-install: %s\n", why.c_str());
  return 1;
}

bool EndAgent() {
  if (!plat::NamedLockExists(steward::kAgentMutex)) return true;
  if (auto w = plat::bus::FindByTitle(steward::kAgentTitle)) plat::bus::PostClose(*w);
  for (int i = 0; i < 300 && plat::NamedLockExists(steward::kAgentMutex); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return !plat::NamedLockExists(steward::kAgentMutex);
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  fs::path from = fs::read_symlink("/proc/self/exe", ec).parent_path();
  fs::path to = plat::DefaultInstallDir();
  std::string version = "2026121700";
  bool uninstall = false, purge = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--from" && i + 1 < argc) from = argv[++i];
    else if (a == "--to" && i + 1 < argc) to = argv[++i];
    else if (a == "--version" && i + 1 < argc) version = argv[++i];
    else if (a == "--uninstall") uninstall = true;
    else if (a == "--purge") purge = true;
    else return Fail("unknown argument " + a + " (see the head of install_main.cpp)");
  }
  to = fs::absolute(to);
  auto windows = plat::winpath::ToWindows(to);
  if (!windows) return Fail(to.string() + " lies on no mapped drive");

  if (uninstall) {
    if (!EndAgent()) return Fail("the agent does not end");
    for (const char* p : kPrograms) fs::remove(to / p, ec);
    for (const char* f : kFiles) fs::remove(to / f, ec);
    for (const char* d : kFolders) fs::remove_all(to / d, ec);
    if (purge) fs::remove_all(to, ec);
    plat::autostart::Remove(steward::kStartupEntryId);
    plat::DeleteKeyTree(plat::Hive::LocalMachine, vo::kInstallKey);
    std::printf("removed the programs from %s\n", to.c_str());
    return 0;
  }

  fs::create_directories(to, ec);
  if (ec) return Fail("cannot create " + to.string() + ": " + ec.message());
  int copied = 0;
  for (const char* p : kPrograms) {
    if (!fs::exists(from / p)) continue;
    // Beside a running copy: the new file takes the name, the old one runs on.
    fs::path tmp = to / (std::string(p) + ".new");
    fs::copy_file(from / p, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(tmp, to / p, ec);
    if (ec) return Fail("cannot install " + std::string(p) + ": " + ec.message());
    ++copied;
  }
  if (!fs::exists(to / "Steward")) return Fail("no Steward in " + from.string());
  for (const char* f : kFiles)
    if (fs::exists(from / f)) fs::copy_file(from / f, to / f, fs::copy_options::overwrite_existing, ec);
  for (const char* d : kFolders)
    if (fs::is_directory(from / d))
      fs::copy(from / d, to / d, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);

  if (vo::WriteInstallPath(plat::winpath::RemoveBackslash(*windows)) != 1) return Fail("cannot write the registry store");
  auto made = steward::CreateInstallationDatabases(to, steward::SchemaLevel::Final);
  fs::path ini = to / "Update.ini";
  if (plat::profile::GetString(ini, "VERSION", "Version", "").empty())
    plat::profile::WriteString(ini, "VERSION", "Version", version);
  fs::create_directories(to / "backup", ec);
  // The folder holds the user's records and archives: the user's alone, whatever the umask.
  for (const fs::path& d : {to, to / "backup"}) {
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Fail("cannot make " + d.string() + " private: " + ec.message());
  }
  if (!steward::CreateStartupShortcut(true)) return Fail("cannot write the autostart entry");
  std::printf("installed %d programs into %s (%s), %zu new databases, start at logon: %s\n", copied, to.c_str(),
              windows->c_str(), made.size(), plat::autostart::EntryPath(steward::kStartupEntryId).c_str());
  return 0;
}
