// A whole update as processes in a sandboxed install folder: the real Uplift and Kickoff
// programs, stub windows for the agent, the watchdog (which refuses to close) and the console,
// and the fixture update server.
#include "DataBackup/Uplift/tests/WholeUpdateFixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "testing/sandbox/PrivateMount.h"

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

// Beside a running agent: a second updater and one without an install folder start nothing.
TEST_F(WholeUpdate, ASecondUpdaterOrOneWithoutInstallFolderDoesNothing) {
  StartProduct();
  Offer("2026010501", {{"x", "y"}});
  {
    auto held = plat::NamedLock::TryAcquire("UpliftMutex");
    ASSERT_TRUE(held);
    EXPECT_EQ(RunUplift(), 0);
    // While the first one installs, not even without an agent.
    auto installing = plat::NamedLock::TryAcquire("UpliftInstalling");
    ASSERT_TRUE(installing);
    for (auto& c : children_) c.Kill();
    ASSERT_TRUE(Eventually([] { return !plat::bus::FindByTitle("Steward"); }));
    EXPECT_EQ(RunUplift(), 0);
  }
  EXPECT_TRUE(server_.Requests().empty());
  ASSERT_TRUE(plat::DeleteKeyTree(plat::Hive::LocalMachine, vo::kInstallKey));
  EXPECT_EQ(RunUplift(), 1);
  EXPECT_TRUE(server_.Requests().empty());
  std::this_thread::sleep_for(1500ms);  // a Kickoff would have started the agent by now
  EXPECT_EQ(NewAgent(), 0);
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

namespace {

using testing_support::SmallDisk;

// Runs `start` and waits for the first temporary file of the install's copy in `folder`; false
// when none came within 30 s.
bool CopyBegins(const fs::path& folder, const std::function<void()>& start) {
  int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) return false;
  start();
  bool seen = false;
  alignas(inotify_event) char buf[4096];
  pollfd p{watch, POLLIN, 0};
  while (!seen && ::poll(&p, 1, 30000) > 0) {
    ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      auto* e = reinterpret_cast<inotify_event*>(buf + off);
      if (e->len > 0 && std::string(e->name).find(".vo-new") != std::string::npos) seen = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  return seen;
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 977);
  return s;
}

// On a full disk the updater never leaves a partial package behind: a package that does not fit
// is not asked for, and a write that finds no room removes what came; either way Kickoff starts
// the agent and no resume is tried.
TEST_F(WholeUpdate, TheUpdaterNeverLeavesTheDiskFull) {
  const fs::path update = install_ / "Update";
  const fs::path package = update / "2026010501.zip";
  fs::create_directories(update);
  SmallDisk disk(update, 4u << 20);
  if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
  ASSERT_TRUE(plat::SetSetting("Uplift.FreeSpaceReserveBytes", "65536"));

  {
    SCOPED_TRACE("a package larger than the free space");
    const std::string big = Bytes(6 << 20);
    server_.SetPackage("2026010501.zip", big);
    server_.SetList(server_.ListFor({{"2026010501.zip", big.size()}}));
    ASSERT_EQ(RunUplift({"hide"}), 0);
    EXPECT_EQ(PackageRequests(), 0u);
    EXPECT_FALSE(fs::exists(package));
    ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
    plat::KillOwnPrograms("Steward", install_);
  }
  {
    SCOPED_TRACE("the disk fills during the download");
    std::error_code ec;
    fs::remove(record_, ec);
    const std::string fits = Bytes(3 << 20);
    server_.SetPackage("2026010501.zip", fits);
    server_.SetList(server_.ListFor({{"2026010501.zip", fits.size()}}));
    server_.AddFault({updateserver::FaultKind::Stall, "/BKUpdate/2026010501.zip", 1 << 20});
    const size_t before = PackageRequests();
    plat::ChildProcess* uplift = StartUplift({"hide"});
    ASSERT_NE(uplift, nullptr);
    ASSERT_TRUE(Eventually([&] { return server_.Stalled() == 1 && fs::file_size(package, ec) == (1u << 20); }));
    SmallDisk::Fill(update / "filler");
    server_.ReleaseStalls();
    EXPECT_EQ(uplift->Wait(20s), std::optional<int>(0));
    EXPECT_FALSE(fs::exists(package)) << "the partial package stays on the full disk";
    // The first request and the resume after the stalled one was cut; none after the disk was full.
    EXPECT_EQ(PackageRequests(), before + 2) << "a resume that cannot succeed was tried";
    ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
    fs::remove(update / "filler", ec);
  }
}

// A second updater ends at once; with no agent running it starts one, leaving the first
// updater's download alone.
TEST_F(WholeUpdate, ARefusedUpdaterStartsTheAgentWhileTheFirstDownloads) {
  Offer("2026010501", {{"data/readme.txt", "new"}});
  server_.AddFault({updateserver::FaultKind::Stall, "/BKUpdate/2026010501.zip", 100});
  plat::ChildProcess* first = StartUplift({"hide"});
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(Eventually([&] { return server_.Stalled() == 1; }));
  EXPECT_EQ(RunUplift({"hide"}), 0);
  ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; }, 5s)) << "the refused updater left the desk without an agent";
  EXPECT_TRUE(first->Running());
  EXPECT_EQ(server_.Stalled(), 1) << "the first updater's download was disturbed";
  EXPECT_EQ(PackageRequests(), 1u);
}

// SIGTERM while a package downloads: the download stops, what came stays for a later resume, and
// Kickoff starts the agent.
TEST_F(WholeUpdate, SigtermDuringTheDownloadEndsThroughKickoff) {
  Offer("2026010501", {{"data/readme.txt", Bytes(64 << 10), false}});
  server_.AddFault({updateserver::FaultKind::Stall, "/BKUpdate/2026010501.zip", 1000});
  plat::ChildProcess* uplift = StartUplift({"hide"});
  ASSERT_NE(uplift, nullptr);
  std::error_code ec;
  ASSERT_TRUE(Eventually([&] {
    return server_.Stalled() == 1 && fs::file_size(install_ / "Update" / "2026010501.zip", ec) == 1000;
  }));
  ASSERT_EQ(::kill(uplift->Pid(), SIGTERM), 0);
  EXPECT_EQ(uplift->Wait(10s), std::optional<int>(0));
  ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
  EXPECT_EQ(fs::file_size(install_ / "Update" / "2026010501.zip", ec), 1000u);
  EXPECT_EQ(Version(), "2026010100");
}

// SIGTERM while the tree is copied into place: the copy is finished (or undone), no temporary
// file stays, and Kickoff starts the agent as at every other end.
TEST_F(WholeUpdate, SigtermDuringTheCopyLeavesAWholeInstallAndStartsKickoff) {
  const int kFiles = 40;
  fs::create_directories(install_ / "data");
  std::vector<ziptest::LibzipEntry> entries;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.bin", i);
    ASSERT_TRUE(plat::WriteFileAtomic(install_ / "data" / name, "old"));
    entries.push_back({std::string("data/") + name, std::string(256 << 10, static_cast<char>('a' + i % 26)), true});
  }
  Offer("2026010501", entries);
  plat::ChildProcess* uplift = nullptr;
  ASSERT_TRUE(CopyBegins(install_ / "data", [&] { uplift = StartUplift({"hide"}); })) << "the copy never began";
  ASSERT_NE(uplift, nullptr);
  ASSERT_EQ(::kill(uplift->Pid(), SIGTERM), 0);
  EXPECT_EQ(uplift->Wait(30s), std::optional<int>(0));

  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(install_))
    if (e.path().filename().string().find(".vo-new") != std::string::npos) left.push_back(e.path());
  EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, the first " << left.front();
  EXPECT_FALSE(fs::exists(install_ / "Temp"));
  // Whole: every file old and the old version, or every file new and the new version.
  int fresh = 0;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/f%04d.bin", i);
    fresh += Get(name) != "old";
  }
  EXPECT_EQ(fresh, Version() == "2026010501" ? kFiles : 0);
  ASSERT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
}

// A killed install (SIGKILL while the tree is copied) leaves the unpacked tree, the replaced files
// kept aside, the package and the copy's temporary files. The next updater (here with a later
// update) or the next Kickoff removes them, and nothing else of the install folder.
TEST_F(WholeUpdate, WhatAKilledInstallLeftIsRemovedByTheNextRun) {
  for (const bool byKickoff : {false, true}) {
    SCOPED_TRACE(byKickoff ? "Kickoff" : "the next updater");
    std::error_code ec;
    fs::remove(record_, ec);
    ASSERT_TRUE(plat::profile::WriteString(ini_, "VERSION", "Version", "2026010100"));
    const int kFiles = 24;
    fs::create_directories(install_ / "data");
    std::vector<ziptest::LibzipEntry> entries;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".bin";
      ASSERT_TRUE(plat::WriteFileAtomic(install_ / "data" / name, "old"));
      entries.push_back({"data/" + name, std::string(256 << 10, static_cast<char>('a' + i)), true});
    }
    Offer("2026010501", entries);
    plat::ChildProcess* uplift = nullptr;
    ASSERT_TRUE(CopyBegins(install_ / "data", [&] { uplift = StartUplift({"hide"}); })) << "the copy never began";
    ASSERT_NE(uplift, nullptr);
    uplift->Kill();
    uplift->Wait(10s);
    const fs::path package = install_ / "Update" / "2026010501.zip";
    ASSERT_TRUE(fs::exists(install_ / "Temp"));
    ASSERT_TRUE(fs::exists(install_ / "Update" / "Rollback"));
    ASSERT_TRUE(fs::exists(package));
    // The copy's temporary names, as a kill at another moment leaves them; and files of the same
    // look that the install never makes.
    for (const char* name : {".f1.bin.vo-new", "..f2.bin.vo-new.tmp-Ab3xYz"})
      ASSERT_TRUE(plat::WriteFileAtomic(install_ / "data" / name, "half"));
    const std::vector<fs::path> mine = {install_ / "data" / ".notes.vo-new.txt", install_ / "data" / "f1.bin.vo-new",
                                        install_ / "Update" / "notes.zip", install_ / "Update" / "20260101.zip"};
    for (const auto& f : mine) ASSERT_TRUE(plat::WriteFileAtomic(f, "the user's"));

    if (byKickoff) {
      plat::SpawnOptions o;
      o.extraEnv = {"DISPLAY=", "WAYLAND_DISPLAY="};
      auto kickoff = plat::Spawn(install_ / "Kickoff", {}, o);
      ASSERT_TRUE(kickoff);
      EXPECT_EQ(kickoff->Wait(20s), std::optional<int>(0));
      EXPECT_TRUE(Eventually([&] { return NewAgent() != 0; })) << "Kickoff started no agent";
    } else {
      Offer("2026010502", {{"data/later.txt", "later"}});
      ASSERT_EQ(RunUplift({"hide"}), 0);
      EXPECT_EQ(Version(), "2026010502");
      EXPECT_EQ(Get("data/later.txt"), "later");
    }
    EXPECT_FALSE(fs::exists(install_ / "Temp"));
    EXPECT_FALSE(fs::exists(install_ / "Update" / "Rollback"));
    EXPECT_FALSE(fs::exists(package)) << "the killed install's package stays";
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(install_)) {
      const std::string name = e.path().filename().string();
      if (name.find(".vo-new") != std::string::npos &&
          std::find(mine.begin(), mine.end(), e.path()) == mine.end())
        left.push_back(e.path());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " temporary files left, the first " << left.front();
    for (const auto& f : mine) EXPECT_TRUE(fs::exists(f)) << f << " is not the install's and was removed";
    for (const auto& f : mine) fs::remove(f, ec);
    EXPECT_TRUE(Eventually([&] { return NewAgent() != 0 && !plat::bus::FindByTitle("Kickoff"); }));
    for (int i = 0; i < 3; ++i) plat::KillOwnPrograms("Steward", install_);
  }
}

}  // namespace
