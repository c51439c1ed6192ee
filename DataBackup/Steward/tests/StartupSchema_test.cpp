// The start-up sequence on a hermetic machine root: the install-key move, then the upgrade of the
// databases an installation brought; and what happens without an install folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/tests/DbDump.h"
#include "common/InstallFolder.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/winpath.h"
#include "testing/sandbox/Sandbox.h"

namespace fs = std::filesystem;
using SQLite::Database;
using namespace steward;

namespace {

const char* kInstallWin = "C:\\Program Files\\Vaultory";
// The upgrade is expected to append "001" to this when it stamps a row, giving 20260105093000001.
const std::string kServerTime = "20260105093000";

// Every file below a folder whose name ends in ".db3".
std::vector<fs::path> Databases(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().extension() == ".db3") out.push_back(e.path());
  }
  return out;
}

// The defaulted comparison covers schema text and rows including their order, so one changed value
// in any table makes two snapshots differ.
struct Snapshot {
  std::vector<std::string> schema;
  std::map<std::string, std::vector<std::string>> rows;
  bool operator==(const Snapshot&) const = default;
};

std::map<std::string, Snapshot> SnapshotAll(const fs::path& folder) {
  std::map<std::string, Snapshot> out;
  for (int i = 0; i <= static_cast<int>(LocalDb::Log); ++i) {
    const char* name = LocalDbFileName(static_cast<LocalDb>(i));
    // Read-only, so taking a snapshot cannot itself alter what is being compared.
    Database db = OpenDbAt(folder / name, SQLite::OpenMode::ReadOnly);
    out[name] = Snapshot{dbdump::RawSchema(db), dbdump::AllRows(db)};
  }
  return out;
}

// Restores the current folder when the test ends.
class ScopedCwd {
 public:
  // The old folder is remembered before the switch, as initialisers run ahead of the body.
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Maps C: into a fresh sandbox but creates neither an install folder nor a registry key, so each
// test sets up the state it needs.
class StartupSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = root_.Folder("drive-c");
    plat::winpath::SetDrive('C', drive_);
  }
  fs::path InstallHost() {
    auto p = plat::winpath::ToHost(kInstallWin);
    EXPECT_TRUE(p);
    return *p;
  }
  // The returned function counts its calls in the fixture, which lets a test prove whether the
  // server time was asked for; it holds the fixture's pointer and must not outlive it.
  ServerTimeFn ServerTime() {
    return [this] {
      ++serverCalls_;
      return kServerTime;
    };
  }

  testing_support::ScopedMachineRoot root_;
  fs::path drive_;
  int serverCalls_ = 0;
};

// Takes an old installation through key move, schema upgrade and history move, compares the result
// with a freshly created final installation, then repeats everything to show that it settles.
TEST_F(StartupSchemaTest, OlderKeyAndInstallationDatabasesReachFinalStateAndSecondStartChangesNothing) {
  fs::create_directories(drive_ / "Program Files" / "Vaultory");
  auto older = plat::RegKey::Create(plat::Hive::LocalMachine, vo::kOlderInstallKey);
  ASSERT_TRUE(older);
  ASSERT_TRUE(older->SetString(vo::kInstallValue, kInstallWin));
  // The key is released before the start-up sequence has to move and remove it.
  older.reset();
  EXPECT_FALSE(vo::InstallHostFolder());  // only the older key so far

  fs::path host = InstallHost();
  // Five database files, at the level an installer leaves them.
  ASSERT_EQ(CreateInstallationDatabases(host, SchemaLevel::Installation).size(), 5u);
  {
    // The block closes this connection before the start-up sequence opens the same file.
    Database db = OpenDbAt(host / "BackupService.db3");
    db.Exec("insert into BACKUP_CONFIG (Key,Value) values ('ID','kim')");
    // Two jobs that should part ways in the upgrade: job 1 keeps its LastDt 'a', while the deleted
    // job 2 has its 'b' replaced by the server time.
    db.Exec("insert into BACKUP_JOB (Seq,JobName,Type,UseYN,Del,LastDt) values (1,'회계',0,1,0,'a'),(2,'old',2,1,1,'b')");
    db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (1,'20111201093000',0,1)");
    db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,Type) values (1,1,1,1,1,'A')");
    // The stamp is stored here without a user; after the upgrade it is read back for "kim", the ID
    // put into BACKUP_CONFIG above.
    db.Exec("insert into TABLE_SYNC (Name,Version) values ('SyncTime','20111201093000')");
    // The history starts in the service database and must turn up in BackupFileHistory.db3 after
    // MoveFileHistory.
    db.Exec("insert into BACKUP_FILE_HISTORY (BackUpSeq,JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,FILE_SIZE) "
            "values (1,1,1,'C:\\a.txt',1,'20111201093000',1,2)");
  }

  SchemaUpgradeResult r = RunStartupSchemaSequence(ServerTime());
  ASSERT_TRUE(r.ok) << r.error;
  // One request is enough for the whole upgrade.
  EXPECT_EQ(serverCalls_, 1);

  // The key moved.
  EXPECT_EQ(vo::GetInstallPath(), std::string(kInstallWin) + "\\");
  EXPECT_FALSE(plat::RegKey::Open(plat::Hive::LocalMachine, vo::kOlderInstallKey));
  ASSERT_TRUE(vo::InstallHostFolder());
  // Canonical forms are compared because the stored path now ends in a backslash and the two
  // spellings may differ.
  EXPECT_EQ(fs::canonical(*vo::InstallHostFolder()), fs::canonical(host));

  // The history moves after the login; then every database is in its final state.
  EXPECT_TRUE(MoveFileHistory());
  {
    Database db = OpenDbAt(host / "BackupService.db3");
    for (const auto& v : VersionedTables()) EXPECT_EQ(GetTableVersion(db, v.table), v.final) << v.table;
    EXPECT_EQ(db.QueryScalar("select group_concat(LastDt) from BACKUP_JOB"), "a," + kServerTime + "001");
    EXPECT_EQ(ReadSyncStamp(db, "kim"), "20111201093000");

    // A new installation at the final level serves as the reference, so the upgrade path and the
    // create path cannot drift apart unnoticed.
    fs::path finalFolder = root_.Folder("final");
    CreateInstallationDatabases(finalFolder, SchemaLevel::Final);
    for (int i = 0; i <= static_cast<int>(LocalDb::Log); ++i) {
      const char* name = LocalDbFileName(static_cast<LocalDb>(i));
      Database upgraded = OpenDbAt(host / name, SQLite::OpenMode::ReadOnly);
      Database fresh = OpenDbAt(finalFolder / name, SQLite::OpenMode::ReadOnly);
      // Only the upgraded service database leaves a table out of the comparison; the other files
      // must match in full.
      std::set<std::string> skip;
      if (i == static_cast<int>(LocalDb::Service)) skip.insert("BACKUP_FILE_HISTORY");  // left behind, no longer read
      EXPECT_EQ(dbdump::NormalSchema(upgraded, skip), dbdump::NormalSchema(fresh)) << name;
    }
    Database history = OpenDbAt(host / "BackupFileHistory.db3");
    EXPECT_EQ(history.QueryScalar("select Path from BACKUP_FILE_HISTORY"), "C:\\a.txt");
  }

  // A second start (and a second login) changes nothing.
  auto before = SnapshotAll(host);
  // The snapshot above was taken after the history move, so any write by this second round would
  // show up in the comparison.
  SchemaUpgradeResult again = RunStartupSchemaSequence(ServerTime());
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.changes.empty());
  // False means there was nothing left to move, where the first call returned true.
  EXPECT_FALSE(MoveFileHistory());
  // Still the one call from the first start: with nothing to change, the server time is not
  // requested.
  EXPECT_EQ(serverCalls_, 1);
  EXPECT_TRUE(SnapshotAll(host) == before);
  EXPECT_EQ(vo::GetInstallPath(), std::string(kInstallWin) + "\\");
}

// Runs four unusable install settings through the same checks: each must fail with an error and
// leave no database file behind.
TEST_F(StartupSchemaTest, WithoutInstallFolderNothingIsCreatedAnywhere) {
  fs::path cwd = root_.Folder("cwd");
  // The current folder is moved into the sandbox so that a database wrongly opened by a relative
  // path would land where the test looks for it.
  ScopedCwd in(cwd);
  struct Case {
    const char* what;
    std::optional<std::string> value;  // nullopt: no key at all
  };
  // "Vaultory" would resolve against the current folder if it were accepted, and Q: has no mapping
  // here, since SetUp maps only C:.
  for (const Case& c : {Case{"no key", std::nullopt}, Case{"empty value", std::string()},
                        Case{"relative value", std::string("Vaultory")},
                        Case{"unmapped drive", std::string("Q:\\Vaultory")}}) {
    SCOPED_TRACE(c.what);
    // Each case starts without the key, so the value from the previous one cannot leak in.
    plat::DeleteKeyTree(plat::Hive::LocalMachine, vo::kInstallKey);
    if (c.value) {
      auto key = plat::RegKey::Create(plat::Hive::LocalMachine, vo::kInstallKey);
      ASSERT_TRUE(key);
      ASSERT_TRUE(key->SetString(vo::kInstallValue, *c.value));
    }
    EXPECT_FALSE(LocalDbHostPath(LocalDb::Service));
    // The sequence reports the problem in its result, while the direct database calls below throw.
    SchemaUpgradeResult r = RunStartupSchemaSequence(ServerTime());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, SQLITE_CANTOPEN);
    EXPECT_NE(r.error.find("install folder unknown"), std::string::npos) << r.error;
    EXPECT_THROW(OpenAgentDb(LocalDb::Trans), SQLite::Exception);
    EXPECT_THROW(MoveFileHistory(), SQLite::Exception);
    EXPECT_TRUE(Databases(root_.Path()).empty());
    EXPECT_TRUE(Databases(cwd).empty());
  }
  // The install folder is checked before the server is asked, in all four cases.
  EXPECT_EQ(serverCalls_, 0);
}

// Start-up must turn a failing registry read into an ordinary error result, with the same code as
// an unknown install folder.
TEST_F(StartupSchemaTest, UnreachableRegistryStoreIsReportedNotThrown) {
  fs::path store = root_.Path() / "config" / "registry";
  // The real store has to go first, because a link cannot be created over an existing path.
  fs::remove_all(store);
  fs::create_symlink(store, store);  // a link loop: every read of the store fails
  // Declared outside the macro so that the result can still be checked after the call.
  SchemaUpgradeResult r;
  ASSERT_NO_THROW(r = RunStartupSchemaSequence(ServerTime()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, SQLITE_CANTOPEN);
  EXPECT_EQ(serverCalls_, 0);
}

// Checks that the agent's connections follow the registered install path, carry the agent's busy
// timeout and respect the open mode.
TEST_F(StartupSchemaTest, AgentConnectionsOpenInTheInstallFolder) {
  fs::create_directories(drive_ / "Program Files" / "Vaultory");
  ASSERT_EQ(vo::WriteInstallPath(kInstallWin), 1);
  fs::path host = InstallHost();
  CreateInstallationDatabases(host, SchemaLevel::Final);
  ASSERT_TRUE(LocalDbHostPath(LocalDb::Log));
  EXPECT_EQ(LocalDbHostPath(LocalDb::Log)->filename(), "BackupLog.db3");
  Database log = OpenAgentDb(LocalDb::Log);
  // SQLite keeps the busy timeout per connection, so it is read back through the one just opened.
  EXPECT_EQ(log.QueryScalar("PRAGMA busy_timeout"), std::to_string(kAgentBusyTimeoutMs));
  EXPECT_TRUE(log.TableExists("BACKUP_LOG"));
  // A missing database is refused when it must exist, and not created.
  fs::remove(host / "BackupTrans.db3");
  // ReadWrite asks for an existing file, unlike the default mode used for the log above, so the
  // open must fail.
  EXPECT_THROW(OpenAgentDb(LocalDb::Trans, SQLite::OpenMode::ReadWrite), SQLite::Exception);
  EXPECT_FALSE(fs::exists(host / "BackupTrans.db3"));
}

// The cutoff drops the time of day and counts calendar days, so the two dates are chosen to cross
// a year end and the end of February.
TEST_F(StartupSchemaTest, TransactionLogCutoffIsMidnightFifteenDaysBack) {
  // Fifteen days before 5 January 2026 is 21 December 2025; the 09:30 start does not matter, as
  // the result ends in 0000.
  plat::FakeClock clock(plat::LocalTime{2026, 1, 5, 9, 30, 15, 250, 1});
  EXPECT_EQ(TransactionLogCutoff(clock), "202512210000");
  // Exactly midnight on 1 March: 2026 has no 29 February, so fifteen days back is 14 February.
  clock.SetLocal(plat::LocalTime{2026, 3, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(TransactionLogCutoff(clock), "202602140000");
}

}  // namespace
