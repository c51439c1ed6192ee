/*
 * Runs the updater as a real child process in a fresh install folder for each test and reads the
 * outcome back from the installed files, the stubs' record file and the server's request log.
 * SetUp fills the paths that the other helpers rely on. A test then calls StartProduct if programs
 * should already be running, Offer to publish a package, and RunUplift or StartUplift. The pids
 * kept by StartProduct let NewAgent tell a restarted agent from the first ones, and TearDown ends
 * whatever still runs.
 */
#pragma once
// The sandbox of a whole update as processes: an install folder on drive C of a fresh machine
// root with the real Uplift and Kickoff, stub windows for the agent, the watchdog (refusing to
// close) and the console, and the fixture update server named in Update.ini.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "DataBackup/Uplift/tests/ZipFixtures.h"
#include "common/InstallFolder.h"
#include "platform/bus.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/updateserver/UpdateServer.h"

namespace wholeupdate {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path Bin(const std::string& name) { return fs::path(VAULTORY_BINARY_DIR) / "bin" / name; }

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  // The predicate is tested before the deadline, so a condition that already holds returns at
  // once. The limit is looked at only between calls, so a slow predicate can overrun it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One line of the record file, such as "start 1234": what happened, then the pid of the stub it
// happened to.
struct Event {
  std::string what;
  pid_t pid;
};

class WholeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::winpath::SetDrive('C', root_.Folder("driveC"));
    install_ = root_.Folder("driveC/Vaultory");
    ini_ = install_ / "Update.ini";
    record_ = root_.Path() / "record.txt";
    ASSERT_EQ(vo::WriteInstallPath("C:\\Vaultory"), 1);
    ASSERT_TRUE(plat::SetSetting("Uplift.CloseWaitMs", "1500"));
    ASSERT_TRUE(plat::SetSetting("Kickoff.UpliftWaitMs", "10000"));
    for (const char* p : {"Uplift", "Kickoff"}) Copy(Bin(p), install_ / p);
    Stub("Steward", {"--title", "Steward"});
    Stub("Warden", {"--title", "Warden", "--refuse-close"});
    Stub("Vaultory", {"--class", "Vaultory20120201"});
    ASSERT_TRUE(plat::profile::WriteString(ini_, "VERSION", "Version", "2026010100"));
    ASSERT_TRUE(plat::profile::WriteString(ini_, "IP", "Ip", server_.Address()));
  }
  void TearDown() override {
    // Every child is killed before the first wait, so they end side by side and not one after
    // another.
    for (auto& c : children_)
      if (c.Running()) c.Kill();
    for (auto& c : children_) c.Wait(5s);
    // The agent that Kickoff started is not our child.
    for (int i = 0; i < 3; ++i) plat::KillOwnPrograms("Steward", install_);
  }
  void Copy(const fs::path& from, const fs::path& to) {
    // A failed ASSERT returns from this helper only; the caller carries on, with the test marked
    // as failed.
    ASSERT_TRUE(plat::CopyFileOverwrite(from, to)) << from;
    ::chmod(to.c_str(), 0755);
  }
  void Stub(const std::string& name, std::vector<std::string> args) {
    Copy(Bin("vaultory-stub-window"), install_ / name);
    // The stubs share one record file, so their events are told apart by pid alone.
    args.push_back("--record");
    args.push_back(record_.string());
    std::ofstream out(install_ / (name + ".args"));
    // One argument a line keeps an argument with spaces whole.
    for (const auto& a : args) out << a << "\n";
  }
  // Starts the stubs as the product's running programs.
  void StartProduct() {
    for (const char* p : {"Steward", "Warden", "Vaultory"}) {
      auto child = plat::Spawn(install_ / p, {});
      ASSERT_TRUE(child) << p;
      // The pid is read before the child is moved into children_.
      pids_[p] = child->Pid();
      children_.push_back(std::move(*child));
    }
    // Returns only once all three windows can be found, so an updater started next meets a product
    // that is fully up.
    ASSERT_TRUE(Eventually([] {
      return plat::bus::FindByTitle("Steward") && plat::bus::FindByTitle("Warden") &&
             plat::bus::FindByClass("Vaultory20120201");
    }));
  }
  std::vector<Event> Record() {
    std::vector<Event> out;
    // The file is read afresh on each call, and a missing one gives an empty list, which lets
    // callers poll.
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      Event e;
      s >> e.what >> e.pid;
      out.push_back(e);
    }
    return out;
  }
  bool Has(const std::string& what, pid_t pid) {
    for (auto& e : Record())
      if (e.what == what && e.pid == pid) return true;
    return false;
  }
  // A Steward started after the product's own ones: the one Kickoff started.
  pid_t NewAgent() {
    // Without StartProduct the lookups yield 0, so the first "start" line counts. The first match
    // wins, so a test that runs the updater twice has to remove record_ in between or it gets the
    // earlier agent again.
    for (auto& e : Record())
      if (e.what == "start" && e.pid != pids_["Steward"] && e.pid != pids_["Warden"] && e.pid != pids_["Vaultory"])
        return e.pid;
    return 0;
  }
  // Runs Uplift to its end; without a display unless withDisplay.
  int RunUplift(std::vector<std::string> args = {}, bool withDisplay = false) {
    plat::SpawnOptions o;
    // Empty values override the display variables inherited from the test's own environment.
    if (!withDisplay) o.extraEnv = {"DISPLAY=", "WAYLAND_DISPLAY="};
    auto child = plat::Spawn(install_ / "Uplift", args, o);
    // Negative results stand apart from exit codes: -1 when the program did not start, -2 when it
    // was killed after 60 s.
    if (!child) return -1;
    auto rc = child->Wait(60s);
    if (!rc) {
      child->Kill();
      child->Wait();
      return -2;
    }
    return *rc;
  }
  // Starts Uplift without a display and without waiting; the test's end ends it if still running.
  plat::ChildProcess* StartUplift(std::vector<std::string> args = {}) {
    plat::SpawnOptions o;
    o.extraEnv = {"DISPLAY=", "WAYLAND_DISPLAY="};
    auto child = plat::Spawn(install_ / "Uplift", args, o);
    if (!child) return nullptr;
    children_.push_back(std::move(*child));
    // The pointer refers into children_, which keeps ownership; the caller must not delete it.
    return &children_.back();
  }
  // The marker keeps an absent file distinct from an empty one.
  std::string Get(const fs::path& rel) { return plat::ReadFileBytes(install_ / rel).value_or("<missing>"); }
  std::string Version() { return plat::profile::GetString(ini_, "VERSION", "Version", ""); }
  void Offer(const std::string& version, const std::vector<ziptest::LibzipEntry>& entries) {
    fs::path zip = root_.Path() / (version + ".zip");
    ASSERT_TRUE(ziptest::MakeWithLibzip(zip, entries));
    auto bytes = plat::ReadFileBytes(zip);
    ASSERT_TRUE(bytes);
    server_.SetPackage(version + ".zip", *bytes);
    // The list names this one version, with the size of the finished zip and not of its contents.
    server_.SetList(server_.ListFor({{version + ".zip", bytes->size()}}));
  }
  size_t PackageRequests() {
    size_t n = 0;
    for (auto& r : server_.Requests())
      if (r.path != "/BKUpdate/update.xml") ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the children go first and the machine root last.
  testing_support::ScopedMachineRoot root_;
  updateserver::UpdateServer server_;
  fs::path install_, ini_, record_;
  std::map<std::string, pid_t> pids_;
  // A deque leaves existing elements in place on push_back; a vector could move them and break the
  // pointer StartUplift returned.
  std::deque<plat::ChildProcess> children_;
};

}  // namespace wholeupdate
