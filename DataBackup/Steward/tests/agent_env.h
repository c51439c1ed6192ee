/*
 * Sets up a throwaway machine for one test: drive C is mapped to a folder under a scoped root, the
 * install folder is created there and its path written, process caches are reset, and a fixed
 * adapter list replaces the real one. The databases are then created on request and the file log
 * is pointed at the install folder. The accessors return host paths under that folder, not Windows
 * paths.
 */
#pragma once
// A hermetic machine root with an install folder holding the agent's databases at their final
// schema, for the session and engine tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DataBackup/Relaycall/XmlComponent.h"
#include "DataBackup/Steward/LocalDb.h"
#include "common/FileLog.h"
#include "common/InstallFolder.h"
#include "platform/winpath.h"
#include "testing/sandbox/Sandbox.h"

namespace agenttest {

inline std::vector<relaycall::AdapterInfo> TestAdapters() {
  return {{"eth0", "192.168.0.10", "192.168.0.1", "00-1A-2B-3C-4D-5E"}};
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class AgentRoot {
 public:
  explicit AgentRoot(bool withDatabases = true) {
    plat::winpath::SetDrive('C', root_.Folder("drive_c"));
    std::filesystem::create_directories(InstallDir());
    vo::WriteInstallPath("C:\\Vaultory");
    relaycall::ResetProcessCachesForTest();
    relaycall::SetAdapterSourceForTest(&TestAdapters);
    if (withDatabases) steward::CreateInstallationDatabases(InstallDir(), steward::SchemaLevel::Final);
    U_LOG::Instance().Write("test start", InstallDir());
  }
  // This body runs before root_ is destroyed, so the log gets its closing call while the install
  // folder still exists.
  ~AgentRoot() { U_LOG::Instance().Write({}); }
  std::filesystem::path InstallDir() const { return root_.Path() / "drive_c" / "Vaultory"; }
  std::filesystem::path Db(steward::LocalDb which) const { return InstallDir() / steward::LocalDbFileName(which); }
  SQLite::Database Open(steward::LocalDb which) const { return steward::OpenDbAt(Db(which)); }
  std::string FileLog() const {
    std::ifstream f(InstallDir() / "Backup.log", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  const testing_support::ScopedMachineRoot& Root() const { return root_; }

 private:
  testing_support::ScopedMachineRoot root_;
};

}  // namespace agenttest
