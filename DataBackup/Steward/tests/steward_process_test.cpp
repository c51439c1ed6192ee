// The program Steward as a process on a machine of its own: the fixture backup server and
// Azurite on loopback, stub windows for the watchdog and the console, a recording stub for the
// updater.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/host/StewardWnd.h"
#include "DataBackup/Steward/host/UpdateCheck.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/session/VoSyncManager.h"
#include "DataBackup/Steward/engine/FailReasons.h"
#include "DataBackup/Steward/engine/RunSteps.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/tests/long_path.h"
#include "common/Heartbeat.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "libs/Sealkit/Sealkit.h"
#include "platform/bus.h"
#include "platform/clock.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/azurite/Azurite.h"
#include "testing/sandbox/PrivateMount.h"
#include "testing/stubs/StubRecords.h"
#include "testing/updateserver/UpdateServer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steward_rig::AgentRig;

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

using steward_rig::WaitFor;

std::string Scalar(const std::string& sql) {
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  return db.QueryScalar(sql);
}

fs::path WindowStubProgram() { return AgentRig::BinDir() / "vaultory-stub-window"; }

// A window stub installed at `path`, with its arguments in "<path>.args".
fs::path PlaceWindowStub(const fs::path& path, const std::string& title, const std::string& cls, const fs::path& record) {
  fs::create_directories(path.parent_path());
  fs::copy_file(WindowStubProgram(), path, fs::copy_options::overwrite_existing);
  std::ofstream args(path.string() + ".args");
  if (!title.empty()) args << "--title\n" << title << "\n";
  if (!cls.empty()) args << "--class\n" << cls << "\n";
  args << "--record\n" << record.string() << "\n";
  return path;
}

std::vector<uint8_t> Le32(std::initializer_list<int64_t> words) {
  std::vector<uint8_t> out;
  for (int64_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((static_cast<uint64_t>(w) >> (8 * i)) & 0xff));
  return out;
}

// A disk just large enough for what the folder holds and `room` more (a tmpfs in a mount namespace
// of this thread: the agent started next sees it).
uint64_t DiskFor(const fs::path& folder, uint64_t room) {
  uintmax_t used = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) used += (e.file_size() + 4095) / 4096 * 4096 + 4096;
  return used + room;
}

class StewardProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    steward_rig::RigOptions options;
    options.watchdog = true;  // the stub below
    rig_ = std::make_unique<AgentRig>(options);
    ASSERT_TRUE(rig_->Install());
    warden_ = rig_->Root() / "warden.txt";
    PlaceWindowStub(rig_->InstallDir() / "Warden", "Warden", "", warden_);
  }
  void TearDown() override {
    if (rig_) rig_->StopAgent();
    if (console_) {
      console_->Kill();
      console_->Wait();
    }
    rig_.reset();
  }
  // The console's window: a stub with the console's class, started as the console would be.
  void StartConsoleStub() {
    consoleRecord_ = rig_->Root() / "console.txt";
    fs::path p = PlaceWindowStub(rig_->Root() / "console" / "Vaultory", "", steward::kConsoleClass, consoleRecord_);
    console_ = plat::Spawn(p, {});
    ASSERT_TRUE(console_);
    ASSERT_TRUE(WaitFor([&] { return Read(consoleRecord_).find("start") != std::string::npos; }, 10s));
  }
  void StartLoggedIn(const std::vector<std::string>& env = {}) {
    rig_->SaveLogin();
    ASSERT_TRUE(rig_->StartAgent(env));
    ASSERT_TRUE(rig_->WaitLog("LoginOk End", 30s)) << rig_->BackupLog();
  }
  plat::bus::SendResult Command(uint64_t cmd, const std::vector<uint8_t>& payload) {
    auto w = plat::bus::FindByTitle(steward::kAgentTitle);
    if (!w) return {};
    return plat::bus::CopyData(*w, cmd, payload, 10s);
  }
  int AddDataJob(size_t bytes) {
    fs::path data = rig_->Root() / "data";
    fs::create_directories(data);
    std::mt19937 rng(3);
    std::string s(bytes, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    std::ofstream(data / "big.bin", std::ios::binary) << s;
    std::ofstream(data / "note.txt") << "note\n";
    return rig_->AddFolderJob("data", data);
  }

  std::unique_ptr<AgentRig> rig_;
  fs::path warden_, consoleRecord_;
  std::optional<plat::ChildProcess> console_;
};

// Saved credentials log in by themselves; the steps after a login come in their order, the
// watchdog is started, and a second agent ends silently while the first one goes on.
TEST_F(StewardProcess, AutoLoginInOrderAndOneInstance) {
  StartLoggedIn();
  for (const fs::path& d : {rig_->InstallDir(), rig_->InstallDir() / "backup"})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  std::string log = rig_->BackupLog();
  std::vector<std::string> order = {"---------------------START LOG------------------------",
                                    "로그인 시도",
                                    "자동 로그인 성공 ID: demo01",
                                    "LoginOk",
                                    "UpLoadErrorLog",
                                    "GetSyncTable",
                                    "CheckSyncTable End",
                                    "StartSchTimer",
                                    "] 1\r",
                                    "CheckBackUpLogTableSync",
                                    "SendBackupDailySum",
                                    "SyncLedgeraDB",
                                    "LoginOk End",
                                    "CheckAutoUpdate"};
  size_t at = 0;
  for (const auto& step : order) {
    size_t next = log.find(step, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << step << "\n" << log;
    at = next + 1;
  }
  EXPECT_TRUE(WaitFor([&] { return Read(warden_).find("start") != std::string::npos; }, 5s)) << "watchdog not started";
  EXPECT_TRUE(plat::bus::FindByTitle(steward::kAgentTitle).has_value());
  // Headless, the windows' libraries stay out of the process.
  const std::string maps = rig_->AgentMappings();
  ASSERT_NE(maps.find("/Steward"), std::string::npos);
  for (const char* library : {"StewardWindows.so", "libwx_", "libgtk-"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " mapped by a headless agent";

  // A second start: no window of its own, exit at once, the first keeps the lock and window.
  plat::SpawnOptions opt;
  opt.extraEnv = {"DISPLAY=", "VAULTORY_ROOT=" + rig_->Root().string()};
  auto second = plat::Spawn(rig_->InstallDir() / "Steward", {"--headless"}, opt);
  ASSERT_TRUE(second);
  auto code = second->Wait(10s);
  ASSERT_TRUE(code.has_value()) << "the second agent did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(rig_->AgentRunning());
  EXPECT_TRUE(plat::NamedLockExists(steward::kAgentMutex));
  auto w = plat::bus::FindByTitle(steward::kAgentTitle);
  ASSERT_TRUE(w);
  EXPECT_EQ(plat::bus::WindowProcess(*w).value_or(-1), rig_->AgentPid());
}

// A runtime folder that cannot be used is not taken for a second agent: the agent says why in
// Backup.log and ends with an error.
TEST(StewardRuntimeFolder, ARefusalIsWrittenToBackupLogAndEndsWithAnError) {
  steward_rig::RigOptions options;
  options.azurite = false;
  AgentRig rig(options);
  ASSERT_TRUE(rig.Install());
  // A link at the runtime folder's name (planted; it leads to a folder of the user's own).
  const fs::path run = rig.Root() / "run", away = rig.Root() / "run.away";
  fs::create_directories(run);
  fs::rename(run, away);
  fs::create_directory_symlink(away, run);
  ASSERT_TRUE(rig.StartAgent());
  auto code = rig.WaitAgentExit(20s);
  fs::remove(run);
  fs::rename(away, run);
  ASSERT_TRUE(code.has_value()) << "the agent did not end";
  EXPECT_NE(*code, 0) << "the refusal was taken for a second agent";
  const std::string log = rig.BackupLog();
  EXPECT_NE(log.find("runtime folder refused: runtime folder " + run.string()), std::string::npos) << log;
}

// Nothing saved: the login dialog. A wrong password shows its box and the dialog again; the ID
// as typed ("Demo01") is kept in the one lower-case form; the log holds the reply's code only.
TEST_F(StewardProcess, DialogLoginAfterARefusal) {
  rig_->SetLoginAnswers({"demo01\twrong", "Demo01\tdemo-pass"});
  ASSERT_TRUE(rig_->StartAgent());
  ASSERT_TRUE(rig_->WaitLog("LoginOk End", 30s)) << rig_->BackupLog();
  std::string ui = rig_->UiRecord();
  size_t refused = ui.find("box 잘못된 비밀번호 입니다.");
  ASSERT_NE(refused, std::string::npos) << ui;
  EXPECT_NE(ui.find("login-dialog entered Demo01", refused), std::string::npos);
  std::string log = rig_->BackupLog();
  EXPECT_NE(log.find("Login Fail:#110"), std::string::npos);
  EXPECT_NE(log.find("로그인 성공"), std::string::npos);
  for (size_t at = log.find("Login:"); at != std::string::npos; at = log.find("Login:", at + 1)) {
    std::string line = log.substr(at, log.find('\r', at) - at);
    std::string after = line.substr(std::string("Login:").size());
    if (after.rfind(' ', 0) == 0) after.erase(0, 1);  // the failed-call line: "서버 요청 실패 Login: #110"
    EXPECT_LE(after.size(), 4u) << "more than the code is logged: " << line;
  }
  EXPECT_EQ(Scalar("select value from BACKUP_CONFIG where Key='ID'"), "demo01");
  EXPECT_FALSE(Scalar("select value from BACKUP_CONFIG where Key='PASS'").empty());
  EXPECT_EQ(Scalar("select value from BACKUP_CONFIG where Key='PASS'").find("demo-pass"), std::string::npos);
  // The next start logs in by itself with what was saved.
  rig_->StopAgent();
  rig_->SetLoginAnswers({});
  ASSERT_TRUE(rig_->StartAgent());
  EXPECT_TRUE(rig_->WaitLog("자동 로그인 성공 ID: demo01", 30s));
}

// A snapshot in the container newer than the local state (another PC's) is loaded at login
// under the splash: the jobs come back parked.
TEST_F(StewardProcess, NewerSnapshotRebuildsUnderTheSplash) {
  int detail = AddDataJob(100);
  ASSERT_GT(detail, 0);
  ASSERT_TRUE(rig_->UploadSnapshot());
  {
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    db.Exec("delete from BACKUP_JOB");
    db.Exec("delete from BACKUP_JOB_DETAIL");
    db.Exec("delete from TABLE_SYNC");
  }
  StartLoggedIn();
  std::string ui = rig_->UiRecord();
  size_t shown = ui.find("splash VaultoryDB 생성중입니다.");
  ASSERT_NE(shown, std::string::npos) << ui;
  EXPECT_NE(ui.find("splash end", shown), std::string::npos);
  EXPECT_EQ(Scalar("select count(*) from BACKUP_JOB where Del=1"), "1");
  EXPECT_EQ(Scalar("select count(*) from BACKUP_JOB_DETAIL where Del=1"), "1");
  // Backup.log says which job was parked, and why.
  const std::string log = rig_->BackupLog();
  size_t parked = log.find("'data' parked (Del 1)");
  ASSERT_NE(parked, std::string::npos) << log;
  EXPECT_NE(log.substr(parked, log.find('\r', parked) - parked).find("is newer than the local stamp ''"), std::string::npos);
}

// The server's time at a distance from now: 17 digits, or the 14 of a stamp without milliseconds.
std::string ServerTimeFromNow(std::chrono::hours offset, bool fourteen = false) {
  const std::string t = plat::DefaultClock().Stamp17();
  auto local = plat::ToLocal(plat::FromLocal(*plat::ParseStamp(t)) + offset);
  std::string out = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", local.year, local.month, local.day, local.hour,
                                local.minute, local.second, local.millisecond);
  return fourteen ? out.substr(0, 14) : out;
}

// The snapshot of the last run is in the cloud, a job is saved since, and a run's snapshot goes
// up under an odd server clock or not at all: the next login keeps every job, active. Without
// the proxy the snapshot of the run is in the cloud as the newest one.
TEST_F(StewardProcess, JobsOutliveOddServerClocksAndAFailedSnapshotUpload) {
  using std::chrono::hours;
  struct Case {
    const char* name;
    std::string lastRun, thisRun;  // server times ("" = the server's true time)
    bool uploadFails;
  };
  const std::string now = ServerTimeFromNow(hours(0));
  const std::vector<Case> cases = {
      {"14-digit time, failed upload", ServerTimeFromNow(hours(-1)), ServerTimeFromNow(hours(0), true), true},
      {"month 13 before", now.substr(0, 4) + "13" + now.substr(6), "", false},
      {"a year ahead before", ServerTimeFromNow(hours(24 * 366)), "", false},
      {"clock gone back", now, ServerTimeFromNow(hours(-24)), false},
      {"clock gone back, failed upload", now, ServerTimeFromNow(hours(-24)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_.reset();
    rig_ = std::make_unique<AgentRig>();
    ASSERT_TRUE(rig_->Install());
    for (const char* name : {"first", "second"}) {
      fs::create_directories(rig_->Root() / name);
      std::ofstream(rig_->Root() / name / "a.txt") << name;
    }
    int first = rig_->AddFolderJob("first", rig_->Root() / "first");
    ASSERT_GT(first, 0);
    rig_->Server().SetServerTime(c.lastRun);
    ASSERT_TRUE(rig_->UploadSnapshot());
    int second = rig_->AddFolderJob("second", rig_->Root() / "second");
    ASSERT_GT(second, 0);
    rig_->Server().SetServerTime(c.thisRun);
    std::optional<testing_support::FaultProxy> proxy;
    if (c.uploadFails) {
      proxy.emplace(rig_->Azurite()->Port());
      proxy->AddRule({"PUT", "syncsyn_", testing_support::FaultAction::Fail, 0, 503, 0, -1});
      plat::SetSetting(kCloudEndpointSetting, proxy->Endpoint(rig_->Azurite()->Account()));
    }
    StartLoggedIn();
    const size_t run = rig_->BackupLog().size();
    CBridgeway bridge;
    bridge.StartBackUp({VoBackUp::BackUpList{second, 0}}, 2);
    ASSERT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG where Result=1") == "1"; }, 60s))
        << rig_->BackupLog();
    const char* end = c.uploadFails ? "[Sync DB]  Error" : "UploadSyncTableEx End";
    ASSERT_TRUE(WaitFor([&] { return rig_->BackupLog().find(end, run) != std::string::npos; }, 30s)) << rig_->BackupLog();
    rig_->StopAgent();

    fs::remove(rig_->InstallDir() / "Backup.log");  // the next start writes its own
    StartLoggedIn();
    const std::string login = rig_->BackupLog();
    ASSERT_NE(login.find("CheckSyncTable End"), std::string::npos) << login;
    EXPECT_EQ(login.find("CheckSyncTable DB Insert"), std::string::npos) << login;
    EXPECT_EQ(Scalar("select group_concat(JobName || ' Del ' || Del || ' UseYN ' || UseYN, ', ') from "
                     "(select * from BACKUP_JOB order by Seq)"),
              "first Del 0 UseYN 1, second Del 0 UseYN 1");
    EXPECT_EQ(Scalar("select count(*) from BACKUP_JOB_DETAIL where Del=0"), "2");
    if (!c.uploadFails) {
      std::vector<std::string> names;
      for (const auto& [n, size] : rig_->ContainerBlobs()) names.push_back(n);
      auto ordered = steward::OrderSnapshots(names);
      ASSERT_FALSE(ordered.empty());
      SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
      EXPECT_EQ(ordered.back().stamp, steward::ReadSyncStamp(db, "demo01"));
    }
    rig_->KillAgent();  // its schedule has started a run by now: no need to wait for it
  }
}

// Copy-data commands with good and bad payloads: what each returns, and whether it acted.
TEST_F(StewardProcess, CopyDataCases) {
  int detail = AddDataJob(1000);
  ASSERT_GT(detail, 0);
  StartLoggedIn({"VAULTORY_UI_ANSWERS=no"});
  struct Case {
    const char* name;
    uint64_t command;
    std::vector<uint8_t> payload;
    plat::bus::SendStatus status;
    int64_t reply;
    const char* logged;  // a line the agent writes for it ("" for none)
  };
  std::vector<uint8_t> huge(plat::bus::kMaxPayload + 1, 0);
  std::vector<Case> cases = {
      {"backup, count 2 with one item (short)", 1, Le32({2, 0, detail, 0}), plat::bus::SendStatus::Ok, 0,
       "COPYDATA 1: payload of 16 bytes refused"},
      {"backup, count -1", 1, Le32({-1, 0, detail, 0}), plat::bus::SendStatus::Ok, 0, "COPYDATA 1: payload of 16 bytes refused"},
      {"web backup, count 0x10000000", 8, Le32({0x10000000, 0, detail, 0}), plat::bus::SendStatus::Ok, 0,
       "COPYDATA 8: payload of 16 bytes refused"},
      {"backup, 4 bytes", 1, Le32({1}), plat::bus::SendStatus::Ok, 0, "COPYDATA 1: payload of 4 bytes refused"},
      {"restore, count 5 with two numbers", 3, Le32({5, 1, 2}), plat::bus::SendStatus::Ok, 0,
       "COPYDATA 3: payload of 12 bytes refused"},
      {"restore, count -2", 3, Le32({-2}), plat::bus::SendStatus::Ok, 0, "COPYDATA 3: payload of 4 bytes refused"},
      {"more than the bus carries", 1, huge, plat::bus::SendStatus::Failed, 0, ""},
      {"remote socket check", 9, {}, plat::bus::SendStatus::Ok, 0, "CheckRemoteSock"},
      {"schedule log", 7, {}, plat::bus::SendStatus::Ok, 0, ""},
      {"unknown command", 77, {}, plat::bus::SendStatus::Ok, 0, ""},
      {"exit answered No while idle", 4, {}, plat::bus::SendStatus::Ok, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Command(c.command, c.payload);
    if (c.status == plat::bus::SendStatus::Ok) {
      ASSERT_EQ(r.status, plat::bus::SendStatus::Ok);
      EXPECT_EQ(r.value, c.reply);
    } else {
      EXPECT_NE(r.status, plat::bus::SendStatus::Ok);
    }
    if (*c.logged) {
      EXPECT_TRUE(rig_->WaitLog(c.logged, 5s));
    }
    EXPECT_TRUE(rig_->AgentRunning());
  }
  EXPECT_EQ(Scalar("select count(*) from BACKUP_START_LOG"), "0") << "a refused payload started a run";
  EXPECT_NE(rig_->UiRecord().find("정말로 종료 하시겠습니까? -> no"), std::string::npos) << rig_->UiRecord();

  // The good one: one detail, the run starts and ends.
  auto r = Command(1, Le32({1, 0, detail, 0}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG where Result=1") == "1"; }, 60s))
      << rig_->BackupLog();
}

// The console reads the progress block as soon as its start command returns: a backup shows as
// being prepared (or running) and a restore as running by then, never only a moment later.
TEST_F(StewardProcess, StartsShowInTheBlockWhenTheirCommandReturns) {
  int detail = AddDataJob(4 << 20);
  ASSERT_GT(detail, 0);
  StartLoggedIn();
  CBridgeway bridge;
  auto r = Command(1, Le32({1, 0, detail, 0}));
  ASSERT_TRUE(r.ok());
  EXPECT_GE(bridge.IsBackUping(), 0) << "no backup in the block when command 1 returned";
  ASSERT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG where Result=1") == "1"; }, 60s))
      << rig_->BackupLog();
  ASSERT_TRUE(WaitFor([&] { return bridge.IsBackUping() < 0; }, 30s));

  std::string runDetail = Scalar("select max(Seq) from BACKUP_START_LOG_DETAIL where Result=1");
  r = Command(3, Le32({1, std::stoll(runDetail)}));
  ASSERT_TRUE(r.ok());
  EXPECT_GE(bridge.IsRestoreing(), 0) << "no restore in the block when command 3 returned";
  EXPECT_TRUE(WaitFor([&] { return Scalar("select count(*) from RESTORE_START_LOG where Result=1") == "1"; }, 60s))
      << rig_->BackupLog();

  // Nothing to restore: refused before the reply, so the block shows no restore.
  ASSERT_TRUE(WaitFor([&] { return bridge.IsRestoreing() < 0; }, 30s));
  r = Command(3, Le32({1, 999}));
  ASSERT_TRUE(r.ok());
  EXPECT_LT(bridge.IsRestoreing(), 0);
  EXPECT_TRUE(rig_->WaitLog("복원할 항목이 없습니다.", 5s));
}

// Logout (command 5) replies at once, before its work, which calls the server (here a server
// that never answers): the console's send is not held by it.
TEST_F(StewardProcess, LogoutRepliesBeforeItActs) {
  StartLoggedIn();
  rig_->Server().AddFault({backupserver::FaultKind::Stall, "LogListSet.aspx", -1, 5});
  auto start = std::chrono::steady_clock::now();
  auto r = Command(5, {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 1);
  EXPECT_LT(took, 3s);
  // The logout goes on behind the reply: the saved password is cleared, then the event log
  // upload hangs on the server.
  EXPECT_TRUE(WaitFor([&] { return Scalar("select value from BACKUP_CONFIG where Key='PASS'").empty(); }, 5s));
  EXPECT_EQ(rig_->UiRecord().find("login-dialog cancelled"), std::string::npos);
  rig_->KillAgent();
}

// The server's poll answers "#130": the session is lost, the user logged out, the watchdog
// closed, the console told to quit, and (nobody logs in again) the agent ends.
TEST_F(StewardProcess, LostSessionLogsOutAndQuitsTheConsole) {
  StartConsoleStub();
  StartLoggedIn({"VAULTORY_CLOCK=manual"});
  ASSERT_TRUE(WaitFor([&] { return Read(warden_).find("start") != std::string::npos; }, 5s));
  backupserver::Account a{"demo01", "demo-pass"};
  a.pollRefusal = "#130";
  rig_->Server().AddAccount(a);
  auto w = plat::bus::FindByTitle(steward::kAgentTitle);
  ASSERT_TRUE(w);
  plat::bus::Post(*w, steward::kMsgAdvanceClock, 60000);  // timer 8: the poll
  auto code = rig_->WaitAgentExit(30s);
  ASSERT_TRUE(code.has_value()) << rig_->BackupLog();
  std::string log = rig_->BackupLog();
  EXPECT_NE(log.find("다른 PC 에서 로그인."), std::string::npos);
  EXPECT_NE(rig_->UiRecord().find("popup 다른 PC 에서 로그인."), std::string::npos);
  EXPECT_NE(rig_->UiRecord().find("login-dialog cancelled"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return Read(consoleRecord_).find("quit") != std::string::npos; }, 5s)) << Read(consoleRecord_);
  EXPECT_TRUE(WaitFor([&] { return Read(warden_).find("close") != std::string::npos; }, 5s)) << Read(warden_);
  EXPECT_EQ(Scalar("select value from BACKUP_CONFIG where Key='PASS'"), "") << "the saved password stays";
}

// The heartbeat is reset while the agent waits for an unreachable server (the watchdog must not
// take a healthy agent for a hung one).
TEST_F(StewardProcess, HeartbeatAliveWhileTheServerIsAway) {
  rig_->SaveLogin();
  rig_->Server().AddFault({backupserver::FaultKind::Code000, "", -1, 1000});
  ASSERT_TRUE(rig_->StartAgent({"VAULTORY_CLOCK=manual"}));
  ASSERT_TRUE(rig_->WaitUi("popup 서버연결 실패", 30s)) << rig_->BackupLog();
  vo::HeartbeatRecord r;
  r.counter = 7;
  ASSERT_EQ(vo::WriteHeartbeat(vo::kHeartbeatName, r), 1);
  auto w = plat::bus::FindByTitle(steward::kAgentTitle);
  ASSERT_TRUE(w);
  plat::bus::Post(*w, steward::kMsgAdvanceClock, 120000);
  EXPECT_TRUE(WaitFor(
      [&] {
        vo::HeartbeatRecord now;
        return vo::ReadHeartbeat(vo::kHeartbeatName, &now) == 1 && now.counter == 0;
      },
      10s));
  rig_->Server().ClearFaults();
}

// A backup server that takes every connection and never answers, met by the login at start and
// by a poll of a logged-in agent: the loop answers meanwhile, and a close (WM_CLOSE, as the
// watchdog and the updater send it) ends the agent at once instead of after the calls' time-outs.
TEST_F(StewardProcess, StalledServerHoldsNeitherTheLoopNorTheClose) {
  struct Case {
    const char* name;
    bool loggedIn;  // stalls at the poll of a logged-in agent, else at the login
  } cases[] = {{"login", false}, {"poll", true}};
  auto& server = rig_->Server();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.ClearFaults();
    if (k.loggedIn) {
      StartLoggedIn({"VAULTORY_CLOCK=manual"});
    } else {
      rig_->SaveLogin();
    }
    server.ClearRecorded();
    server.AddFault({backupserver::FaultKind::Stall, "", -1, 1000});
    if (k.loggedIn) {
      auto w = plat::bus::FindByTitle(steward::kAgentTitle);
      ASSERT_TRUE(w);
      plat::bus::Post(*w, steward::kMsgAdvanceClock, 60000);  // timer 8: the poll
    } else {
      ASSERT_TRUE(rig_->StartAgent({"VAULTORY_CLOCK=manual"}));
    }
    ASSERT_TRUE(WaitFor([&] { return !server.Requests().empty(); }, 20s)) << "no call reached the server";
    std::this_thread::sleep_for(300ms);  // the call waits on the server now
    auto w = plat::bus::FindByTitle(steward::kAgentTitle);
    ASSERT_TRUE(w);
    auto answered = plat::bus::Send(*w, steward::kMsgAdvanceClock, 0, 0, 3s);
    EXPECT_TRUE(answered.ok()) << "the loop was held by the stalled call";
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(plat::bus::PostClose(*w));
    auto code = rig_->WaitAgentExit(30s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(code.has_value()) << "the agent did not end";
    // The closing rows have a bound of their own (2 s) after the cancelled call has ended.
    EXPECT_LT(took, 5s) << "the close waited on the server";
    EXPECT_EQ(*code, 0);
    EXPECT_NE(rig_->BackupLog().find("백업서비스 종료"), std::string::npos);
    EXPECT_EQ(rig_->BackupLog().find("서버 요청 실패 SetLogInfoList"), std::string::npos)
        << "a failure logged for a request the end cancelled";
    rig_->StopAgent();
  }
  server.ClearFaults();
}

// SIGTERM (the end of a session without a session manager; a system stop follows it with SIGKILL)
// while the login waits on a server that never answers or drips its answer: the agent ends as on
// a close, within seconds, with its end line.
TEST_F(StewardProcess, SigtermEndsTheCallsOfTheLogin) {
  struct Case {
    const char* name;
    backupserver::FaultKind kind;
  } cases[] = {{"silent", backupserver::FaultKind::Stall}, {"dripping", backupserver::FaultKind::Drip}};
  auto& server = rig_->Server();
  rig_->SaveLogin();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.ClearFaults();
    server.ClearRecorded();
    server.AddFault({k.kind, "", -1, 1000});
    ASSERT_TRUE(rig_->StartAgent({"VAULTORY_CLOCK=manual"}));
    ASSERT_TRUE(WaitFor([&] { return !server.Requests().empty(); }, 20s)) << "no call reached the server";
    std::this_thread::sleep_for(300ms);  // the login waits on the server now
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(rig_->AgentPid(), SIGTERM), 0);
    auto code = rig_->WaitAgentExit(60s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(code.has_value()) << "the agent did not end\n" << rig_->BackupLog();
    EXPECT_LT(took, 5s) << "SIGTERM waited on the server";
    EXPECT_NE(rig_->BackupLog().find("백업서비스 종료"), std::string::npos) << rig_->BackupLog();
    EXPECT_EQ(rig_->UiRecord().find("login-dialog"), std::string::npos) << "the end showed the login dialog";
    rig_->StopAgent();
  }
  server.ClearFaults();
}

// A full disk under the install folder: the event rows and Backup.log lines that do not fit are
// dropped, the saved login is used, the user is told, and the agent stays.
TEST_F(StewardProcess, FullDiskKeepsTheAgentRunning) {
  rig_->SaveLogin();
  {
    // The password as an older agent saved it: the login would write it again under this
    // install's key, which the full disk refuses.
    std::u16string key = plat::Utf8ToUtf16(steward::kSavedPasswordKeyDefault);
    std::u16string text = plat::Utf8ToUtf16(rig_->Options().password);
    std::vector<char16_t> out(4096, 0);
    ASSERT_EQ(sealkit::Encipher(key.c_str(), text.c_str(), out.data(), out.size()), sealkit::kOk);
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    db.Exec("update BACKUP_CONFIG set value = ? where Key = 'PASS'", {plat::Utf16ToUtf8(out.data())});
  }
  testing_support::SmallDisk disk(rig_->InstallDir(), DiskFor(rig_->InstallDir(), 2u << 20));
  if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
  testing_support::SmallDisk::Fill(rig_->InstallDir() / "filler");
  ASSERT_TRUE(rig_->StartAgent({"VAULTORY_CLOCK=manual"}));
  EXPECT_TRUE(rig_->WaitUi(std::string("popup ") + "디스크 공간이 부족합니다.", 30s)) << rig_->UiRecord();
  // Logged in: the poll of timer 8 reaches the server.
  ASSERT_TRUE(rig_->WaitUi("ready", 30s)) << rig_->UiRecord();
  ASSERT_TRUE(rig_->AdvanceAgentClock(60000));
  EXPECT_TRUE(WaitFor([&] { return !rig_->Server().RequestsFor("JobListGetCheck.aspx").empty(); }, 20s))
      << "not logged in\n" << rig_->UiRecord() << [&] {
           std::string pages;
           for (const auto& r : rig_->Server().Requests()) pages += r.page + " ";
           return pages;
         }();
  EXPECT_TRUE(rig_->AgentRunning()) << rig_->UiRecord();
  EXPECT_EQ(rig_->UiRecord().find("login-dialog"), std::string::npos) << rig_->UiRecord();
  rig_->StopAgent();
}

// The home folder's disk full, as a desk has it: the runtime folder (the heartbeat and progress
// blocks) and the settings store on one small file system. With no room at the start the blocks
// cannot be made: the agent says so and stays, logs in with its saved login (the install's
// password key is read, not written) and keeps its watchdog; once there is room the blocks come at
// the next heartbeat tick. With room at the start and none later, the blocks' pages are already
// theirs: a backup runs to its end.
TEST_F(StewardProcess, AFullHomeDiskKeepsTheAgentItsLoginAndItsBlocks) {
  const int detail = AddDataJob(4096);
  ASSERT_GT(detail, 0);
  rig_->SaveLogin();
  for (const bool roomAtStart : {false, true}) {
    SCOPED_TRACE(roomAtStart ? "the disk fills after the start" : "no room at the start");
    std::error_code ec;
    fs::remove(warden_, ec);
    const fs::path home = rig_->Root() / "home-disk";
    testing_support::SmallDisk disk(home, 1u << 20);
    if (!disk.Why().empty()) GTEST_SKIP() << disk.Why();
    for (const char* folder : {"config", "run"}) ASSERT_EQ(disk.Also(rig_->Root() / folder), "");
    if (!roomAtStart) testing_support::SmallDisk::Fill(home / "filler");
    ASSERT_TRUE(rig_->StartAgent({"VAULTORY_CLOCK=manual"}));
    ASSERT_TRUE(rig_->WaitLog("LoginOk End", 30s)) << rig_->BackupLog() << rig_->UiRecord();
    EXPECT_NE(rig_->BackupLog().find("자동 로그인 성공 ID: "), std::string::npos) << rig_->BackupLog();
    EXPECT_EQ(rig_->UiRecord().find("login-dialog"), std::string::npos) << rig_->UiRecord();
    ASSERT_TRUE(WaitFor([&] { return Read(warden_).find("start") != std::string::npos; }, 5s));
    vo::HeartbeatRecord beat;
    if (!roomAtStart) {
      EXPECT_NE(rig_->BackupLog().find("VoHeartbeat: the heartbeat block cannot be created: No space left"),
                std::string::npos)
          << rig_->BackupLog();
      EXPECT_NE(rig_->BackupLog().find("VoZipArchive: the progress block cannot be created: No space left"),
                std::string::npos);
      EXPECT_TRUE(rig_->WaitUi(std::string("popup ") + "디스크 공간이 부족합니다.", 30s)) << rig_->UiRecord();
      EXPECT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, &beat), 0);
      fs::remove(home / "filler");
      ASSERT_TRUE(rig_->AdvanceAgentClock(120000));
      EXPECT_TRUE(WaitFor([&] { return vo::ReadHeartbeat(vo::kHeartbeatName, &beat) == 1; }, 10s))
          << "no heartbeat block once there is room";
      testing_support::SmallDisk::Fill(home / "filler");
    } else {
      EXPECT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, &beat), 1);
      testing_support::SmallDisk::Fill(home / "filler");
      EXPECT_EQ(testing_support::SmallDisk::Free(home), 0u);
    }
    // A backup on the full disk: the progress block is written all through the run.
    const std::string runs = Scalar("select count(*) from BACKUP_START_LOG where Result=1");
    ASSERT_TRUE(Command(1, Le32({1, 0, detail, 0})).ok());
    EXPECT_TRUE(WaitFor([&] {
      if (!rig_->AgentRunning()) return true;
      rig_->AdvanceAgentClock(1000);  // the run's waits are on the agent's clock
      return Scalar("select count(*) from BACKUP_START_LOG where Result=1") != runs;
    }, 60s)) << rig_->BackupLog();
    ASSERT_TRUE(rig_->AgentRunning()) << "the agent ended: " << rig_->WaitAgentExit(5s).value_or(-1) << "\n"
                                      << rig_->BackupLog();
    ASSERT_TRUE(rig_->AdvanceAgentClock(120000));
    EXPECT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, &beat), 1);
    EXPECT_EQ(beat.counter, 0);
    EXPECT_EQ(Read(warden_).find("close"), std::string::npos) << "the watchdog was closed\n" << Read(warden_);
    rig_->StopAgent();
  }
}

// A manual start that waits on the backup server (on its own first call, or queued behind a poll
// that waits): within seconds the user is told that the agent waits for the server, with no
// promise of a start, and then told the end when it comes: started, or refused with its reason.
TEST_F(StewardProcess, AManualStartWaitingOnTheServerIsToldSoAndThenItsEnd) {
  int detail = AddDataJob(1024);
  ASSERT_GT(detail, 0);
  StartLoggedIn({"VAULTORY_CLOCK=manual"});
  CBridgeway bridge;
  auto& server = rig_->Server();
  struct Case {
    const char* name;
    bool behindPoll;  // the start is queued behind a poll that waits on the server
    bool refused;     // once the stall ends, the server refuses the start's check
  } cases[] = {{"own first call, started", false, false},
               {"own first call, refused", false, true},
               {"behind a stalled poll, started", true, false}};
  const std::string waits = std::string("popup ") + "백업 서버의 응답을 기다리는 중입니다.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WaitFor([&] { return bridge.IsBackUping() < 0; }, 30s));
    const size_t from = rig_->UiRecord().size();
    auto since = [&] { return rig_->UiRecord().substr(std::min(from, rig_->UiRecord().size())); };
    const std::string runs = Scalar("select count(*) from BACKUP_START_LOG");
    server.ClearFaults();
    server.ClearRecorded();
    server.AddFault({backupserver::FaultKind::Stall, "", -1, 1});  // the next call waits
    if (c.behindPoll) {
      ASSERT_TRUE(rig_->AdvanceAgentClock(60000));  // timer 8: the poll
      ASSERT_TRUE(WaitFor([&] { return !server.Requests().empty(); }, 20s)) << "the poll reached no server";
    }
    ASSERT_TRUE(Command(1, Le32({1, 0, detail, 0})).ok());
    ASSERT_TRUE(WaitFor([&] { return !server.Requests().empty(); }, 20s));
    ASSERT_TRUE(rig_->AdvanceAgentClock(steward::kManualWaitNoticeMs));
    EXPECT_TRUE(WaitFor([&] { return since().find(waits) != std::string::npos; }, 10s)) << since();
    // The server answers again (the held call ends unanswered and is sent again).
    if (c.refused) server.AddFault({backupserver::FaultKind::Code000, "JobListGetCheck.aspx", -1, 1000});
    server.ReleaseStalls();
    if (c.refused) {
      EXPECT_TRUE(WaitFor(
          [&] {
            return since().find(std::string(R"(popup 즉시백업 실패 잠시 후\n\r다시시도 하세요.\n\r)") +
                                steward::kReasonServerDown) != std::string::npos;
          },
          60s))
          << since() << rig_->BackupLog();
      EXPECT_EQ(Scalar("select count(*) from BACKUP_START_LOG"), runs);
    } else {
      EXPECT_TRUE(WaitFor([&] { return since().find(std::string("popup ") + "백업 서버가 응답하였습니다.") !=
                                           std::string::npos; },
                          60s))
          << since() << rig_->BackupLog();
      EXPECT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG") != runs; }, 30s));
    }
    // Nothing promised a start that did not come.
    EXPECT_EQ(since().find("백업은 잠시 후 시작합니다"), std::string::npos) << since();
  }
  server.ClearFaults();
}

// At a normal end the closing rows ("프로그램 종료") reach the server, and Backup.log names no
// failed request.
TEST_F(StewardProcess, ClosingRowsReachTheServer) {
  StartLoggedIn();
  rig_->StopAgent();
  bool closing = false;
  for (auto& row : rig_->Server().Logs()) closing = closing || row["context"] == "프로그램 종료";
  EXPECT_TRUE(closing) << "the closing rows were not sent";
  EXPECT_EQ(rig_->BackupLog().find("서버 요청 실패"), std::string::npos) << rig_->BackupLog();
  EXPECT_NE(rig_->BackupLog().find("백업서비스 종료"), std::string::npos);
}

// Exit during a run (command 4 answered Yes): the run is stopped and closed as cancelled, the
// workers end before the agent does; the reply during a backup is 0.
TEST_F(StewardProcess, ExitDuringARunLeavesNoRunRunning) {
  int detail = AddDataJob(96u << 20);
  ASSERT_GT(detail, 0);
  StartLoggedIn({"VAULTORY_UI_ANSWERS=yes"});
  CBridgeway bridge;
  bridge.StartBackUp({VoBackUp::BackUpList{detail, 0}}, 2);
  ASSERT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG") == "1"; }, 30s));
  auto r = Command(4, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 0);
  auto code = rig_->WaitAgentExit(60s);
  ASSERT_TRUE(code.has_value()) << "the agent did not end";
  EXPECT_EQ(Scalar("select count(*) from BACKUP_START_LOG where Result=-1"), "0") << rig_->BackupLog();
  EXPECT_EQ(Scalar("select Result from BACKUP_START_LOG"), "-2");
  EXPECT_NE(rig_->UiRecord().find("현재 백업 진행중 입니다. 그래도 종료 하시겠습니까? -> yes"), std::string::npos);
}

// The database cipher helper, started during a backup while the archive before is uploaded,
// holds nothing of the agent's: no socket (the blob store's connection, the bus), database, log
// or lock.
TEST_F(StewardProcess, TheCipherHelperStartsWithNoDescriptorOfTheAgent) {
  testing_support::RecordingStub helper(rig_->InstallDir() / "vaultory-dbcipher");
  helper.Set("fds", "1");
  helper.Set("exit", "1");
  int first = AddDataJob(24u << 20);  // uploaded while the next detail is packed
  ASSERT_GT(first, 0);
  fs::path books = rig_->Root() / "books";
  fs::create_directories(books);
  constexpr int kDatabases = 12;
  for (int i = 0; i < kDatabases; ++i)
    std::ofstream(books / ("ledger" + std::to_string(i) + ".org"), std::ios::binary) << "a ciphered database";
  auto windowsDir = plat::winpath::ToWindows(books);
  ASSERT_TRUE(windowsDir);
  int second = rig_->AddJob("books", 0, *windowsDir);  // a product's folder: its databases are deciphered
  ASSERT_GT(second, 0);
  StartLoggedIn();
  CBridgeway bridge;
  bridge.StartBackUp({VoBackUp::BackUpList{first, 0}, VoBackUp::BackUpList{second, 0}}, 2);
  ASSERT_TRUE(WaitFor([&] { return helper.Runs().size() >= size_t(kDatabases); }, 60s)) << rig_->BackupLog();
  std::string inherited;
  for (const auto& [key, value] : helper.Notes())
    if (key == "fd") inherited += value + "\n";
  EXPECT_EQ(inherited, "") << "the helper was started holding these";
}

// A newer package in update.xml starts the updater after the login; the same list with the
// installed version does not.
TEST_F(StewardProcess, NewerUpdateStartsTheUpdater) {
  testing_support::RecordingStub uplift(rig_->InstallDir() / "Uplift");
  fs::path web = rig_->Root() / "web";
  fs::create_directories(web / "BKUpdate");
  std::ofstream(web / "BKUpdate" / "update.xml")
      << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<list><packages>\n"
         "<p Down=\"0\" Name=\"2099010100.zip\" FileSize=\"1,000\"/>\n"
         "<p Down=\"1\" Name=\"2027010100.zip\" FileSize=\"2,000\"/>\n"
         // Names the updater refuses: they never make the agent start it.
         "<p Down=\"1\" Name=\"99999999999.zip\" FileSize=\"1\"/>\n"
         "<p Down=\"1\" Name=\"sub/2099121800.zip\" FileSize=\"1\"/>\n"
         "<p Down=\"1\" Name=\"../2099121800.zip\" FileSize=\"1\"/>\n</packages></list>\n";
  int port = testing_support::FreeLoopbackPort();
  auto http = plat::Spawn("python3", {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(port), "--directory",
                                      web.string()},
                          [] {
                            plat::SpawnOptions o;
                            o.nullStdio = true;
                            return o;
                          }());
  ASSERT_TRUE(http) << "python3 http.server does not start";
  struct Stop {
    plat::ChildProcess& c;
    ~Stop() {
      c.Kill();
      c.Wait();
    }
  } stop{*http};
  ASSERT_TRUE(WaitFor([&] { return !steward::HttpGetText("http://127.0.0.1:" + std::to_string(port) + "/BKUpdate/update.xml").empty(); }, 10s));
  plat::SetSetting(steward::kUpdateHostSetting, "127.0.0.1:" + std::to_string(port));

  plat::profile::WriteString(rig_->InstallDir() / "Update.ini", "VERSION", "Version", "2027010100");
  int detail = AddDataJob(64u << 20);
  ASSERT_GT(detail, 0);
  StartLoggedIn({"VAULTORY_CLOCK=manual", "VAULTORY_INHIBITOR=record"});
  ASSERT_TRUE(rig_->WaitLog("CheckAutoUpdate", 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(uplift.Runs().empty()) << "same version, or names it refuses: the updater must not start";

  // An older installed version while a backup runs: the two-hourly check waits.
  plat::profile::WriteString(rig_->InstallDir() / "Update.ini", "VERSION", "Version", "2026121700");
  CBridgeway bridge;
  bridge.StartBackUp({VoBackUp::BackUpList{detail, 0}}, 2);
  ASSERT_TRUE(WaitFor([&] { return bridge.IsBackUping() >= 0; }, 20s));
  auto w = plat::bus::FindByTitle(steward::kAgentTitle);
  ASSERT_TRUE(w);
  plat::bus::Post(*w, steward::kMsgAdvanceClock, 7200000);
  ASSERT_TRUE(rig_->WaitLog("OnTimer Start ID:3", 10s));
  bool stillRunning = bridge.IsBackUping() >= 0;
  std::this_thread::sleep_for(300ms);
  if (stillRunning) {
    // The shutdown is held while the backup runs.
    EXPECT_TRUE(rig_->WaitUi("inhibit ", 5s)) << rig_->UiRecord();
    EXPECT_NE(rig_->UiRecord().find("(현재 백업중)"), std::string::npos);
    EXPECT_EQ(rig_->BackupLog().find("자동업데이트 CheckAutoUpdate"), std::string::npos);
    EXPECT_TRUE(uplift.Runs().empty()) << "the updater started during a backup";
  }
  ASSERT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG where Result<>-1") == "1"; }, 180s)) << "the backup did not end";
  ASSERT_TRUE(WaitFor([&] { return bridge.IsBackUping() < 0; }, 10s));

  // Once it has ended, the next check starts the updater.
  plat::bus::Post(*w, steward::kMsgAdvanceClock, 7200000);
  ASSERT_TRUE(rig_->WaitLog("자동업데이트 Call", 30s)) << rig_->BackupLog();
  EXPECT_TRUE(WaitFor([&] { return uplift.Runs().size() == 1; }, 10s));
  if (stillRunning) {
    EXPECT_TRUE(rig_->WaitUi("release", 5s)) << "the shutdown lock outlived the backup";
  }
}

// The product synchronisation at login logs into Backup.log: a Tallyx folder whose name is not a
// database name is named there as refused.
TEST_F(StewardProcess, RefusedTallyxFolderNamesReachBackupLog) {
  fs::path data = rig_->Root() / "tallyx";
  for (const char* name : {"shop1", "a.b"}) fs::create_directories(data / "DB" / name);
  auto windows = plat::winpath::ToWindows(data);
  ASSERT_TRUE(windows);
  // The product's registered data folder (the job's detail names no master folder).
  auto key = plat::RegKey::Create(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\Tallyx");
  ASSERT_TRUE(key && key->SetString("DBPath", *windows));
  ASSERT_GT(rig_->AddJob("shop", 4, plat::winpath::AddBackslash(*windows)), 0);
  StartLoggedIn();
  std::string log = rig_->BackupLog();
  EXPECT_NE(log.find("Tallyx database folder not taken (not a database name): "), std::string::npos) << log;
  EXPECT_NE(log.find("a.b"), std::string::npos);
}

// Failures reach the user with their reason (popup, Backup.log, the run records), and a run
// never shows the last run's upload in its progress block:
// - an archive whose folder holds a file no user can open is sent with the rest, its run fails;
// - with the cloud down, the pause before the retry shows no upload; the run fails;
// - a folder that cannot be read fails its run;
// - a manual start refused because the server does not answer is told.
TEST_F(StewardProcess, FailuresReachTheUserWithTheirReason) {
  fs::path partial = rig_->Root() / "partial";
  WriteText(partial / "kept.txt", "kept");
  const std::string far = steward_test::MakeFileBeyondThePathLimit(partial);
  ASSERT_FALSE(far.empty());
  int partialDetail = rig_->AddFolderJob("partial", partial);
  fs::path plain = rig_->Root() / "plain";
  WriteText(plain / "note.txt", "note");
  int plainDetail = rig_->AddFolderJob("plain", plain);
  fs::create_directory_symlink("loop", rig_->Root() / "loop");
  int loopDetail = rig_->AddFolderJob("loop", rig_->Root() / "loop");
  ASSERT_GT(partialDetail, 0);
  ASSERT_GT(plainDetail, 0);
  ASSERT_GT(loopDetail, 0);
  plat::SetSetting(steward::kRetryPauseSetting, "2");
  StartLoggedIn();
  CBridgeway bridge;
  // The record writes line breaks as escapes.
  const std::string failed = R"(popup 즉시백업 실패 잠시 후\n\r다시시도 하세요.\n\r)";
  auto backUp = [&](int detail) {
    EXPECT_TRUE(WaitFor([&] { return bridge.IsBackUping() < 0; }, 30s));
    auto r = Command(1, Le32({1, 0, detail, 0}));
    EXPECT_TRUE(r.ok());
  };
  auto lastRun = [&](const std::string& column) {
    return Scalar("select " + column + " from BACKUP_START_LOG order by Seq desc limit 1");
  };

  // The file beyond the path limit is named; the rest is in the container.
  backUp(partialDetail);
  ASSERT_TRUE(rig_->WaitUi(failed + "partial: " + steward::kReasonUnreadableFiles, 60s))
      << rig_->UiRecord() << rig_->BackupLog();
  EXPECT_EQ(lastRun("Result"), "-1");
  EXPECT_EQ(Scalar("select Result from BACKUP_START_LOG_DETAIL order by Seq desc limit 1"), "1");
  std::string zip = Scalar("select Dir_PK || '/' || ZipFileName from BACKUP_START_LOG_DETAIL order by Seq desc limit 1");
  EXPECT_EQ(rig_->ContainerBlobs().count(zip), 1u) << zip;
  EXPECT_NE(rig_->BackupLog().find(far + " (File name too long)"), std::string::npos);
  VoBackUp::MapInfo block{};
  bridge.GetProgressInfo(&block);
  EXPECT_EQ(block.slots[steward::kUploadSlot].percent, 100.0);

  // The cloud down: during the pause before the retry no upload shows, not the last run's 100 %.
  ASSERT_TRUE(plat::SetSetting(kCloudEndpointSetting, "http://127.0.0.1:1"));
  backUp(plainDetail);
  ASSERT_TRUE(rig_->WaitLog("RetrySendFile", 60s)) << rig_->BackupLog();
  // Seen while the run still goes (its pause lasts 2 s), whatever the machine's load.
  EXPECT_TRUE(WaitFor(
      [&] {
        bridge.GetProgressInfo(&block);
        return block.backupState != 0 && block.slots[steward::kUploadSlot].state == 0;
      },
      10s))
      << "upload slot during the pause: state " << block.slots[steward::kUploadSlot].state << ", "
      << block.slots[steward::kUploadSlot].percent << " %";
  ASSERT_TRUE(rig_->WaitUi(failed + steward::kReasonCloudDown, 60s)) << rig_->UiRecord();
  EXPECT_EQ(lastRun("Result"), "-1");
  ASSERT_TRUE(plat::SetSetting(kCloudEndpointSetting, rig_->Azurite()->Endpoint()));

  // A folder that cannot be read: a failure, not "백업완료" with an empty archive.
  backUp(loopDetail);
  ASSERT_TRUE(rig_->WaitUi(failed + "loop: " + steward::kReasonUnreadableFolder, 60s))
      << rig_->UiRecord() << rig_->BackupLog();
  EXPECT_EQ(lastRun("Result"), "-1");
  EXPECT_NE(rig_->BackupLog().find("폴더를 읽을 수 없어 백업하지 못했습니다:"), std::string::npos);

  // The server does not answer the start's poll: no run, the user is told, Backup.log names it.
  const std::string runs = Scalar("select count(*) from BACKUP_START_LOG");
  rig_->Server().AddFault({backupserver::FaultKind::Code000, "JobListGetCheck.aspx", -1, 1000});
  backUp(plainDetail);
  ASSERT_TRUE(rig_->WaitUi(failed + steward::kReasonServerDown, 30s)) << rig_->UiRecord() << rig_->BackupLog();
  EXPECT_NE(rig_->BackupLog().find("서버 요청 실패 GetJobInfoList"), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return bridge.IsBackUping() < 0; }, 10s));
  EXPECT_EQ(Scalar("select count(*) from BACKUP_START_LOG"), runs);
  rig_->Server().ClearFaults();
}

// A run whose jobs fail each for its own reason names every job on a line of its own, with the
// count of files it left out.
TEST_F(StewardProcess, EveryFailedJobOfARunIsNamed) {
  const auto [partialDetail, loopDetail] = steward_test::AddUnreadableJobs(*rig_, rig_->Root());
  ASSERT_GT(partialDetail, 0);
  ASSERT_GT(loopDetail, 0);
  StartLoggedIn();
  ASSERT_TRUE(Command(1, Le32({2, 0, partialDetail, 0, loopDetail, 0})).ok());
  const std::string failed = R"(popup 즉시백업 실패 잠시 후\n\r다시시도 하세요.)";
  ASSERT_TRUE(rig_->WaitUi(failed, 60s)) << rig_->UiRecord() << rig_->BackupLog();
  const std::string ui = rig_->UiRecord();
  const std::string popup = ui.substr(ui.find(failed), ui.find('\n', ui.find(failed)) - ui.find(failed));
  EXPECT_NE(popup.find(std::string(R"(\n\rpartial: )") + steward::kReasonUnreadableFiles + " (1개 누락)"), std::string::npos)
      << popup;
  EXPECT_NE(popup.find(std::string(R"(\n\rloop: )") + steward::kReasonUnreadableFolder), std::string::npos) << popup;
  // Each job's reason stays with the run, on its detail (where the console's rows read it).
  auto note = [&](int detail) {
    return Scalar("select ifnull(Memo,'') from BACKUP_START_LOG_DETAIL where JobDetailSeq=" + std::to_string(detail) +
                  " order by Seq desc limit 1");
  };
  EXPECT_NE(note(partialDetail).find("1개가 백업되지 않았습니다"), std::string::npos) << note(partialDetail);
  EXPECT_NE(note(loopDetail).find("폴더를 읽을 수 없어 백업하지 못했습니다"), std::string::npos) << note(loopDetail);
}

// A small file system mounted over a folder (a full disk there); unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    ok_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() { Unmount(); }
  bool Ok() const { return ok_; }
  void Unmount() {
    if (ok_) ::umount2(at_.c_str(), MNT_DETACH);
    ok_ = false;
  }

 private:
  fs::path at_;
  bool ok_ = false;
};

// A backup and a restore into a full disk fail and say so: the popup's reason line, and an
// ERROR_LOG row.
TEST_F(StewardProcess, AFullDiskIsNamedForBackupAndRestore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system (a full disk)";
  const int detail = AddDataJob(300000);
  ASSERT_GT(detail, 0);
  StartLoggedIn();
  CBridgeway bridge;
  auto backUp = [&] {
    EXPECT_TRUE(WaitFor([&] { return bridge.IsBackUping() < 0; }, 30s));
    EXPECT_TRUE(Command(1, Le32({1, 0, detail, 0})).ok());
  };
  auto errorLogged = [&](const std::string& text) {
    const std::string log = rig_->BackupLog();
    for (size_t at = log.find("into ERROR_LOG"); at != std::string::npos; at = log.find("into ERROR_LOG", at + 1))
      if (log.substr(at, log.find('\n', at) - at).find(text) != std::string::npos) return true;
    return false;
  };

  {
    SmallDisk full(rig_->InstallDir() / "backup", "64k");
    ASSERT_TRUE(full.Ok()) << std::strerror(errno);
    backUp();
    ASSERT_TRUE(rig_->WaitUi(std::string(R"(popup 즉시백업 실패 잠시 후\n\r다시시도 하세요.\n\r)") + steward::kReasonDiskFull, 60s))
        << rig_->UiRecord() << rig_->BackupLog();
    EXPECT_TRUE(errorLogged(steward::kReasonDiskFull)) << rig_->BackupLog();
    EXPECT_TRUE(WaitFor([&] { return bridge.IsBackUping() < 0; }, 30s));
  }
  backUp();
  ASSERT_TRUE(WaitFor([&] { return Scalar("select Result from BACKUP_START_LOG order by Seq desc limit 1") == "1"; }, 60s))
      << rig_->BackupLog();
  const std::string seq = Scalar("select Seq from BACKUP_START_LOG_DETAIL where Result=1 order by Seq desc limit 1");
  ASSERT_FALSE(seq.empty());

  // The downloads and the restore folder on a full disk: no room for the archive, or room for the
  // archive and not for its files.
  auto windows = plat::winpath::ToWindows(rig_->Root() / "full");
  ASSERT_TRUE(windows);
  {
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    db.Exec("insert into BACKUP_CONFIG (Key,Value) values ('RESTOREDIR',?)", {*windows});
  }
  for (const char* size : {"64k", "400k"}) {
    SCOPED_TRACE(size);
    SmallDisk full(rig_->Root() / "full", size);
    ASSERT_TRUE(full.Ok());
    const std::string failed = std::string(R"(popup 복원 실패 하였습니다.\n\r)") + steward::kReasonDiskFull;
    auto told = [&] {
      const std::string ui = rig_->UiRecord();
      size_t n = 0;
      for (size_t at = ui.find(failed); at != std::string::npos; at = ui.find(failed, at + 1)) ++n;
      return n;
    };
    const size_t before = told();
    EXPECT_TRUE(WaitFor([&] { return bridge.IsBackUping() < 0 && bridge.IsRestoreing() < 0; }, 30s));
    ASSERT_TRUE(Command(3, Le32({1, std::stoll(seq)})).ok());
    ASSERT_TRUE(WaitFor([&] { return told() > before; }, 60s))
        << rig_->UiRecord() << rig_->BackupLog();
    EXPECT_TRUE(errorLogged("Restore:")) << rig_->BackupLog();
  }
}

// A schedule's tick that comes while the agent awaits a slow server call (its update check after
// the login) acts once the call has ended: the day's scheduled run is not lost.
TEST_F(StewardProcess, AScheduleTickDuringASlowUpdateCheckIsNotLost) {
  updateserver::UpdateServer updates;
  ASSERT_GT(updates.Port(), 0);
  updates.SetList("<?xml version=\"1.0\"?><update></update>");
  updateserver::Fault stall;
  stall.kind = updateserver::FaultKind::Stall;
  stall.count = 1000;
  updates.AddFault(stall);
  plat::SetSetting(steward::kUpdateHostSetting, "127.0.0.1:" + std::to_string(updates.Port()));
  fs::path data = rig_->Root() / "tick";
  fs::create_directories(data);
  std::ofstream(data / "a.txt") << "a\n";
  ASSERT_GT(rig_->AddFolderJob("tick", data), 0);

  StartLoggedIn({"VAULTORY_CLOCK=manual", "VAULTORY_INHIBITOR=record"});
  ASSERT_TRUE(WaitFor([&] { return !updates.Requests().empty(); }, 20s)) << "the update check asked nothing";
  ASSERT_TRUE(rig_->AdvanceAgentClock(120000));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Scalar("select count(*) from BACKUP_START_LOG"), "0") << "a run while the call is awaited";
  updates.ReleaseStalls();
  EXPECT_TRUE(WaitFor([&] { return Scalar("select count(*) from BACKUP_START_LOG where Result=1") == "1"; }, 60s))
      << "the tick was lost\n" << rig_->BackupLog();
}

}  // namespace
