// The whole system on one machine: the install step puts every program into a sandboxed machine
// root, and they run as processes beside the real peers on loopback (Azurite, the fixture backup
// and update servers, MariaDB holding the Tallyx product's data, the FTP log server). The agent
// and the watchdog run on manual clocks (VAULTORY_CLOCK=manual), moved by message 8061.
//
// One scenario, in order: a scheduled backup of a folder job and a Tallyx job; a server poll
// asking for a full backup, then for the logs (the watchdog uploads them and restarts the agent);
// an update that replaces the agent's program, after which Kickoff brings the new build back; the
// watchdog recovering an agent whose heartbeat stopped (a held process); a restore over the bus;
// a manual backup and a restore driven from the console's pages (under a display). After each
// step: the cloud container, the archives opened with the 7-Zip binding, the local databases, the
// server's records, and the restored bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/demo/AgentRig.h"
#include "DataBackup/Steward/engine/ProductDump.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Uplift/Unzip.h"
#include "DataBackup/Vaultory/tests/ConsoleDriver.h"
#include "DataBackup/Uplift/tests/ZipFixtures.h"
#include "DataBackup/Warden/Warden.h"
#include "common/Heartbeat.h"
#include "libs/Bridgeway/Bridgeway.h"
#include "libs/SevenZip/Archive.h"
#include "platform/bus.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/azurite/TestFiles.h"
#include "testing/ftp/FtpServer.h"
#include "testing/mariadb/MariaDb.h"
#include "testing/updateserver/Packages.h"
#include "testing/updateserver/UpdateServer.h"
#include "testing/wxtest/WxTest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steward_rig::AgentRig;
using steward_rig::WaitFor;

constexpr const char* kFtpUser = "log|vaultory";
constexpr const char* kFtpPassword = "ftp-test-pw";
constexpr const char* kDumpPassword = "dump-pw!";
constexpr const char* kTallyxRootPassword = "tallyx-root-pw";
constexpr const char* kInstalledVersion = "2026121700";  // what vaultory-install writes
constexpr const char* kNewVersion = "2026121800";
const char* const kPrograms[] = {"Steward", "Vaultory", "Warden", "Uplift", "Kickoff", "Assistline", "Postlude"};

using testing_support::ReadFile;

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  testing_support::WriteFile(p, bytes);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Scalar(const std::string& sql, const SQLite::Params& p = {}) {
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  return db.QueryScalar(sql, p);
}

int64_t Int(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

// One archive of a run as BACKUP_START_LOG_DETAIL records it.
struct RunDetail {
  int64_t seq = 0, jobDetail = 0, result = 0, fileCount = 0, zipSize = 0;
  std::string dirPk, zipName;
  std::string Blob() const { return dirPk + "/" + zipName; }
};

std::vector<RunDetail> DetailsOfRun(int64_t run) {
  SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
  auto t = db.Query(
      "select Seq, JobDetailSeq, ifnull(Result,-1), ifnull(FileCount,-1), ifnull(ZipSize,-1), ifnull(Dir_PK,''), "
      "ifnull(ZipFileName,'') from BACKUP_START_LOG_DETAIL where StartSeq=? order by Seq",
      {run});
  std::vector<RunDetail> out;
  if (t.GoFirst()) do {
      out.push_back({t.GetInt64(0), t.GetInt64(1), t.GetInt64(2), t.GetInt64(3), t.GetInt64(4), t.Get(5), t.Get(6)});
    } while (t.GoNext());
  return out;
}

const RunDetail* Find(const std::vector<RunDetail>& details, int64_t jobDetail) {
  for (const auto& d : details)
    if (d.jobDetail == jobDetail) return &d;
  return nullptr;
}

// Every file below root whose path ends with "/<name>" (the archives and the restore keep the
// source's Windows path below their own folders).
std::map<std::string, std::string> FilesBySuffix(const fs::path& root, const std::map<std::string, std::string>& wanted) {
  std::map<std::string, std::string> found;
  if (!fs::exists(root)) return found;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string path = e.path().string();
    for (const auto& [name, bytes] : wanted)
      if (path.size() > name.size() && path.compare(path.size() - name.size() - 1, name.size() + 1, "/" + name) == 0)
        found[name] = ReadFile(e.path());
  }
  return found;
}

class SystemRun : public testing_support::wx::WxTest {
 protected:
  void SetUp() override {
    WxTest::SetUp();
    if (HasFatalFailure()) return;
    testing_support::MariaDbOptions mo;
    mo.rootPassword = kTallyxRootPassword;
    mariadb_ = std::make_unique<testing_support::MariaDb>(mo);
    mariadb_->Sql(
        "CREATE DATABASE acme CHARACTER SET utf8mb4;"
        "CREATE TABLE acme.slip (id INT PRIMARY KEY, memo VARCHAR(80), amount DECIMAL(12,2)) CHARSET utf8mb4;"
        "INSERT INTO acme.slip VALUES (1, '매출 전표 ㈜한빛', 1200.50), (2, '매입 전표', -300.00);");

    steward_rig::RigOptions options;
    options.watchdog = true;  // the agent starts the real Warden of the install folder
    rig_ = std::make_unique<AgentRig>(options);
    ASSERT_TRUE(rig_->Install());
    install_ = rig_->InstallDir();
    ftp_ = std::make_unique<testing_support::FtpServer>(
        testing_support::FtpServerOptions{kFtpUser, kFtpPassword, rig_->Root() / "ftp"});
    updates_ = std::make_unique<updateserver::UpdateServer>();

    // The watchdog's log server, the updater's waits, the product database.
    plat::SetSetting("Warden.FtpHost", "127.0.0.1");
    plat::SetSetting("Warden.FtpPort", std::to_string(ftp_->Port()));
    plat::SetSetting("Warden.FtpUser", kFtpUser);
    plat::SetSetting("Warden.FtpPassword", kFtpPassword);
    plat::SetSetting("Uplift.CloseWaitMs", "20000");
    plat::SetSetting("Kickoff.UpliftWaitMs", "20000");
    plat::SetSetting(steward::kTallyxDbPasswordSetting, mo.rootPassword);
    plat::SetSetting(steward::kTallyxDbSocketSetting, mariadb_->Socket().string());
    plat::SetSetting(steward::kTallyxDumpPasswordSetting, kDumpPassword);
    fs::path tallyx = rig_->Root() / "tallyx" / "DB";
    for (const char* variant : {"Def", "Def64"}) {
      fs::create_directories(tallyx / variant / "bin");
      fs::create_symlink("/usr/bin/mysqldump", tallyx / variant / "bin" / "mysqldump.exe");
    }
    fs::create_directories(tallyx / "acme");
    auto tallyxWindows = plat::winpath::ToWindows(tallyx);
    ASSERT_TRUE(tallyxWindows);
    auto key = plat::RegKey::Create(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\Tallyx");
    ASSERT_TRUE(key && key->SetString("DBPath", *tallyxWindows));
    tallyxDir_ = *tallyxWindows + "\\acme\\";

    // The update server offers what is installed: nothing to do until a newer package comes.
    OfferPackage(kInstalledVersion, {{"readme.txt", "installed\n"}});
    ASSERT_TRUE(plat::profile::WriteString(install_ / "Update.ini", "IP", "Ip", updates_->Address()));

    data_ = rig_->Root() / "data" / "문서";
    files_ = {{"장부/2026-01.txt", "1월 매출 1,234,000원\n"},
              {"장부/2026-02.txt", "2월 매출 2,345,000원\n"},
              {"images/scan.bin", RandomBytes(300000, 7)},
              {"readme.txt", "system test\n"}};
    for (const auto& [name, bytes] : files_) Write(data_ / name, bytes);
    std::string error;
    sevenZip_ = sz::Library::LoadConfigured(&error);
    ASSERT_TRUE(sevenZip_) << error;
  }

  void TearDown() override {
    if (HasFailure() && rig_) {
      std::fprintf(stderr, "---- Backup.log\n%s\n---- UI record\n%s\n", rig_->BackupLog().c_str(), rig_->UiRecord().c_str());
    }
  }

  void OfferPackage(const std::string& version, const std::vector<ziptest::LibzipEntry>& entries) {
    ASSERT_TRUE(updateserver::OfferPackage(*updates_, rig_->Root() / "packages", version, entries));
  }

  // Lines of the shared UI record that begin with `start`.
  size_t UiLines(const std::string& start) {
    std::string ui = rig_->UiRecord();
    size_t n = 0;
    for (size_t at = ui.find(start); at != std::string::npos; at = ui.find(start, at + 1))
      if (at == 0 || ui[at - 1] == '\n') ++n;
    return n;
  }
  // Agents that reached the end of their start (each one notes "ready").
  size_t AgentStarts() { return UiLines("ready\n"); }
  size_t RestorePopups() { return UiLines("popup 복원 완료"); }

  // Waits for the next agent (another process than `old`) to start and log in; its pid.
  pid_t WaitForNextAgent(pid_t old, size_t startsBefore) {
    pid_t pid = 0;
    bool up = WaitFor(
        [&] {
          auto p = rig_->AgentWindowPid();
          pid = p.value_or(0);
          return p && *p != old && AgentStarts() > startsBefore;
        },
        60s);
    EXPECT_TRUE(up) << "no new agent came up";
    EXPECT_TRUE(rig_->WaitLog("LoginOk End", 30s)) << "the new agent did not log in";
    return up ? pid : 0;
  }

  // The run that ends after `lastRun`: its Seq once it has ended (0 on time-out).
  int64_t WaitForRunEnd(int64_t lastRun) {
    int64_t run = 0;
    bool ended = WaitFor(
        [&] {
          run = Int(Scalar("select ifnull(max(Seq),0) from BACKUP_START_LOG where Seq>? and Result<>-1", {lastRun}));
          return run > 0 && Scalar("select count(*) from BACKUP_START_LOG where Result=-1") == "0";
        },
        90s);
    return ended ? run : 0;
  }

  // What must hold after every step.
  void CheckRecords(const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(steward_rig::IntegrityOfAll(install_), "ok");
    EXPECT_EQ(steward_rig::OpenRuns(), 0) << "a run is left running";
    auto blobs = rig_->ContainerBlobs();
    SQLite::Database db = steward::OpenAgentDb(steward::LocalDb::Service);
    auto t = db.Query(
        "select Seq, ifnull(Dir_PK,''), ifnull(ZipFileName,''), ifnull(ZipSize,-1), StartSeq, JobSeq "
        "from BACKUP_START_LOG_DETAIL where Result=1 and FileCount>0");
    int uploaded = 0;
    if (t.GoFirst()) do {
        ++uploaded;
        std::string blob = t.Get(1) + "/" + t.Get(2);
        auto it = blobs.find(blob);
        if (it == blobs.end()) ADD_FAILURE() << "detail " << t.Get(0) << " recorded as uploaded, not in the container: " << blob;
        else EXPECT_EQ(it->second, t.GetInt64(3)) << blob << ": size in the container and in the record differ";
        EXPECT_TRUE(WaitFor([&] { return ServerHasRunRow(t.Get(4), t.Get(5), t.Get(3)); }, 10s))
            << "the server has no record of run " << t.Get(4) << ", job " << t.Get(5);
      } while (t.GoNext());
    EXPECT_GT(uploaded, 0);
    EXPECT_TRUE(rig_->Server().Violations().empty()) << rig_->Server().Violations().front();
  }

  // The server's run log (BACKUP_DAILY_LOG) holds the job's archive of that run as a success.
  bool ServerHasRunRow(const std::string& run, const std::string& job, const std::string& zipSize) {
    for (const auto& row : rig_->Server().Records(rig_->Options().user, "BACKUP_DAILY_LOG")) {
      auto cells = backupserver::Cells(row);
      if (cells["StartSeq"] == run && cells["JobSeq"] == job && cells["Result"] == "1" && cells["ZipSize"] == zipSize)
        return true;
    }
    return false;
  }

  // The blob downloaded and opened with the 7-Zip binding; extracted below a fresh folder.
  fs::path OpenArchive(const RunDetail& d, const std::string& password) {
    fs::path local = rig_->Root() / "check" / d.zipName;
    fs::create_directories(local.parent_path());
    QVAzure cloud;
    EXPECT_EQ(cloud.DownloadFile(rig_->Options().user, d.Blob(), local.string(), 0, {}), 1) << d.Blob();
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(local)), d.zipSize);
    sz::ArchiveReader reader(sevenZip_);
    auto opened = reader.Open(local, password);
    EXPECT_TRUE(opened.ok()) << d.Blob() << ": " << opened.message;
    for (const auto& e : reader.Entries()) EXPECT_TRUE(e.encrypted || e.isDir) << e.name << " stored without password";
    fs::path out = rig_->Root() / "check" / (d.zipName + ".out");
    auto extracted = reader.ExtractAll(out, {});
    EXPECT_TRUE(extracted.ok()) << d.Blob() << ": " << extracted.message;
    return out;
  }

  std::string ArchivePassword() {
    return rig_->Options().user + plat::Setting(steward::kArchivePasswordSuffixSetting, "vobk");
  }

  // The folder detail's archive holds `expected` byte for byte.
  void ExpectFolderArchive(const RunDetail& d, const std::map<std::string, std::string>& expected) {
    SCOPED_TRACE("folder archive " + d.Blob());
    fs::path out = OpenArchive(d, ArchivePassword());
    EXPECT_EQ(FilesBySuffix(out, expected), expected);
  }

  // The Tallyx detail's archive holds a dump that loads into MariaDB as the database it came from.
  void ExpectTallyxArchive(const RunDetail& d) {
    SCOPED_TRACE("Tallyx archive " + d.Blob());
    EXPECT_EQ(d.fileCount, 1);
    fs::path out = OpenArchive(d, kDumpPassword);
    fs::path sql;
    for (auto& e : fs::recursive_directory_iterator(out))
      if (e.path().extension() == ".sql") sql = e.path();
    ASSERT_FALSE(sql.empty()) << "no dump in the archive";
    std::string restored = fmt::format("restored_{}", d.seq);
    mariadb_->Sql("CREATE DATABASE " + restored + " CHARACTER SET utf8mb4");
    mariadb_->Load(sql, restored);
    const std::string query = "SELECT id, memo, amount FROM slip ORDER BY id";
    EXPECT_EQ(mariadb_->Sql(query, restored), mariadb_->Sql(query, "acme"));
  }

  bool ServerLogHas(const std::string& text) {
    for (const auto& entry : rig_->Server().Logs())
      for (const auto& [field, value] : entry)
        if (value.find(text) != std::string::npos) return true;
    return false;
  }

  // Log archives stored on the FTP server, in order.
  std::vector<std::string> StoredLogArchives() {
    std::vector<std::string> out;
    for (const auto& l : ftp_->Log())
      if (l.rfind("STORED backuplog/", 0) == 0) out.push_back(l.substr(17));
    return out;
  }

  // The entries of a log archive on the FTP server, each written below `out`.
  std::set<std::string> LogArchiveEntries(const std::string& name, const fs::path& out) {
    uplift::U_Unzip zip;
    EXPECT_EQ(zip.Open(ftp_->Root() / "backuplog" / name), 1) << name << ": " << zip.Error();
    std::set<std::string> names;
    for (const auto& e : zip.Entries()) names.insert(e.name);
    fs::create_directories(out);
    EXPECT_EQ(zip.ExtractAll(out), 1) << zip.Error();
    return names;
  }

  // No secret of the machine stands in the logs that leave it.
  void ExpectNoSecretIn(const fs::path& folder) {
    const std::vector<std::string> secrets = {rig_->Options().password, kTallyxRootPassword, kDumpPassword, kFtpPassword,
                                              ArchivePassword()};
    for (const char* name : {"Backup.log", "Relaycall.log"}) {
      std::string text = ReadFile(folder / name);
      text = plat::AnsiToUtf8(text).value_or(text);
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " stands in " << name;
    }
  }

  std::unique_ptr<testing_support::MariaDb> mariadb_;
  std::unique_ptr<AgentRig> rig_;
  std::unique_ptr<testing_support::FtpServer> ftp_;
  std::unique_ptr<updateserver::UpdateServer> updates_;
  std::shared_ptr<sz::Library> sevenZip_;
  fs::path install_, data_;
  std::string tallyxDir_;
  std::map<std::string, std::string> files_;
};

TEST_F(SystemRun, EveryProgramInstalledAndRunningTogether) {
  for (const char* p : kPrograms) EXPECT_TRUE(fs::exists(install_ / p)) << p << " was not installed";
  int folderDetail = rig_->AddFolderJob("문서", data_);
  int tallyxDetail = rig_->AddJob("회계 DB", 4, tallyxDir_);
  ASSERT_GT(folderDetail, 0);
  ASSERT_GT(tallyxDetail, 0);

  rig_->SaveLogin();
  ASSERT_TRUE(rig_->StartAgent({"VAULTORY_CLOCK=manual", "VAULTORY_INHIBITOR=record"}));
  ASSERT_TRUE(rig_->WaitLog("LoginOk End", 30s));
  ASSERT_TRUE(WaitFor([] { return plat::bus::FindByTitle(warden::kWardenTitle).has_value(); }, 10s))
      << "the agent did not start the watchdog";
  pid_t agent = rig_->AgentPid();

  // 1. The schedule's tick (two minutes on the agent's clock) runs both jobs.
  {
    SCOPED_TRACE("scheduled backup");
    EXPECT_EQ(Scalar("select count(*) from BACKUP_START_LOG"), "0") << "a run before the schedule's tick";
    ASSERT_TRUE(rig_->AdvanceAgentClock(120000));
    int64_t run = WaitForRunEnd(0);
    ASSERT_GT(run, 0) << "no scheduled run ended";
    EXPECT_EQ(Scalar("select Type from BACKUP_START_LOG where Seq=?", {run}), "0") << "not a scheduled run";
    EXPECT_EQ(Scalar("select Result from BACKUP_START_LOG where Seq=?", {run}), "1");
    auto details = DetailsOfRun(run);
    ASSERT_EQ(details.size(), 2u);
    const RunDetail* folder = Find(details, folderDetail);
    const RunDetail* tallyx = Find(details, tallyxDetail);
    ASSERT_TRUE(folder && tallyx);
    EXPECT_EQ(folder->result, 1);
    EXPECT_EQ(folder->fileCount, static_cast<int64_t>(files_.size()));
    EXPECT_EQ(tallyx->result, 1);
    CheckRecords("after the scheduled backup");
    ExpectFolderArchive(*folder, files_);
    ExpectTallyxArchive(*tallyx);
  }

  // 2. The server's poll asks for a full backup, then for the logs.
  {
    SCOPED_TRACE("server poll");
    int64_t lastRun = Int(Scalar("select max(Seq) from BACKUP_START_LOG"));
    files_["장부/2026-02.txt"] = "2월 매출 2,345,000원 (수정)\n";
    Write(data_ / "장부/2026-02.txt", files_["장부/2026-02.txt"]);
    rig_->Server().QueueCommand(rig_->Options().user, 0, 6);
    ASSERT_TRUE(rig_->AdvanceAgentClock(60000));
    int64_t run = WaitForRunEnd(lastRun);
    ASSERT_GT(run, lastRun) << "the server's full backup did not run";
    EXPECT_EQ(Scalar("select Result from BACKUP_START_LOG where Seq=?", {run}), "1");
    auto details = DetailsOfRun(run);
    ASSERT_EQ(details.size(), 2u) << "a full backup takes every job";
    for (const auto& d : details) EXPECT_EQ(d.result, 1) << "detail " << d.seq;
    EXPECT_TRUE(WaitFor([&] { return ServerLogHas("관제 웹사이트 전체백업 시작 합니다."); }, 10s));
    CheckRecords("after the full backup");
    if (const RunDetail* folder = Find(details, folderDetail)) {
      std::map<std::string, std::string> changed = {{"장부/2026-02.txt", files_["장부/2026-02.txt"]}};
      ExpectFolderArchive(*folder, changed);
    }
    if (const RunDetail* tallyx = Find(details, tallyxDetail)) ExpectTallyxArchive(*tallyx);

    size_t starts = AgentStarts();
    rig_->Server().QueueCommand(rig_->Options().user, 0, 1);
    ASSERT_TRUE(rig_->AdvanceAgentClock(60000));
    ASSERT_TRUE(WaitFor([&] { return !StoredLogArchives().empty(); }, 30s)) << "no logs arrived on the FTP server";
    std::string stored = StoredLogArchives().front();
    EXPECT_TRUE(std::regex_match(stored, std::regex(R"(demo01\(\d{14}\)_Log\.zip)"))) << stored;
    EXPECT_TRUE(ServerLogHas("백업다시 실행 합니다."));
    // The logs with the databases, checkpointed: the service database in the archive is whole and
    // holds both runs.
    fs::path unpacked = rig_->Root() / "check" / "logs-1";
    auto entries = LogArchiveEntries(stored, unpacked);
    for (const char* name : {"Backup.log", "BackupService.db3", "BackupTrans.db3", "BackupLog.db3"})
      EXPECT_TRUE(entries.count(name)) << name << " is not in the log archive";
    ExpectNoSecretIn(unpacked);
    // Packed after the agent had ended on the watchdog's close: its log is complete.
    std::string log = ReadFile(unpacked / "Backup.log");
    log = plat::AnsiToUtf8(log).value_or(log);
    size_t end = log.rfind("백업서비스 종료");
    EXPECT_TRUE(end != std::string::npos && log.find_first_not_of("\r\n", log.find('\n', end)) == std::string::npos)
        << "the log was packed before the agent had ended";
    {
      SQLite::Database copy = steward::OpenDbAt(unpacked / "BackupService.db3", SQLite::OpenMode::ReadOnly);
      EXPECT_EQ(copy.QueryScalar("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(copy.QueryScalar("select count(*) from BACKUP_START_LOG where Result=1"), "2");
    }
    agent = WaitForNextAgent(agent, starts);
    EXPECT_FALSE(plat::ProcessAlive(rig_->AgentPid())) << "the first agent still runs";
    CheckRecords("after the restart for the logs");
  }

  // 3. An update that replaces the agent: the update server offers a new build of Steward; the
  //    agent's two-hourly check starts Uplift, which closes the agent and the watchdog, installs
  //    the package and has Kickoff start the new build.
  {
    SCOPED_TRACE("update");
    const std::string newAgent = ReadFile(AgentRig::BinDir() / "Steward") + "\n# build " + kNewVersion + "\n";
    OfferPackage(kNewVersion, {{"Steward", newAgent, true, 0100755}});
    auto warden = plat::bus::FindByTitle(warden::kWardenTitle);
    ASSERT_TRUE(warden);
    pid_t oldWarden = plat::bus::WindowProcess(*warden).value_or(0);
    size_t starts = AgentStarts();
    ASSERT_TRUE(rig_->AdvanceAgentClock(7200000));
    pid_t old = agent;
    agent = WaitForNextAgent(agent, starts);
    ASSERT_GT(agent, 0);
    EXPECT_FALSE(plat::ProcessAlive(old));
    EXPECT_EQ(ReadFile(install_ / "Steward"), newAgent) << "the agent's program was not replaced";
    EXPECT_EQ(ReadFile(fmt::format("/proc/{}/exe", agent)), newAgent) << "the running agent is not the new build";
    EXPECT_EQ(plat::profile::GetString(install_ / "Update.ini", "VERSION", "Version", ""), kNewVersion);
    EXPECT_FALSE(fs::exists(install_ / "Temp"));
    EXPECT_TRUE(WaitFor([&] { return ServerLogHas(std::string("프로그램시작 Ver:") + kNewVersion); }, 10s))
        << "the new agent does not report the new version";
    int packageRequests = 0;
    for (const auto& r : updates_->Requests()) packageRequests += r.path == fmt::format("/BKUpdate/{}.zip", kNewVersion);
    EXPECT_EQ(packageRequests, 1);
    EXPECT_TRUE(WaitFor(
        [&] {
          auto w = plat::bus::FindByTitle(warden::kWardenTitle);
          return w && plat::bus::WindowProcess(*w).value_or(oldWarden) != oldWarden;
        },
        20s))
        << "the new agent did not start a new watchdog";
    EXPECT_FALSE(plat::ProcessAlive(oldWarden)) << "the updater left the old watchdog running";
    CheckRecords("after the update");
  }

  // 4. The watchdog recovers an agent whose heartbeat stopped: the agent is held (SIGSTOP), two
  //    periods pass on the watchdog's clock, the watchdog ends the agent, uploads the logs and
  //    starts Uplift, whose Kickoff brings the agent back.
  {
    SCOPED_TRACE("watchdog");
    auto warden = plat::bus::FindByTitle(warden::kWardenTitle);
    ASSERT_TRUE(warden);
    size_t starts = AgentStarts();
    size_t logsBefore = StoredLogArchives().size();
    auto counter = [] {
      vo::HeartbeatRecord r;
      return vo::ReadHeartbeat(vo::kHeartbeatName, &r) == 1 ? r.counter : -1;
    };
    ASSERT_EQ(::kill(agent, SIGSTOP), 0);
    ASSERT_TRUE(plat::bus::Send(*warden, warden::kMsgAdvanceClock, 1800000).ok());
    EXPECT_TRUE(WaitFor([&] { return counter() == 1; }, 10s)) << "the first period did not raise the counter";
    EXPECT_TRUE(plat::ProcessAlive(agent)) << "the watchdog ended the agent after one period";
    ASSERT_TRUE(plat::bus::Send(*warden, warden::kMsgAdvanceClock, 1800000).ok());
    pid_t held = agent;
    agent = WaitForNextAgent(agent, starts);
    ASSERT_GT(agent, 0);
    EXPECT_FALSE(plat::ProcessAlive(held)) << "the held agent was not ended";
    ASSERT_EQ(StoredLogArchives().size(), logsBefore + 1) << "the recovery uploaded no logs";
    auto entries = LogArchiveEntries(StoredLogArchives().back(), rig_->Root() / "check" / "logs-2");
    ExpectNoSecretIn(rig_->Root() / "check" / "logs-2");
    EXPECT_TRUE(entries.count("Backup.log"));
    EXPECT_FALSE(entries.count("BackupService.db3")) << "a heartbeat recovery sends the logs alone";
    EXPECT_TRUE(WaitFor([&] { return counter() == 0; }, 10s)) << "the new agent does not beat";
    CheckRecords("after the watchdog's recovery");
  }

  // 5. The agent that came back restores the folder job's latest archive (over the bus, as the
  //    console asks): the restored files equal the folder's files.
  {
    SCOPED_TRACE("restore");
    int64_t detail = Int(Scalar("select max(Seq) from BACKUP_START_LOG_DETAIL where Result=1 and JobDetailSeq=?",
                                {int64_t{folderDetail}}));
    ASSERT_GT(detail, 0);
    const size_t popupsBefore = RestorePopups();
    CBridgeway bridge;
    bridge.StartRestore({static_cast<uint32_t>(detail)});
    ASSERT_TRUE(WaitFor([&] { return Scalar("select count(*) from RESTORE_START_LOG where Result=1") != "0"; }, 60s))
        << "the restore did not end well";
    // The run is recorded before the agent clears its download folder; its popup comes after.
    EXPECT_TRUE(WaitFor([&] { return RestorePopups() > popupsBefore; }, 30s)) << "no restore popup";
    EXPECT_EQ(FilesBySuffix(install_ / "restore", files_), files_);
    CheckRecords("after the restore");
  }

  // 6. A manual backup and a restore driven from the console's pages, beside the agent that came
  //    back: the backup page's row ends "백업완료", the restore page's "복원완료", and the
  //    restored folder holds the folder's files.
  {
    SCOPED_TRACE("console");
    files_["readme.txt"] = "system test, changed before the manual backup\n";
    Write(data_ / "readme.txt", files_["readme.txt"]);
    int64_t lastRun = Int(Scalar("select max(Seq) from BACKUP_START_LOG"));
    consoletest::ConsoleDriver console;
    ASSERT_TRUE(console.Open());
    ASSERT_TRUE(console.StartBackup({"문서"}));
    int row = console.BackupRowOf("문서");
    ASSERT_TRUE(console.WaitBackupEnd(60s));
    ASSERT_FALSE(console.BackupTrace(row).empty());
    EXPECT_EQ(console.BackupTrace(row).back(), (consoletest::RowSight{"백업완료", 100}))
        << consoletest::Describe(console.BackupTrace(row));
    EXPECT_FALSE(console.Shot("system-console-backup").empty());
    int64_t run = WaitForRunEnd(lastRun);
    ASSERT_GT(run, lastRun) << "the console's backup left no run";
    EXPECT_EQ(Scalar("select Result from BACKUP_START_LOG where Seq=?", {run}), "1");
    EXPECT_NE(Scalar("select Type from BACKUP_START_LOG where Seq=?", {run}), "0") << "recorded as a scheduled run";
    auto details = DetailsOfRun(run);
    ASSERT_EQ(details.size(), 1u) << "only the ticked job is backed up";
    EXPECT_EQ(details[0].jobDetail, folderDetail);
    EXPECT_EQ(details[0].result, 1);
    CheckRecords("after the console's backup");
    ExpectFolderArchive(details[0], {{"readme.txt", files_["readme.txt"]}});

    fs::path target = rig_->Root() / "복원";
    fs::create_directories(target);
    int64_t restoresBefore = Int(Scalar("select count(*) from RESTORE_START_LOG"));
    ASSERT_TRUE(console.SetRestoreFolder(target));
    ASSERT_TRUE(console.QueryRestore());
    ASSERT_TRUE(console.StartRestore({"문서"}));
    ASSERT_TRUE(console.WaitRestoreEnd(60s));
    const auto& trace = console.RestoreTrace(console.RestoreRowOf("문서"));
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), (consoletest::RowSight{"복원완료", 100})) << consoletest::Describe(trace);
    EXPECT_FALSE(console.Shot("system-console-restore").empty());
    ASSERT_TRUE(testing_support::wx::RunUntil(
        [&] {
          return Int(Scalar("select count(*) from RESTORE_START_LOG")) > restoresBefore &&
                 Scalar("select Result from RESTORE_START_LOG order by Seq desc limit 1") == "1";
        },
        10s));
    EXPECT_EQ(FilesBySuffix(target, files_), files_);
    CheckRecords("after the console's restore");
  }
}

}  // namespace
