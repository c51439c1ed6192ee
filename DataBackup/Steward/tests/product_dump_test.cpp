// Tallyx dumps against a private MariaDB server with the real dump tool, and the write-ahead-log
// checkpoint of Ledgera databases.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "DataBackup/Steward/engine/ProductDump.h"
#include "common/FileLog.h"
#include "libs/Dbshim/Dbshim.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/winpath.h"
#include "testing/mariadb/MariaDb.h"
#include "testing/sandbox/Run.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/stubs/StubRecords.h"

namespace fs = std::filesystem;
using namespace steward;
using testing_support::RecordingStub;
using testing_support::RunCaptured;

namespace {

// 17 digits, down to the millisecond. The dump's archive and SQL file both start with it.
const std::string kServerTime = "20260105093000123";
const std::string kDumpPassword = "dump-pw!";

// A file that cannot be read gives an empty text, so the checks on its content decide the test.
std::string ReadText(const fs::path& p) { return plat::ReadFileBytes(p).value_or(""); }

// Runs the dump code against a sandbox in which drive C is a folder, so the Windows paths in the
// context lead to files the test can inspect. The context points to the counter and the cancel
// flag of the same object; they are declared before it and therefore outlive it.
class ProductDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::winpath::SetDrive('C', root_.Folder("c"));
    install_ = root_.Folder("c/Vaultory");
    backup_ = root_.Folder("c/Vaultory/backup");
    U_LOG::Instance().Write("start", install_);
    std::string err;
    lib_ = sz::Library::LoadConfigured(&err);
    // Fatal in SetUp, so the test body is skipped when the archive library cannot be loaded.
    ASSERT_TRUE(lib_) << err;
    plat::SetSetting(kTallyxDumpPasswordSetting, kDumpPassword);
    ctx_.serverTime = [] { return kServerTime; };
    ctx_.tallyxDbPath = "C:\\Tallyx\\DB";
    ctx_.archive.installPath = "C:\\Vaultory\\";
    ctx_.archive.library = lib_;
    ctx_.archive.lockedCopyCounter = &counter_;
    ctx_.archive.cancel = &cancel_;
  }
  // The log is one instance for the whole process, while its folder belongs to this test's
  // sandbox. This runs before the fixture's fields are destroyed, so the folder still exists.
  void TearDown() override { U_LOG::Instance().Write("", {}); }

  // The log is stored in the ANSI code page and converted here, so that searches with UTF-8
  // literals match. If the conversion fails, the raw bytes are returned.
  std::string Log() {
    auto bytes = ReadText(install_ / "Backup.log");
    return plat::AnsiToUtf8(bytes).value_or(bytes);
  }
  // Links the system's mysqldump under the Windows name the agent looks for. The variant is the
  // folder level between the database path and bin.
  void InstallTool(const char* variant = "Def") {
    fs::path bin = root_.Folder(std::string("c/Tallyx/DB/") + variant + "/bin");
    fs::create_symlink("/usr/bin/mysqldump", bin / "mysqldump.exe");
  }
  struct Outcome {
    int result;
    std::string archivePath, type;
  };
  // The archive path goes both ways: it enters with a name made of numbers and server time, and a
  // successful dump replaces it with one built from server time and database name.
  Outcome Dump(const std::string& dir) {
    Outcome o{0, "C:\\Vaultory\\backup\\3_7_" + kServerTime + "_000001.7z", ""};
    o.result = DumpProductDatabase(o.archivePath, o.type, dir, 4, ctx_);
    return o;
  }
  // Nothing of a dump is left in the backup folder but archives.
  std::vector<std::string> LeftOvers() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(backup_))
      if (e.path().extension() != ".7z") names.push_back(e.path().filename().string());
    return names;
  }

  // Declared first and so destroyed last, after the fields that use the folders in it.
  testing_support::ScopedMachineRoot root_;
  fs::path install_, backup_;
  std::shared_ptr<sz::Library> lib_;
  std::atomic<int32_t> counter_{0};
  std::atomic<int32_t> cancel_{0};
  DumpContext ctx_;
};

TEST_F(ProductDumpTest, DumpsKoreanDataThatRestoresEqualAndFailsWhatTheToolCannotDump) {
  testing_support::MariaDbOptions mo;
  // The quote, the dollar sign and the exclamation mark must reach the server unchanged, or the
  // login of the good dump fails.
  mo.rootPassword = "hoqza!@7$\"q";
  testing_support::MariaDb server(mo);
  // The second memo stores one single quote and one backslash after both C++ and SQL have undone
  // their escapes. These and the Korean text show whether quoting and character set survive the
  // dump. The last database has no table and serves a failure case below.
  server.Sql(
      "CREATE DATABASE acme CHARACTER SET utf8mb4;"
      "CREATE TABLE acme.slip (id INT PRIMARY KEY, memo VARCHAR(80), amount DECIMAL(12,2)) CHARSET utf8mb4;"
      "INSERT INTO acme.slip VALUES (1, '매출 전표 — 거래처 ㈜한빛', 1200.50), (2, 'quote '' and \\\\ back', -3);"
      "CREATE DATABASE hollow;");
  InstallTool();
  plat::SetSetting(kTallyxDbPasswordSetting, mo.rootPassword);
  plat::SetSetting(kTallyxDbSocketSetting, server.Socket().string());

  // A good dump: the dump archive, named by server time and database, restores equal.
  Outcome ok = Dump("C:\\data\\DB\\acme\\");
  ASSERT_EQ(ok.result, 1) << Log();
  // The database name is the last folder of the path, with or without a closing backslash; the
  // name passed in is gone.
  EXPECT_EQ(ok.archivePath, "C:\\Vaultory\\backup\\" + kServerTime + "_A_VR_acme.7z");
  EXPECT_EQ(ok.type, "A");
  EXPECT_TRUE(LeftOvers().empty()) << "dump file or option file left behind";
  fs::path archive = backup_ / (kServerTime + "_A_VR_acme.7z");
  fs::path out = root_.Folder("out");
  // Tried first to show that the archive is really encrypted. Both calls extract to the same
  // folder, and -y lets the second overwrite what the first may have left there.
  auto wrong = RunCaptured("7z", {"x", "-y", "-pnot-it", "-o" + out.string(), archive.string()});
  EXPECT_NE(wrong.exitCode, 0);
  auto x = RunCaptured("7z", {"x", "-y", "-p" + kDumpPassword, "-o" + out.string(), archive.string()});
  ASSERT_EQ(x.exitCode, 0) << x.out;
  fs::path sql = out / (kServerTime + "_A_VR_acme.sql");
  ASSERT_TRUE(fs::exists(sql));
  // The real tool writes its own name here, so the header is changed after the dump. It remains an
  // SQL comment, which is why the file still loads.
  EXPECT_EQ(ReadText(sql).substr(0, 11), "-- TallyxDB");
  server.Sql("CREATE DATABASE restored CHARACTER SET utf8mb4");
  server.Load(sql, "restored");
  const std::string query = "SELECT id, memo, amount FROM slip ORDER BY id";
  EXPECT_EQ(server.Sql(query, "restored"), server.Sql(query, "acme"));
  // Equal results alone would also come from two damaged or empty tables, so one known word is
  // looked for.
  EXPECT_NE(server.Sql(query, "restored").find("㈜한빛"), std::string::npos);
  EXPECT_EQ(Log().find(mo.rootPassword), std::string::npos) << "password in the log";

  // What the tool cannot dump fails the detail; nothing is packed and nothing is left behind.
  struct Case {
    const char* name;
    std::string dir;
    std::string password;
    std::string logLine;
  } cases[] = {
      {"wrong password", "C:\\data\\DB\\acme\\", "wrong", "mysqldump fail Ret:2"},
      {"missing database", "C:\\data\\DB\\nosuchdb\\", mo.rootPassword, "mysqldump fail Ret:2"},
      {"database without tables", "C:\\data\\DB\\hollow\\", mo.rootPassword, "mysqldump: empty dump: hollow"},
      {"name read as an option", "C:\\data\\DB\\--all-databases\\", mo.rootPassword, "database name refused"},
  };
  // The cases fail at different stages. The tool itself refuses the first two with exit code 2.
  // The database without tables is recognised by its empty dump. The last name is turned down
  // beforehand, since mysqldump would read it as the switch to dump every database.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plat::SetSetting(kTallyxDbPasswordSetting, c.password);
    // Also removes the archive of the good dump, so that an empty folder afterwards proves the
    // failed dump left nothing. The log lies one folder up and is kept.
    fs::remove_all(backup_);
    fs::create_directories(backup_);
    Outcome o = Dump(c.dir);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.type, "A");
    EXPECT_TRUE(fs::is_empty(backup_));
    EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
  }
  // The tool's own error text reaches the log too, not just its exit code; here it comes from the
  // wrong-password case.
  EXPECT_NE(Log().find("Access denied"), std::string::npos);
}

TEST_F(ProductDumpTest, PasswordOnlyInAPrivateOptionFileAndAHangingToolIsEnded) {
  plat::SetSetting(kTallyxDbPasswordSetting, "s3cret\"pw");
  plat::SetSetting(kTallyxDumpTimeoutSetting, "1");
  // The 64-bit variant folder, as on a 32-bit agent of a 64-bit system.
  ctx_.archive.wow64 = 1;
  // A recording stub stands in for the tool. With wow64 set to 1 the agent has to find it under
  // Def64 instead of Def.
  RecordingStub tool(install_.parent_path() / "Tallyx" / "DB" / "Def64" / "bin" / "mysqldump.exe");
  tool.Set("keep_files", "1");
  tool.Set("sleep_ms", "30000");
  auto start = std::chrono::steady_clock::now();
  Outcome o = Dump("C:\\data\\DB\\acme");
  // The stub would sleep for 30 s and the time-out is 1 s. Ten seconds leave room for a slow
  // machine and still show that the tool was ended, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(o.result, 0);
  EXPECT_NE(Log().find("mysqldump time-out (1 s): acme"), std::string::npos);
  ASSERT_EQ(tool.Runs().size(), 1u);
  const auto args = tool.Runs()[0];
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0].rfind("--defaults-extra-file=", 0), 0u);
  EXPECT_EQ(args[1], "--result-file=" + (backup_ / (kServerTime + "_A_VR_acme.sql")).string());
  EXPECT_EQ(args[3], "acme");
  // Arguments can be seen in the system's process list, so the password may appear in none of
  // them.
  for (const auto& a : args) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  // Takes the path after the first equals sign, for the check below that the file is gone.
  std::string optionFile = args[0].substr(args[0].find('=') + 1);
  bool sawMode = false, sawPassword = false;
  // The option file no longer exists at this point, so its mode and content come from what the
  // stub noted during the run. Mode 600 leaves it to its owner, and the quote within the password
  // must be escaped with a backslash, as the value itself stands in quotes.
  for (const auto& [k, v] : tool.Notes()) {
    if (k == "mode" && v == "600") sawMode = true;
    if (k == "content" && v.find("password=\"s3cret\\\"pw\"") != std::string::npos) sawPassword = true;
  }
  EXPECT_TRUE(sawMode) << "option file not private";
  EXPECT_TRUE(sawPassword);
  EXPECT_FALSE(fs::exists(optionFile)) << "option file left behind";
  EXPECT_TRUE(LeftOvers().empty());

  // Without the tool: its log line and no dump.
  fs::remove(tool.Path());
  EXPECT_EQ(Dump("C:\\data\\DB\\acme").result, 0);
  EXPECT_NE(Log().find("#mysqldump.exe File not Found!!!"), std::string::npos);
}

TEST(CheckpointWal, FoldsTheLogIntoTheFileOnlyWhenACompanionLogExists) {
  testing_support::ScopedMachineRoot root;
  plat::winpath::SetDrive('C', root.Folder("c"));
  fs::path folder = root.Folder("c/Ledgera/co.dbs.d");
  fs::path file = folder / "Book.DBS";
  SQLite::Database writer;
  ASSERT_EQ(writer.Open(file.string()), 0);
  // Without automatic checkpoints, and with the writer left open, the rows stay in the write-ahead
  // log. SQLite would otherwise fold them into the database when the last connection closes.
  writer.ExecuteSQL("pragma journal_mode=wal; pragma wal_autocheckpoint=0;");
  writer.Exec("create table t(v text)");
  writer.Exec("insert into t values ('분개장')");
  fs::path wal = folder / "Book.DBS-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  // The starting point: the row is not yet in the main file, so finding it there later proves a
  // checkpoint.
  EXPECT_EQ(ReadText(file).find("분개장"), std::string::npos);
  // Every ".dbs" of the lower-cased path becomes ".dbs-wal": no such companion, no checkpoint.
  EXPECT_EQ(CheckpointWal("C:\\Ledgera\\co.dbs.d\\Book.DBS"), 1);
  EXPECT_EQ(ReadText(file).find("분개장"), std::string::npos);
  // The folder name contains ".dbs" as well, so the companion looked for is
  // co.dbs-wal.d\book.dbs-wal and not the real log beside the database. The copy just has to
  // exist; the rows come from the real log.
  fs::create_directories(root.Folder("c/Ledgera/co.dbs-wal.d"));
  fs::copy_file(wal, root.Folder("c/Ledgera/co.dbs-wal.d") / "book.dbs-wal");
  EXPECT_EQ(CheckpointWal("C:\\Ledgera\\co.dbs.d\\Book.DBS"), 1);
  EXPECT_NE(ReadText(file).find("분개장"), std::string::npos);
  // A missing file answers 1 like the two calls above, so the return value does not tell whether a
  // checkpoint ran. That is why the test reads the file's bytes.
  EXPECT_EQ(CheckpointWal("C:\\Ledgera\\missing.dbs"), 1);
}

}  // namespace

#include "DataBackup/Steward/tests/RunFixture.h"

namespace {

// A Tallyx detail in the archive builder: the dump archive goes on with one file; a dump the tool
// refuses fails the detail (step 3 with -1, file count -1).
TEST(TallyxDetail, DumpArchiveOrAFailedDetail) {
  steward_test::RunFixture f;
  testing_support::MariaDb server;
  server.Sql("CREATE DATABASE 회계 CHARACTER SET utf8mb4; CREATE TABLE `회계`.t (v VARCHAR(20)) CHARSET utf8mb4;"
             "INSERT INTO `회계`.t VALUES ('대변');");
  fs::path bin = f.root.Folder("c/Tallyx/Def/bin");
  fs::create_symlink("/usr/bin/mysqldump", bin / "mysqldump.exe");
  // The database path comes from the registry here, not from a context the test fills in, and the
  // tool is linked below that same folder.
  plat::RegKey::Create(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\Tallyx")->SetString("DBPath", "C:\\Tallyx");
  plat::SetSetting(kTallyxDbPasswordSetting, server.RootPassword());
  plat::SetSetting(kTallyxDbSocketSetting, server.Socket().string());
  int32_t job = f.AddJob(4, "");
  int32_t good = f.AddDetail(job, "C:\\TallyxData\\회계");
  int32_t missing = f.AddDetail(job, "C:\\TallyxData\\없는회사");
  auto items = f.OpenRun({good, missing}, 0, "20260105090000000");

  BackupQueueItem item = items[0];
  EXPECT_EQ(ZipDir(*f.engine, item, f.hooks), 1);
  EXPECT_EQ(item.FileCount, 1);
  EXPECT_EQ(item.Spare, "A");
  // The engine stamps the archive with its own server time, so the 17 digits are read from the
  // result and used to build the expected names.
  std::string t = item.ZipPath.substr(item.ZipPath.rfind('\\') + 1, 17);
  EXPECT_EQ(item.ZipPath, "C:\\Vaultory\\backup\\" + t + "_A_VR_회계.7z");
  fs::path archive = f.install / "backup" / (t + "_A_VR_회계.7z");
  ASSERT_TRUE(fs::exists(archive));
  EXPECT_EQ(item.ZipSize, static_cast<int64_t>(fs::file_size(archive)));
  auto list = RunCaptured("7z", {"l", "-ptrakvynomj!", archive.string()});
  EXPECT_NE(list.out.find(t + "_A_VR_회계.sql"), std::string::npos) << list.out;
  auto service = f.Db(steward::LocalDb::Service);
  // Joins both columns into one text: file count 1 and type A give "1A".
  EXPECT_EQ(service.QueryScalar("select FileCount || Type from BACKUP_START_LOG_DETAIL where Seq=?", {int64_t{item.Seq}}),
            "1A");

  BackupQueueItem bad = items[1];
  // ZipDir returns 1 for the failed detail as well; the failure shows in the file count of -1.
  EXPECT_EQ(ZipDir(*f.engine, bad, f.hooks), 1);
  EXPECT_EQ(bad.FileCount, -1);
  EXPECT_NE(f.Log().find("mysqldump fail Ret:2"), std::string::npos);
  auto trans = f.Db(steward::LocalDb::Trans);
  // The inner query sorts first because group_concat promises no order of its own. The good detail
  // gives 0 and the refused one -1.
  EXPECT_EQ(trans.QueryScalar("select group_concat(Result) from (select Result from BACKUP_TRANSACTION_LOG where "
                              "nType=3 order by rowid)"),
            "0,-1");
  // Both details are queued for upload, the failed one included.
  EXPECT_EQ(f.engine->UploadQueSize(), 2u);
}

}  // namespace
