// Warden against a stub agent (a real process holding the window "Steward" and the heartbeat
// block), real WAL databases, the FTP server (pyftpdlib) and a recording Uplift, on a fake clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Warden/Warden.h"
#include "common/Heartbeat.h"
#include "common/InstallFolder.h"
#include "libs/Dbshim/Dbshim.h"
#include "platform/bus.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "testing/ftp/FtpServer.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/stubagent/StubAgent.h"
#include "testing/stubs/StubRecords.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::StubCall;

// Equal to the defaults in FtpSettings::Load, as is the user below, so Desk has to set only host
// and port for a login to succeed.
constexpr const char* kPassword = "qurtbelox";
constexpr const char* kUser = "log|vaultory";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An archive that cannot be opened gives an empty map, which the callers' size checks then report.
// The map sorts by entry name, and the upload test relies on that order when it compares the list
// of names.
std::map<std::string, std::string> ZipEntries(const fs::path& archive) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // Sized from the uncompressed length in the entry's stat, so a single read takes the whole
    // entry.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

// A marker row that lives only in a database's write-ahead log while `conn` stays open.
void WriteMarkerIntoWal(SQLite::Database& conn, const fs::path& db, const std::string& marker) {
  ASSERT_EQ(conn.Open(db.string(), SQLite::OpenMode::ReadWrite), 0);
  conn.QuerySQL("pragma journal_mode=WAL;");
  // Switches off the automatic checkpoint, which could otherwise move the row into the main file.
  // Closing the last connection would checkpoint too, so callers keep conn open until they have
  // finished looking.
  conn.ExecuteSQL("pragma wal_autocheckpoint=0;");
  conn.Exec("create table if not exists Probe (x TEXT)");
  conn.Exec("insert into Probe values (?)", {marker});
}

// Writes the bytes out as a database of their own and looks for the row there. With no write-ahead
// log beside it, the row is found only if the main file itself held it.
bool FileDbHasMarker(const std::string& bytes, const fs::path& scratch, const std::string& marker) {
  // Scratch is reused for several databases; a log left from an earlier one must not be read
  // together with the new bytes.
  fs::remove(scratch.string() + "-wal");
  { std::ofstream(scratch, std::ios::binary) << bytes; }
  SQLite::Database db;
  if (db.Open(scratch.string(), SQLite::OpenMode::ReadOnly) != 0) return false;
  try {
    return db.QueryScalar("select count(*) from Probe where x=?", {marker}) == "1";
  } catch (const SQLite::Exception&) {
    // A missing Probe table throws and counts as "no marker". That is the expected case before a
    // checkpoint, because the table's creation is in the write-ahead log as well.
    return false;
  }
}

// The desktop of one test: machine root, install folder C:\Vaultory with databases and logs,
// the recording Uplift, the FTP log server and the settings that point Warden at it.
struct Desk {
  // Declared first and so destroyed last: the server, the watchdog and the agent handle go before
  // the folders they use. In the same way the watchdog goes before the loop, power and sleeper it
  // refers to.
  testing_support::ScopedMachineRoot root;
  fs::path install, stubLog, agentRecord;
  std::unique_ptr<testing_support::FtpServer> ftp;
  plat::FakeClock clock;
  plat::FakeSleeper sleeper{nullptr};
  plat::Loop loop{&clock};
  plat::RecordingPower power;
  std::unique_ptr<warden::Warden> warden;
  std::vector<std::string> logLines;
  std::optional<plat::ChildProcess> agent;

  // An empty accountId writes no ID row. withServer=false leaves host and port unset, for tests
  // that set their own or do not look at uploads. inProcessWarden=false keeps the window name
  // "Warden" free for the real program, which the test then starts itself.
  explicit Desk(const std::string& accountId = "abc", bool withServer = true, bool inProcessWarden = true) {
    auto c = root.Folder("c");
    // Maps drive C to a folder of the test's root, so the Windows path stored as install path
    // leads to the install folder used below.
    plat::winpath::SetDrive('C', c);
    EXPECT_EQ(vo::WriteInstallPath("C:\\Vaultory"), 1);
    install = c / "Vaultory";
    fs::create_directories(install);
    steward::CreateInstallationDatabases(install, steward::SchemaLevel::Final);
    if (!accountId.empty()) {
      SQLite::Database db;
      EXPECT_EQ(db.Open((install / "BackupService.db3").string(), SQLite::OpenMode::ReadWrite), 0);
      db.Exec("insert or replace into BACKUP_CONFIG (Key, Value) values ('ID', ?)", {accountId});
    }
    std::ofstream(install / "Backup.log") << "agent log line\r\n";
    std::ofstream(install / "Relaycall.log") << "client log line\r\n";
    testing_support::InstallProgramCopy(testing_support::ArgvStubProgram(), install, "Uplift");
    stubLog = root.Path() / "stubs.log";
    // Set before a watchdog starts, because the recording Uplift is its child and gets the log's
    // path through the inherited environment.
    setenv(testing_support::kStubLogEnv, stubLog.c_str(), 1);
    agentRecord = root.Path() / "agent.txt";
    if (withServer) {
      ftp = std::make_unique<testing_support::FtpServer>(
          testing_support::FtpServerOptions{kUser, kPassword, root.Folder("ftp")});
      plat::SetSetting("Warden.FtpHost", "127.0.0.1");
      plat::SetSetting("Warden.FtpPort", std::to_string(ftp->Port()));
    }
    if (!inProcessWarden) return;
    warden::WardenOptions options;
    // An agent that refuses to close uses up this whole wait, so it is kept below the default of
    // 4000 ms.
    options.closeWait = 1500ms;
    warden = std::make_unique<warden::Warden>(loop, power, sleeper, options);
    warden->SetLogSink([this](std::string_view l) { logLines.emplace_back(l); });
    EXPECT_TRUE(warden->Create());
  }
  // The agent is ended and waited for, so that its window title is free for the next test, which
  // looks for "Steward" by name.
  ~Desk() {
    if (agent && agent->Running()) agent->Kill();
    if (agent) agent->Wait(5s);
    unsetenv(testing_support::kStubLogEnv);
  }

  // The stub agent, installed as Steward in the install folder.
  void StartAgent(bool ignoreClose) {
    // Returns only once the agent's window is on the bus; before that StopAgent would find no
    // window and go straight to the kill. The ASSERT lines leave just this helper, not the calling
    // test.
    auto program = testing_support::InstallProgramCopy(testing_support::AgentStubProgram(), install, "Steward");
    std::vector<std::string> args = {"--heartbeat", "--record-close", "--record", agentRecord.string()};
    if (ignoreClose) args.push_back("--refuse-close");
    agent = plat::Spawn(program, args);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(testing_support::WaitForWindow("Steward", 10s));
  }
  // Moves the clock and runs what has become due on the test's own thread. A recovery blocks the
  // loop, so it has finished when this returns, and tests can read LastRecovery directly.
  void Advance(uint64_t ms) {
    clock.AdvanceMs(ms);
    loop.Wake();
    loop.RunUntilIdle();
  }
  // With 0 it watches for 200 ms to show that no call comes; otherwise it waits up to 10 s, since
  // Uplift is a detached process that writes its record in its own time.
  std::vector<StubCall> UpliftCalls(size_t atLeast) {
    return testing_support::WaitForStubCalls(stubLog, atLeast, atLeast ? 10s : 200ms);
  }
  bool AgentGotClose() {
    for (const auto& l : testing_support::ReadRecordLines(agentRecord))
      if (l == "close") return true;
    return false;
  }
  std::vector<fs::path> ZipsInInstall() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(install))
      if (e.path().extension() == ".zip") out.push_back(e.path());
    return out;
  }
};

TEST(Warden, LiveHeartbeatIsLeftAloneAndAStoppedOneRecoversTheAgent) {
  Desk desk;
  desk.StartAgent(/*ignoreClose=*/true);  // a hung agent: it takes WM_CLOSE and does not end
  // A program of the same name outside the install folder is not ours to end.
  auto strangerProgram =
      testing_support::InstallProgramCopy("/bin/sleep", desk.root.Folder("elsewhere"), "Steward");
  // Differs from the agent only in its folder, so its survival shows that the kill goes by path
  // and not by program name alone.
  auto stranger = plat::Spawn(strangerProgram, {"60"});
  ASSERT_TRUE(stranger);
  auto heartbeat = [] {
    vo::HeartbeatRecord r;
    EXPECT_EQ(vo::ReadHeartbeat(vo::kHeartbeatName, &r), 1);
    return r.counter;
  };

  // One millisecond short of the period, which pins the first check to exactly 1800000 ms.
  desk.Advance(1800000 - 1);
  EXPECT_EQ(heartbeat(), 0);
  desk.Advance(1);  // first check: 0 -> 1
  EXPECT_EQ(heartbeat(), 1);
  // The agent's tick resets it; the next check finds 0 again.
  ASSERT_TRUE(plat::bus::Send(*plat::bus::FindByTitle("Steward"), testing_support::kStubAgentResetHeartbeat).ok());
  desk.Advance(1800000);
  EXPECT_EQ(heartbeat(), 1);
  EXPECT_TRUE(desk.agent->Running());
  EXPECT_FALSE(desk.AgentGotClose());
  EXPECT_TRUE(desk.UpliftCalls(0).empty());
  EXPECT_TRUE(desk.ftp->Log().empty());

  // No reset for a whole period: recovery.
  desk.Advance(1800000);
  EXPECT_TRUE(desk.AgentGotClose());
  auto code = desk.agent->Wait(5s);
  ASSERT_TRUE(code.has_value()) << "the hung agent was not ended";
  // 137, the code for an end by SIGKILL: the agent took the close request, outlasted closeWait and
  // was then killed.
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_TRUE(stranger->Running()) << "a Steward outside the install folder was ended";
  stranger->Kill();
  stranger->Wait(5s);

  // The fake clock starts at 09:00:00 and three periods of 30 minutes have passed, hence 103000 in
  // the stamp.
  const std::string name = "abc(20260105103000)_Log.zip";
  EXPECT_EQ(desk.warden->LastRecovery().archiveName, name);
  EXPECT_TRUE(desk.warden->LastRecovery().uploaded);
  auto arrived = desk.ftp->Root() / "backuplog" / name;
  ASSERT_TRUE(fs::exists(arrived));
  auto entries = ZipEntries(arrived);
  // A recovery started by the heartbeat packs the two logs without the databases.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["Backup.log"], "agent log line\r\n");
  EXPECT_EQ(entries["Relaycall.log"], "client log line\r\n");
  auto log = desk.ftp->Log();
  auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(has(std::string("LOGIN ") + kUser));
  EXPECT_TRUE(has("CMD TYPE I"));
  EXPECT_TRUE(has("CMD PASV"));
  EXPECT_TRUE(has("CMD STOR backuplog/" + name));
  // The folder is part of the STOR argument, so the client must not change folder on the way.
  for (const auto& l : log) EXPECT_EQ(l.rfind("CMD CWD", 0), std::string::npos) << l;
  // The local archive is deleted after the upload.
  EXPECT_TRUE(desk.ZipsInInstall().empty());

  auto calls = desk.UpliftCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "Uplift");
  EXPECT_TRUE(calls[0].args.empty());
}

TEST(Warden, UploadRequestPacksTheCheckpointedDatabasesAndRestarts) {
  Desk desk;
  desk.StartAgent(/*ignoreClose=*/false);
  // Rows that only the write-ahead logs hold, with the writers' connections still open.
  SQLite::Database service, trans, logDb;
  // The three connections stay open through the recovery, as those of other programs might. The
  // checkpoint has to succeed beside them.
  WriteMarkerIntoWal(service, desk.install / "BackupService.db3", "svc-row");
  WriteMarkerIntoWal(trans, desk.install / "BackupTrans.db3", "trans-row");
  WriteMarkerIntoWal(logDb, desk.install / "BackupLog.db3", "log-row");
  auto scratch = desk.root.Path() / "scratch.db3";
  // Without this check, finding the row in the archive later would prove nothing about the
  // checkpoint.
  ASSERT_FALSE(FileDbHasMarker(ReadFile(desk.install / "BackupLog.db3"), scratch, "log-row"))
      << "the row must be only in the write-ahead log before the request";

  // Moves 09:00:00 to 09:01:01, which is the stamp expected below, and stays far from the first
  // heartbeat check, so the recovery can come only from the message.
  desk.clock.AdvanceMs(61000);
  ASSERT_TRUE(plat::bus::PostToTitle("Warden", warden::kMsgUploadLogs));
  desk.loop.RunUntilIdle();

  auto code = desk.agent->Wait(5s);
  ASSERT_TRUE(code.has_value());
  // Code 0 and not 137: the agent ended within closeWait, before the kill looked for it.
  EXPECT_EQ(*code, 0) << "the agent ends by itself on WM_CLOSE";
  const std::string name = "abc(20260105090101)_Log.zip";
  auto arrived = desk.ftp->Root() / "backuplog" / name;
  ASSERT_TRUE(fs::exists(arrived)) << (desk.logLines.empty() ? "" : desk.logLines.back());
  auto entries = ZipEntries(arrived);
  std::vector<std::string> names;
  for (const auto& [n, _] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"Backup.log", "BackupLog.db3", "BackupService.db3", "BackupTrans.db3",
                                             "Relaycall.log"}));
  // The rows are in the packed main files, so the checkpoint ran before the packing.
  EXPECT_TRUE(FileDbHasMarker(entries["BackupService.db3"], scratch, "svc-row"));
  EXPECT_TRUE(FileDbHasMarker(entries["BackupTrans.db3"], scratch, "trans-row"));
  EXPECT_TRUE(FileDbHasMarker(entries["BackupLog.db3"], scratch, "log-row"));
  EXPECT_TRUE(desk.ZipsInInstall().empty());
  EXPECT_EQ(desk.UpliftCalls(1).size(), 1u);
}

// Open descriptors of this process on a file.
int OpenHandlesOn(const fs::path& file) {
  int n = 0;
  // The links in /proc/self/fd hold resolved paths, so the wanted path must be resolved too or a
  // symlink in it would hide a match.
  auto want = fs::canonical(file);
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor may be gone by the time its link is read; such an entry is skipped.
    auto target = fs::read_symlink(e.path(), ec);
    if (!ec && target == want) ++n;
  }
  return n;
}

// Each case breaks the recovery at a different step: no ID and no Backup.log stop it before an
// archive is made, while a refused login and an unknown host fail in the upload. All of them must
// still delete any archive and start Uplift.
TEST(Warden, WithoutAUsableIdOrLogsOrServerNothingArrivesAndUpliftStillStarts) {
  struct Case {
    const char* name;
    std::string id;
    bool removeBackupLog = false;
    std::string password = kPassword;  // what the server expects
    std::string host = "127.0.0.1";
  } cases[] = {
      {"no account ID", ""},
      {"no Backup.log", "abc", true},
      {"login refused", "abc", false, "other-password"},
      {"host that does not resolve", "abc", false, kPassword, "no-such-host.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk(c.id, /*withServer=*/false);
    // The server is made here and not by Desk, because the password it expects changes by case
    // while Warden keeps sending its default.
    testing_support::FtpServer ftp({kUser, c.password, desk.root.Folder("ftp")});
    plat::SetSetting("Warden.FtpHost", c.host);
    plat::SetSetting("Warden.FtpPort", std::to_string(ftp.Port()));
    if (c.removeBackupLog) fs::remove(desk.install / "Backup.log");

    desk.Advance(1800000);  // no heartbeat block at all: recovery at the first check
    EXPECT_FALSE(desk.warden->LastRecovery().uploaded);
    EXPECT_TRUE(fs::is_empty(ftp.Root() / "backuplog"));
    EXPECT_TRUE(desk.ZipsInInstall().empty());
    // The watchdog runs inside this process, so a connection left open by ReadAccountId or
    // CheckpointDatabase would appear among its own descriptors.
    EXPECT_EQ(OpenHandlesOn(desk.install / "BackupService.db3"), 0) << "the database was left open";
    EXPECT_EQ(desk.UpliftCalls(1).size(), 1u);
    // Failure reasons are logged, and the password must not be in them, above all in the refused
    // login.
    for (const auto& l : desk.logLines) EXPECT_EQ(l.find(kPassword), std::string::npos) << l;
    for (const auto& l : ftp.Log()) EXPECT_EQ(l.rfind("STORED", 0), std::string::npos) << l;
  }
}

// IDs with characters outside [A-Za-z0-9._-] are encoded for the file name, uploaded and logged.
TEST(Warden, AnIdWithOtherCharactersIsEncodedInTheNameAndUploaded) {
  // The Korean name has three characters of three UTF-8 bytes each, so it becomes nine "%XX"
  // groups. In the path-like ID the dots stay and only the slashes change to "%2F".
  struct Case {
    std::string id, encoded;
  } cases[] = {
      {"kim.lee@corp", "kim.lee%40corp"},
      {"홍길동", "%ED%99%8D%EA%B8%B8%EB%8F%99"},
      {"user+1", "user%2B1"},
      {"ab c", "ab%20c"},
      {"../../etc/x", "..%2F..%2Fetc%2Fx"},
      {"50%", "50%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(warden::LogFileId(c.id), c.encoded);
    Desk desk(c.id);
    desk.Advance(1800000);  // no heartbeat block at all: recovery at the first check
    const std::string name = c.encoded + "(" + desk.clock.Stamp14() + ")_Log.zip";
    EXPECT_TRUE(desk.warden->LastRecovery().uploaded);
    EXPECT_EQ(desk.warden->LastRecovery().archiveName, name);
    // The stored name still holds its percent signs, which shows that the upload escaped them
    // again for the URL; otherwise "%2F" would have arrived as a slash.
    EXPECT_TRUE(fs::exists(desk.ftp->Root() / "backuplog" / name));
    std::string logged;
    for (const auto& l : desk.logLines) logged += l + "\n";
    // Each ID in the table has at least one encoded character, so the notice is expected in every
    // case.
    EXPECT_NE(logged.find("encoded"), std::string::npos) << logged;
    EXPECT_NE(logged.find("uploaded the log archive " + name), std::string::npos) << logged;
    EXPECT_TRUE(desk.ZipsInInstall().empty());
    EXPECT_EQ(desk.UpliftCalls(1).size(), 1u);
    // A path-like ID never leads to a file outside the install folder.
    EXPECT_FALSE(fs::exists(desk.root.Path() / "etc"));
  }
}

TEST(Warden, RestartRequestDoesNotKillAnAgentThatStaysAndCancelChangesNothing) {
  Desk desk;
  desk.StartAgent(/*ignoreClose=*/true);
  ASSERT_TRUE(plat::bus::PostToTitle("Warden", warden::kMsgCancelAgentKill));
  desk.loop.RunUntilIdle();
  EXPECT_FALSE(desk.AgentGotClose());
  EXPECT_TRUE(desk.UpliftCalls(0).empty());

  // The agent refuses to close, so StopAgent runs into its 1500 ms limit and returns 0 without
  // reaching the kill.
  ASSERT_TRUE(plat::bus::PostToTitle("Warden", warden::kMsgRestartAgent));
  desk.loop.RunUntilIdle();
  EXPECT_TRUE(desk.AgentGotClose());
  EXPECT_TRUE(desk.agent->Running()) << "8041 alone never kills the agent";
  EXPECT_EQ(desk.UpliftCalls(1).size(), 1u);
  // The server is running and Backup.log exists, so an empty folder means that this message does
  // not pack or upload at all.
  EXPECT_TRUE(fs::is_empty(desk.ftp->Root() / "backuplog"));
}

TEST(Warden, ForcedPowerOffIsAskedOnceFiveMinutesAfterTheRequest) {
  Desk desk("abc", /*withServer=*/false);
  ASSERT_TRUE(plat::bus::PostToTitle("Warden", warden::kMsgShutdownRequest));
  desk.loop.RunUntilIdle();
  auto calls = [&] { return desk.power.Calls().size(); };
  desk.Advance(299999);
  EXPECT_EQ(calls(), 0u);
  desk.Advance(1);
  // ASSERT, because the next lines read the first call and must not run without one.
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(desk.power.Calls()[0].action, plat::PowerAction::PowerOff);
  EXPECT_TRUE(desk.power.Calls()[0].force);
  // Twelve more power-off periods; a timer left running after the accepted request would add calls
  // here.
  desk.Advance(3600000);
  EXPECT_EQ(calls(), 1u) << "the power-off is asked once, not every 300 s";

  // A refused request is asked again at the next period, then no more.
  desk.power.SetAnswer({false, "refused"});
  ASSERT_TRUE(plat::bus::PostToTitle("Warden", warden::kMsgShutdownRequest));
  desk.loop.RunUntilIdle();
  desk.Advance(300000);
  EXPECT_EQ(calls(), 2u);
  desk.power.SetAnswer({true, {}});
  desk.Advance(300000);
  EXPECT_EQ(calls(), 3u);
  desk.Advance(900000);
  EXPECT_EQ(calls(), 3u);
}

TEST(Warden, ProgramKeepsOneInstanceAndEndsOnClose) {
  testing_support::ScopedMachineRoot root;
  const std::string program = std::string(VAULTORY_BINARY_DIR) + "/bin/Warden";
  auto first = plat::Spawn(program, {});
  ASSERT_TRUE(first);
  // The window appears after the lock is taken, so waiting for it makes sure that the second start
  // finds the lock held.
  ASSERT_TRUE(testing_support::WaitForWindow("Warden", 10s));
  auto second = plat::Spawn(program, {});
  ASSERT_TRUE(second);
  auto code = second->Wait(5s);
  ASSERT_TRUE(code.has_value()) << "a second watchdog must end at once";
  // A lock held by another instance is a normal end with code 0; main returns 1 only when taking
  // the lock reports an error.
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(first->Running());
  ASSERT_TRUE(plat::bus::PostClose(*plat::bus::FindByTitle("Warden")));
  code = first->Wait(5s);
  ASSERT_TRUE(code.has_value()) << "WM_CLOSE ends the watchdog";
  EXPECT_EQ(*code, 0);
}

TEST(Warden, TheProgramUploadsOnTheAgentsRequest) {
  Desk desk("abc", /*withServer=*/true, /*inProcessWarden=*/false);
  desk.StartAgent(/*ignoreClose=*/false);
  auto program = plat::Spawn(std::string(VAULTORY_BINARY_DIR) + "/bin/Warden", {});
  ASSERT_TRUE(program);
  ASSERT_TRUE(testing_support::WaitForWindow("Warden", 10s));
  ASSERT_TRUE(plat::bus::PostToTitle("Warden", warden::kMsgUploadLogs));

  // Starting Uplift is the last step of a recovery, so once its call is recorded the upload and
  // the deletion are over and can be checked without further waiting.
  auto calls = desk.UpliftCalls(1);
  ASSERT_EQ(calls.size(), 1u) << "Uplift was not started";
  auto code = desk.agent->Wait(5s);
  ASSERT_TRUE(code.has_value()) << "the agent did not end";
  std::string stored;
  // 17 is the length of "STORED backuplog/", which leaves the bare file name.
  for (const auto& l : desk.ftp->Log())
    if (l.rfind("STORED backuplog/", 0) == 0) stored = l.substr(17);
  ASSERT_FALSE(stored.empty()) << "nothing arrived on the log server";
  // This program runs on the real clock, so only the form of the 14-digit stamp can be checked.
  EXPECT_TRUE(std::regex_match(stored, std::regex(R"(abc\(\d{14}\)_Log\.zip)"))) << stored;
  // Two logs and three databases, as the upload message asks for both.
  EXPECT_EQ(ZipEntries(desk.ftp->Root() / "backuplog" / stored).size(), 5u);
  EXPECT_TRUE(desk.ZipsInInstall().empty());
  EXPECT_TRUE(program->Running()) << "the watchdog keeps running after a recovery";
  plat::bus::PostClose(*plat::bus::FindByTitle("Warden"));
  EXPECT_TRUE(program->Wait(5s).has_value());
}

// The program on a manual clock (VAULTORY_CLOCK=manual): its heartbeat check runs only when
// message 8061 moves the clock, and a hung agent is recovered on the second period.
TEST(Warden, TheProgramOnAManualClockRecoversAHungAgent) {
  Desk desk("abc", /*withServer=*/true, /*inProcessWarden=*/false);
  desk.StartAgent(/*ignoreClose=*/true);
  plat::SpawnOptions options;
  options.extraEnv = {"VAULTORY_CLOCK=manual"};
  auto program = plat::Spawn(std::string(VAULTORY_BINARY_DIR) + "/bin/Warden", {}, options);
  ASSERT_TRUE(program);
  ASSERT_TRUE(testing_support::WaitForWindow("Warden", 10s));
  // Gives -1 when there is no heartbeat block, which cannot be mistaken for a counter of 0 or 1.
  auto counter = [] {
    vo::HeartbeatRecord r;
    return vo::ReadHeartbeat(vo::kHeartbeatName, &r) == 1 ? r.counter : -1;
  };
  auto warden = *plat::bus::FindByTitle("Warden");
  // The answer tells only that the clock was moved; the check itself runs later in the other
  // process. That is why the results below are waited for.
  ASSERT_TRUE(plat::bus::Send(warden, warden::kMsgAdvanceClock, 1800000 - 1).ok());
  EXPECT_TRUE(testing_support::WaitForStubCalls(desk.stubLog, 0, 200ms).empty());
  EXPECT_EQ(counter(), 0) << "the check ran before its period";
  ASSERT_TRUE(plat::bus::Send(warden, warden::kMsgAdvanceClock, 1).ok());
  // Polls for up to 5 s (250 times 20 ms) and stops as soon as the counter is 1.
  auto raised = [&] {
    for (int i = 0; i < 250 && counter() != 1; ++i) std::this_thread::sleep_for(20ms);
    return counter() == 1;
  };
  ASSERT_TRUE(raised()) << "the first period did not raise the counter";
  EXPECT_TRUE(desk.agent->Running());

  // The counter is still 1, since nothing resets it, so this check would take it to 2 and recovers
  // the agent instead.
  ASSERT_TRUE(plat::bus::Send(warden, warden::kMsgAdvanceClock, 1800000).ok());
  // The program uses the default closeWait of 4000 ms, so the wait for the kill has to be longer
  // than that.
  auto code = desk.agent->Wait(10s);
  ASSERT_TRUE(code.has_value()) << "the hung agent was not ended";
  EXPECT_EQ(*code, 128 + SIGKILL);
  EXPECT_EQ(desk.UpliftCalls(1).size(), 1u) << "Uplift was not started";
  bool stored = false;
  for (const auto& l : desk.ftp->Log()) stored = stored || l.rfind("STORED backuplog/abc(", 0) == 0;
  EXPECT_TRUE(stored) << "the logs did not arrive on the log server";
  plat::bus::PostClose(warden);
  EXPECT_TRUE(program->Wait(5s).has_value());
}

TEST(Warden, LogServerSettingsAndAccountIdCharacters) {
  {
    // A fresh machine root without Warden settings, so Load returns its defaults.
    testing_support::ScopedMachineRoot root;
    auto s = warden::FtpSettings::Load();
    EXPECT_EQ(s.port, 2121);
    EXPECT_EQ(s.user, "log|vaultory");
    EXPECT_EQ(s.password, "qurtbelox");
    EXPECT_EQ(s.account, "");
    EXPECT_FALSE(s.host.empty());
    // "0" and "65536" lie just outside the accepted range of 1 to 65535, and "21x" starts with a
    // valid number but does not end there.
    for (const char* bad : {"0", "65536", "21x", ""}) {
      plat::SetSetting("Warden.FtpPort", bad);
      EXPECT_EQ(warden::FtpSettings::Load().port, 2121) << bad;
    }
    plat::SetSetting("Warden.FtpPort", "21");
    EXPECT_EQ(warden::FtpSettings::Load().port, 21);
  }

  for (const char* ok : {"abc", "A.b_c-9", "user01"}) EXPECT_TRUE(warden::IsSafeAccountId(ok)) << ok;
  // The Korean word is rejected byte by byte, as its UTF-8 bytes are all outside ASCII. The
  // separators and the line break are characters that must not reach a file name unencoded.
  for (const char* bad : {"", "a/b", "a\\b", "a b", "아이디", "a:b", "a|b", "a\nb"})
    EXPECT_FALSE(warden::IsSafeAccountId(bad)) << bad;
}

}  // namespace
