/*
 * Gives each test its own machine root, install folder, backup server and fake time, so that
 * clients run without touching the real machine. A test either combines the install root and fake
 * time by hand or derives from the fixture class, which also starts the server and adds one
 * account. Clients receive the clock and sleeper as pointers through their options, so the objects
 * that own them must outlive the clients. After each fixture test, violations recorded by the
 * server fail it.
 */
#pragma once
// A hermetic machine root with an install folder, the fixture backup server on loopback, and a
// fake clock and sleeper for the clients under test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DataBackup/Relaycall/Relaycall.h"
#include "DataBackup/Relaycall/XmlComponent.h"
#include "common/InstallFolder.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/winpath.h"
#include "testing/backupserver/BackupServer.h"
#include "testing/sandbox/Sandbox.h"

namespace relaytest {

// The first adapter has no gateway and a zero MAC; the login test expects the address and MAC of
// the second one, so the walk has to pass over the first.
inline std::vector<relaycall::AdapterInfo> TestAdapters() {
  return {{"virtual", "10.9.9.9", "", "00-00-00-00-00-00"},
          {"eth0", "192.168.0.10", "192.168.0.1", "00-1A-2B-3C-4D-5E"}};
}

class InstallRoot {
 public:
  // The identity and other caches belong to the process, so they are reset here to keep one test
  // from seeing values of the test before.
  InstallRoot() {
    plat::winpath::SetDrive('C', root_.Folder("drive_c"));
    std::filesystem::create_directories(root_.Folder("drive_c") / "Vaultory");
    vo::WriteInstallPath("C:\\Vaultory");
    relaycall::ResetProcessCachesForTest();
    relaycall::SetAdapterSourceForTest(&TestAdapters);
  }
  std::filesystem::path InstallDir() const { return root_.Path() / "drive_c" / "Vaultory"; }
  std::filesystem::path UpdateIni() const { return InstallDir() / "Update.ini"; }
  std::filesystem::path LogFile() const { return InstallDir() / "Relaycall.log"; }
  std::string ReadLog() const {
    std::ifstream f(LogFile(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  testing_support::ScopedMachineRoot root_;
};

// A fake clock and sleeper, and client options that use them.
struct FakeTime {
  plat::FakeClock clock;
  plat::FakeSleeper sleeper{&clock};
  // The options point into this object, so it must stay in place while a client uses them.
  relaycall::Options Options() {
    relaycall::Options o;
    o.clock = &clock;
    o.sleeper = &sleeper;
    return o;
  }
};

class RelayPeerTest : public ::testing::Test {
 protected:
  RelayPeerTest() : sleeper_(&clock_) {
    server_.Start();
    server_.InstallHostMap();
    backupserver::Account a;
    a.userId = "user01";
    a.password = "pw01";
    a.name = "홍길동";
    a.certAlias = "CertA";
    a.dbAlias = "DbA";
    server_.AddAccount(a);
    options_.clock = &clock_;
    options_.sleeper = &sleeper_;
    // These limits run in real time on real sockets; short values keep tests with stalling replies
    // quick.
    options_.receiveTimeout = std::chrono::milliseconds(1500);
    options_.fallbackTimeout = std::chrono::milliseconds(3000);
  }
  ~RelayPeerTest() override { server_.Stop(); }

  void TearDown() override {
    auto v = server_.Violations();
    EXPECT_TRUE(v.empty()) << "first violation: " << (v.empty() ? "" : v.front());
  }

  std::unique_ptr<CRelaycall> Client() { return std::make_unique<CRelaycall>(options_); }
  // Recorded requests are cleared after the login, so a test's counts start at zero and leave out
  // the login's handshake.
  std::unique_ptr<CRelaycall> LoggedIn() {
    auto c = Client();
    std::string r = c->Login("user01", "pw01", "D", "1");
    EXPECT_EQ(r.substr(0, 4), "L20_") << r;
    server_.ClearRecorded();
    return c;
  }
  int Count(const std::string& page) const { return int(server_.RequestsFor(page).size()); }

  InstallRoot install_;
  backupserver::BackupServer server_;
  plat::FakeClock clock_;
  plat::FakeSleeper sleeper_;
  relaycall::Options options_;
};

}  // namespace relaytest
