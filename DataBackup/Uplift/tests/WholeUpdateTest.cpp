// A whole update as processes in a sandboxed install folder: the real Uplift and Kickoff
// programs, stub windows for the agent, the watchdog (which refuses to close) and the console,
// and the fixture update server.
#include "DataBackup/Uplift/tests/WholeUpdateFixture.h"

namespace {

using namespace std::chrono_literals;
using wholeupdate::Bin;
using wholeupdate::Eventually;
using wholeupdate::WholeUpdate;
namespace fs = std::filesystem;

TEST_F(WholeUpdate, ThePackageIsInstalledAndKickoffRestartsTheAgent) {
  StartProduct();
  const std::string newUplift = *plat::ReadFileBytes(Bin("Uplift")) + "\n# new build\n";
  const std::string agent = *plat::ReadFileBytes(Bin("vaultory-stub-window"));
  Offer("2026010501", {{"Steward", agent, true, 0100755},
                       {"Uplift", newUplift, true, 0100755},
                       {"data/readme.txt", "새 버전", true}});
  ASSERT_EQ(RunUplift(), 0);

  // The agent and the console obeyed the close request; the watchdog refused it and was ended.
  EXPECT_TRUE(Has("close", pids_["Steward"]));
  EXPECT_TRUE(Has("close", pids_["Vaultory"]));
  EXPECT_TRUE(Has("close-refused", pids_["Warden"]));
  EXPECT_FALSE(plat::ProcessAlive(pids_["Warden"]));
  // Installed, recorded, tidied.
  EXPECT_EQ(Get("data/readme.txt"), "새 버전");
  EXPECT_EQ(Version(), "2026010501");
  EXPECT_FALSE(fs::exists(install_ / "Temp"));
  EXPECT_FALSE(fs::exists(install_ / "Update" / "2026010501.zip"));
  // Kickoff replaced the updater and started the agent.
  ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
  EXPECT_TRUE(Eventually([&] { return Get("Uplift") == newUplift; }));
  EXPECT_FALSE(fs::exists(install_ / "Update" / "Uplift"));
  EXPECT_TRUE(plat::IsOwnProgram(NewAgent(), "Steward", install_));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/BKUpdate/2026010501.zip");
}

TEST_F(WholeUpdate, AFailedInstallationPutsTheOldFilesBackAndStillRestartsTheAgent) {
  StartProduct();
  const std::string oldAgent = Get("Steward");
  fs::create_directories(install_ / "zz");
  Offer("2026010501", {{"Steward", "not a program", true, 0100755},
                       {"data/readme.txt", "new", true},
                       {"zz", "a file where a folder is", true}});
  ASSERT_EQ(RunUplift(), 0);
  EXPECT_EQ(Get("Steward"), oldAgent);
  EXPECT_FALSE(fs::exists(install_ / "data"));
  EXPECT_EQ(Version(), "2026010100");
  EXPECT_FALSE(fs::exists(install_ / "Temp"));
  ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
}

TEST_F(WholeUpdate, NothingNewerStartsKickoffAtOnce) {
  Offer("2026010100", {{"x", "y"}});
  ASSERT_EQ(RunUplift({"hide"}), 0);
  EXPECT_EQ(PackageRequests(), 0u);
  ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; }));
  EXPECT_EQ(Version(), "2026010100");
}

TEST_F(WholeUpdate, ASecondUpdaterOrOneWithoutInstallFolderDoesNothing) {
  Offer("2026010501", {{"x", "y"}});
  {
    auto held = plat::NamedLock::TryAcquire("UpliftMutex");
    ASSERT_TRUE(held);
    EXPECT_EQ(RunUplift(), 0);
  }
  EXPECT_TRUE(server_.Requests().empty());
  ASSERT_TRUE(plat::DeleteKeyTree(plat::Hive::LocalMachine, vo::kInstallKey));
  EXPECT_EQ(RunUplift(), 1);
  EXPECT_TRUE(server_.Requests().empty());
  std::this_thread::sleep_for(1500ms);  // a Kickoff would have started the agent by now
  EXPECT_TRUE(Record().empty());
}

}  // namespace

namespace {

TEST_F(WholeUpdate, EntryNamesTooLongForTheFileSystemEndThroughKickoff) {
  // A name of `total` bytes in parts of at most 201 bytes.
  auto parts = [](size_t total) {
    std::string s;
    while (s.size() + 201 < total) s += std::string(200, 'c') + "/";
    return s + std::string(total - s.size(), 'f');
  };
  const size_t temp = (install_ / "Temp/").native().size();
  struct Case {
    const char* what;
    std::string name;
  } cases[] = {
      {"a folder part of 300 bytes", "d/" + std::string(300, 'a') + "/x.txt"},
      {"a file part of 300 bytes", "d/" + std::string(300, 'b')},
      {"a path of 4100 bytes", parts(4100)},
      {"a path that passes 4096 bytes only below Temp", parts(4096 - temp + 2)},
      {"a path that fits below Temp, not below the rollback folder", parts(4090 - temp)},
  };
  const std::string agent = *plat::ReadFileBytes(Bin("vaultory-stub-window"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(record_, ec);
    Offer("2026010501", {{"Steward", agent, true, 0100755}, {c.name, "y", true}});
    EXPECT_EQ(RunUplift({"hide"}), 0);
    EXPECT_FALSE(fs::exists(install_ / "Temp"));
    ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
    plat::KillOwnPrograms("Steward", install_);
  }
}

// A package written without Unix modes (as on Windows): the agent and the new updater stay
// programs, so Kickoff can start them.
TEST_F(WholeUpdate, APackageWithoutUnixModesLeavesTheProgramsExecutable) {
  const std::string agent = *plat::ReadFileBytes(Bin("vaultory-stub-window"));
  const std::string newUplift = *plat::ReadFileBytes(Bin("Uplift")) + "\n# new build\n";
  std::string bytes = ziptest::MakeByHand({{"Steward", agent}, {"Uplift", newUplift}, {"data/a.txt", "a"}});
  server_.SetPackage("2026010501.zip", bytes);
  server_.SetList(server_.ListFor({{"2026010501.zip", bytes.size()}}));
  ASSERT_EQ(RunUplift({"hide"}), 0);
  EXPECT_EQ(Version(), "2026010501");
  EXPECT_EQ(ziptest::ModeText(install_ / "Steward"), "0755");
  EXPECT_EQ(ziptest::ModeText(install_ / "data/a.txt"), "0644");
  ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
  ASSERT_TRUE(Eventually([&] { return Get("Uplift") == newUplift; }));
  EXPECT_EQ(ziptest::ModeText(install_ / "Uplift"), "0755");
}

}  // namespace
