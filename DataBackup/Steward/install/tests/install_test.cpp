// The install folder stands on its own: every installed program and module finds what it loads
// beside itself or in the system's library folders, and the agent logs in, backs up and restores
// (the restore runs the database-cipher helper) with the build folder hidden.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "libs/Dbshim/Dbshim.h"
#include "testing/sandbox/PrivateMount.h"
#include "testing/sandbox/Run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steward_rig::WaitFor;

const fs::path kBuild = fs::weakly_canonical(VAULTORY_BINARY_DIR);

bool IsElf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  char magic[4] = {};
  return f.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

bool IsSystemLibraryPath(const std::string& p) {
  for (const char* dir : {"/lib/", "/lib64/", "/usr/lib/", "/usr/lib64/", "/usr/local/lib/"})
    if (p.rfind(dir, 0) == 0) return true;
  return false;
}

bool Inside(const std::string& p, const fs::path& folder) {
  return fs::weakly_canonical(p).string().rfind(fs::weakly_canonical(folder).string() + "/", 0) == 0;
}

std::string Scalar(const std::string& sql) {
  try {
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    return db.QueryScalar(sql);
  } catch (const std::exception&) {
    return "";
  }
}

// Hides the build folder from this thread and the programs it starts (a tmpfs over it in a mount
// namespace of their own) until the object ends; the thread then returns to the mounts it had, so
// later tests of the process see the build folder again.
class HiddenBuildFolder {
 public:
  HiddenBuildFolder() : ns_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
    why_ = ns_ < 0 ? std::string("no mount namespace: ") + std::strerror(errno)
                   : testing_support::MountPrivateTmpfs(kBuild, "size=64k");
  }
  ~HiddenBuildFolder() {
    if (ns_ < 0) return;
    ::setns(ns_, CLONE_NEWNS);
    ::close(ns_);
  }
  HiddenBuildFolder(const HiddenBuildFolder&) = delete;
  HiddenBuildFolder& operator=(const HiddenBuildFolder&) = delete;
  const std::string& Why() const { return why_; }

 private:
  int ns_;
  std::string why_;
};

TEST(SelfContainedInstall, EveryInstalledModuleLoadsFromTheInstallFolderOrTheSystem) {
  steward_rig::RigOptions options;
  options.azurite = false;
  steward_rig::AgentRig rig(options);
  ASSERT_TRUE(rig.Install());
  for (const char* needed : {"libRelaycall.so", "libSyncwright.so", "vaultory-dbcipher", "StewardWindows.so"})
    EXPECT_TRUE(fs::exists(rig.InstallDir() / needed)) << needed << " is not installed";
  int checked = 0;
  for (const auto& e : fs::directory_iterator(rig.InstallDir())) {
    if (!e.is_regular_file() || !IsElf(e.path())) continue;
    SCOPED_TRACE(e.path().filename().string());
    ++checked;
    auto dyn = testing_support::RunCaptured("readelf", {"-d", e.path().string()});
    ASSERT_EQ(dyn.exitCode, 0) << dyn.err;
    std::smatch m;
    std::string rest = dyn.out;
    static const std::regex kPath(R"(\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[([^\]]*)\])");
    while (std::regex_search(rest, m, kPath)) {
      std::stringstream parts(m[1].str());
      for (std::string part; std::getline(parts, part, ':');)
        EXPECT_TRUE(part == "$ORIGIN" || IsSystemLibraryPath(part)) << "search path " << part;
      rest = m.suffix();
    }
    auto ldd = testing_support::RunCaptured("ldd", {e.path().string()});
    ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
    std::stringstream lines(ldd.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find("not found"), std::string::npos) << line;
      auto arrow = line.find("=> /");
      if (arrow == std::string::npos) continue;
      std::string path = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
      EXPECT_TRUE(Inside(path, rig.InstallDir()) || IsSystemLibraryPath(path)) << line;
      EXPECT_FALSE(Inside(path, kBuild)) << line;
    }
  }
  EXPECT_GE(checked, 6);
}

TEST(SelfContainedInstall, TheAgentLogsInBacksUpAndRestoresWithTheBuildFolderHidden) {
  steward_rig::AgentRig rig;
  // A product database under a "Hollin" folder: its restore runs the cipher helper.
  const fs::path data = rig.Root() / "data" / "Hollin";
  fs::create_directories(data);
  {
    SQLite::Database db;
    ASSERT_EQ(db.Open((data / "book.dbs").string()), 0);
    db.Exec("create table t(a)");
    db.Exec("insert into t values('장부')");
  }
  std::ofstream(data / "note.txt") << "self-contained\n";
  ASSERT_TRUE(rig.Install());
  int detail = rig.AddFolderJob("install test", data);
  ASSERT_GT(detail, 0);
  rig.SetLoginAnswers({rig.Options().user + "\t" + rig.Options().password});

  HiddenBuildFolder hidden;
  if (!hidden.Why().empty()) GTEST_SKIP() << hidden.Why() << " (needs root)";
  ASSERT_FALSE(fs::exists(kBuild / "bin")) << "the build folder is still visible";

  ASSERT_TRUE(rig.StartAgent());
  ASSERT_TRUE(rig.WaitLog("LoginOk End", 30s)) << rig.BackupLog();
  for (const char* lib : {"libRelaycall.so", "libSyncwright.so"})
    EXPECT_NE(rig.AgentMappings().find((rig.InstallDir() / lib).string()), std::string::npos) << lib;

  CBridgeway bridge;
  bridge.StartBackUp({VoBackUp::BackUpList{detail, 0}}, 2);
  ASSERT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG where Result<>-1") != "0"; }, 90s));
  ASSERT_EQ(Scalar("select Result from BACKUP_START_LOG order by Seq desc limit 1"), "1") << rig.BackupLog();

  uint32_t runDetail =
      static_cast<uint32_t>(std::stoul("0" + Scalar("select max(Seq) from BACKUP_START_LOG_DETAIL where Result=1")));
  ASSERT_GT(runDetail, 0u);
  bridge.StartRestore({runDetail});
  ASSERT_TRUE(WaitFor([&] { return Scalar("select count(*) from RESTORE_START_LOG where Result<>-1") != "0"; }, 60s));
  EXPECT_EQ(Scalar("select Result from RESTORE_START_LOG order by Seq desc limit 1"), "1") << rig.BackupLog();
  EXPECT_EQ(rig.BackupLog().find("EncryptDB Error"), std::string::npos);
  // The run is recorded before the agent clears its download folder below the restore folder.
  ASSERT_TRUE(rig.WaitLog("OnRestoreEnd", 30s)) << rig.BackupLog();

  fs::path restored;
  for (const auto& e : fs::recursive_directory_iterator(rig.InstallDir() / "restore"))
    if (e.path().filename() == "book.dbs" && e.path().string().find("/down/") == std::string::npos) restored = e.path();
  ASSERT_FALSE(restored.empty()) << "book.dbs was not restored";
  // The helper encrypted it as the product keeps its databases.
  std::string head = testing_support::ReadWholeFile(restored).substr(0, 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  rig.StopAgent();
}

}  // namespace
