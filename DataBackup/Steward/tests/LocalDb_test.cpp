// Schema, creation scripts and upgrade of the local databases, on files in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "DataBackup/Steward/LocalDb.h"
#include "DataBackup/Steward/tests/DbDump.h"

namespace fs = std::filesystem;
using SQLite::Database;
using namespace steward;

namespace {

// Seventeen digits, the length of the stamps the upgrade is expected to handle. The job step
// appends a three-digit counter to it, so the first job stamped gets 20260105093000123001, which
// is as long as the twenty-digit LastDt values in the test rows.
const std::string kServerTime = "20260105093000123";

// Gives each test a folder of its own and counts how often the upgrade asks for the server time. A
// test builds a file with NewDb, changes it through a connection of its own, closes that, runs
// Upgrade on the path and opens the file again to look at the result.
class LocalDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "localdb-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so the name is taken
    // over into dir_ only after the call. A failed assertion here stops the test before its body
    // runs.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(dir_, ec);
  }
  // The connection ends with this function and the caller gets just the path. Creating a second
  // file at SchemaLevel::Final this way gives the reference layout that upgraded databases are
  // compared with.
  fs::path NewDb(const std::string& name, SchemaLevel level) {
    fs::path p = dir_ / name;
    Database db = OpenDbAt(p);
    CreateServiceDb(db, level);
    return p;
  }
  // A server-time source that counts its calls.
  ServerTimeFn Clock() {
    // The lambda holds this, so it must not be kept beyond the test. The count matters as much as
    // the value: it shows whether the job step ran, and that one answer serves all the jobs it
    // stamps.
    return [this] {
      ++serverCalls_;
      return kServerTime;
    };
  }
  SchemaUpgradeResult Upgrade(const fs::path& p) { return UpgradeDbSchemaAt(p, Clock()); }

  fs::path dir_;
  int serverCalls_ = 0;
};

// Fills the service database with rows for the upgrade to carry over. It needs the Installation
// level: BACKUP_FILE_HISTORY is not in the service database at the final level, and BACKUP_LOG is
// absent at InstallationWithoutBackupLog.
void FillRuns(Database& db) {
  db.Exec("insert into BACKUP_CONFIG (Key,Value) values ('ID','kim'), ('PRO_TYPE','')");
  // Covers the Del values 0, 1 and 2. The job step restamps the rows with 1 and 2 and leaves 0
  // alone; job 4 has no LastDt at all, so a null must be stamped like an old value.
  db.Exec("insert into BACKUP_JOB (Seq,JobName,Type,Src_Ext,Src_No_Ext,UseYN,Del,LastDt) values "
          "(1,'회계 자료',0,'*.*','',1,0,'20111201000000000001'),"
          "(2,'parked',1,'*.db','*.tmp',1,1,'20111202000000000001'),"
          "(3,'deleted',2,'','',0,2,'20111203000000000001'),"
          "(4,'deleted too',3,'','',0,2,NULL)");
  db.Exec("insert into BACKUP_JOB_DETAIL (JobSeq,Seq,Dir,CompCode,CompName,SchTime,SchType,Master,ForeverYN,Memo,LastDt) "
          "values (1,1,'C:\\Data\\','001','(주)한빛','0930',2,1,0,'it''s','20111201000000000001')");
  db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (1,'20111201093000',0,1),(2,'20111202093000',1,-2)");
  // The ZipSize of 5000000000 is above 4294967295, the largest unsigned 32-bit number, so a step
  // that narrowed the column's values would change it. The second row has nulls in two text
  // columns.
  db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,FileCount,"
          "Dir_PK,ZipFileName,Type) values (1,1,1,1,1,0,5000000000,12,'20111201093000','1_1_x.7z','A'),"
          "(2,2,1,1,-2,0,0,0,NULL,NULL,'P')");
  db.Exec("insert into TABLE_SYNC (Name,Version) values ('SyncTime','20111201093000')");
  db.Exec("insert into BACKUP_LOG (Time,Type,Log) values ('20111201093000123',2,'백업 시작')");
  db.Exec("insert into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values (1,1,'Restore:오류','20111201093000')");
  db.Exec("insert into BACKUP_FILE_HISTORY (BackUpSeq,JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,FILE_SIZE) values "
          "(1,1,1,'C:\\Data\\a.txt',1322700000,'20111201093000',1,10)");
}

// Lists the versions in the order of VersionedTables, so the expected vector in a test depends on
// that order too. A table without a version row shows as "none" instead of being skipped.
std::vector<std::string> Versions(Database& db) {
  std::vector<std::string> out;
  for (const auto& v : VersionedTables()) out.push_back(std::string(v.table) + "=" + GetTableVersion(db, v.table).value_or("none"));
  return out;
}

// Takes a filled database through all the steps in one call, compares the layout with a fresh one,
// then upgrades again and expects schema, rows and the server-time count to stay as they were. The
// second half guards against a step that would repeat at each start.
TEST_F(LocalDbTest, InstallationLevelReachesFinalSchemaInOneStartAndSecondStartChangesNothing) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Installation);
  {
    // The inner scope closes this connection before Upgrade opens the same file by its path.
    Database db = OpenDbAt(p);
    FillRuns(db);
  }
  SchemaUpgradeResult r = Upgrade(p);
  ASSERT_TRUE(r.ok) << r.error;
  // Three jobs are stamped below, yet the time is fetched once; the counter behind it is what
  // keeps the stamps apart.
  EXPECT_EQ(serverCalls_, 1);

  Database db = OpenDbAt(p);
  EXPECT_EQ(Versions(db), (std::vector<std::string>{"BACKUP_START_LOG=20120210", "BACKUP_START_LOG_DETAIL=20120510",
                                                     "BACKUP_LOG=20120329", "TABLE_SYNC=20120910", "BACKUP_JOB=20130515",
                                                     "BACKUP_FILE_HISTORY=20120109"}));
  // Runs from before the column existed get a fixed stamp, the step's version date filled up with
  // zeros to seventeen digits: 20120210 becomes 20120210000000000. The detail rows get the same
  // stamp although their table ends at version 20120510, because LastDt comes with the step to
  // 20120210.
  EXPECT_EQ(db.QueryScalar("select group_concat(LastDt) from BACKUP_START_LOG"), "20120210000000000,20120210000000000");
  EXPECT_EQ(db.QueryScalar("select group_concat(LastDt) from BACKUP_START_LOG_DETAIL"), "20120210000000000,20120210000000000");
  EXPECT_EQ(db.QueryScalar("select count(*) from BACKUP_START_LOG_DETAIL where ServerType is null"), "2");
  EXPECT_EQ(db.QueryScalar("select ZipSize from BACKUP_START_LOG_DETAIL where Seq=1"), "5000000000");
  // The installed TABLE_SYNC has no ID column. The step adds it and fills it from the 'ID' row of
  // BACKUP_CONFIG, which FillRuns set to kim; without that the stamp could not be read back for
  // the user in the next check.
  EXPECT_EQ(db.QueryScalar("select ID from TABLE_SYNC where Name='SyncTime'"), "kim");
  EXPECT_EQ(ReadSyncStamp(db, "kim"), "20111201093000");
  EXPECT_EQ(db.QueryScalar("select Log||'/'||ifnull(Error,'null') from BACKUP_LOG"), "백업 시작/null");
  // Parked and deleted jobs get the server time and a counter, in the order the query returns them.
  EXPECT_EQ(db.QueryScalar("select group_concat(Seq||'='||ifnull(LastDt,'null'), ' ') from BACKUP_JOB"),
            "1=20111201000000000001 2=" + kServerTime + "001 3=" + kServerTime + "002 4=" + kServerTime + "003");
  for (const char* index : {"BACKUP_START_LOG_Index1", "BACKUP_START_LOG_Index2", "BACKUP_START_LOG_DETAIL_Index1",
                            "BACKUP_START_LOG_DETAIL_Index2", "BACKUP_START_LOG_DETAIL_Index3",
                            "BACKUP_START_LOG_DETAIL_Index4", "BACKUP_START_LOG_DETAIL_Index5",
                            "BACKUP_START_LOG_DETAIL_Index6", "BACKUP_START_LOG_Index3"}) {
    EXPECT_EQ(db.QueryScalar("select count(*) from sqlite_master where type='index' and name=?", {std::string(index)}), "1")
        << index;
  }

  // The upgraded layout is the one a fresh installation at the final versions brings (the old
  // file-history table stays in the service database until the move after login).
  fs::path fresh = NewDb("fresh.db3", SchemaLevel::Final);
  Database freshDb = OpenDbAt(fresh);
  EXPECT_EQ(dbdump::NormalSchema(db, {"BACKUP_FILE_HISTORY"}), dbdump::NormalSchema(freshDb));

  // The raw dump holds the SQL text of each object, so it also shows a table or index that was
  // dropped and created again with another text, which the normalised form could hide.
  auto schema = dbdump::RawSchema(db);
  auto rows = dbdump::AllRows(db);
  db.Close();
  SchemaUpgradeResult again = Upgrade(p);
  ASSERT_TRUE(again.ok) << again.error;
  // An empty change list means no step did anything; the schema and row comparisons that follow
  // check the same from the file itself.
  EXPECT_TRUE(again.changes.empty());
  EXPECT_EQ(serverCalls_, 1);  // the job step does not run again
  Database after = OpenDbAt(p);
  EXPECT_EQ(dbdump::RawSchema(after), schema);
  EXPECT_EQ(dbdump::AllRows(after), rows);
}

TEST_F(LocalDbTest, FinalLevelPassesThroughUnchanged) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Final);
  Database db = OpenDbAt(p);
  auto schema = dbdump::RawSchema(db);
  db.Close();
  SchemaUpgradeResult r = Upgrade(p);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.changes.empty());
  // The server time is fetched for the job step alone, so a database that is already current
  // starts without asking for it.
  EXPECT_EQ(serverCalls_, 0);
  db = OpenDbAt(p);
  EXPECT_EQ(dbdump::RawSchema(db), schema);
}

// Here both the table and its version row are absent. The upgrade has to create BACKUP_LOG with
// the Error column and record the final version, rather than try to alter a table that does not
// exist.
TEST_F(LocalDbTest, MissingBackupLogIsCreatedWithErrorColumn) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::InstallationWithoutBackupLog);
  {
    Database db = OpenDbAt(p);
    EXPECT_FALSE(db.TableExists("BACKUP_LOG"));
    EXPECT_FALSE(GetTableVersion(db, "BACKUP_LOG"));
  }
  ASSERT_TRUE(Upgrade(p).ok);
  Database db = OpenDbAt(p);
  EXPECT_TRUE(db.ColumnExists("BACKUP_LOG", "Error"));
  EXPECT_EQ(GetTableVersion(db, "BACKUP_LOG"), version::kBackupLog);
}

// One older state of one table, with its rows; the rest of the database is at the final versions.
struct OlderState {
  // Becomes the suffix of the test's name, so it must be unique within the list and made of
  // letters, digits or underscores.
  const char* name;
  const char* table;
  const char* version;  // nullptr: the version row is missing
  // Makes a detail table whose version is already final but which has no ServerType, so the
  // upgrade must look at the column itself and not just at the version.
  bool dropServerType;
  // SQL run as it stands after the table is in its older state. It must leave at least one row,
  // and may name only columns which that state has.
  std::vector<std::string> fill;
  const char* expectVersion;
  // Written as the tail of a dumped row, with '|' after each value: two added columns holding null
  // and x would be "\\N|x|". A step that adds no column expects an empty string per row.
  std::vector<std::string> expectNewColumns;  // values of the added columns, per row ("\\N" for NULL)
  bool restampsLastColumn = false;            // the step sets the last column (LastDt) of some rows
};

// Cuts the last value of a dumped row and keeps the '|' before it. The search starts at size - 2
// to step over the closing '|': for "1|a|L1|", of length 7, it runs back from position 5, finds
// position 3 and returns "1|a|". It relies on the last value holding no '|' itself.
std::string DropLastField(const std::string& row) {
  size_t end = row.rfind('|', row.size() - 2);
  return row.substr(0, end + 1);
}

// GoogleTest finds this function by the argument's type and prints the case's name in its
// messages; without it a failing case would be shown as raw bytes.
void PrintTo(const OlderState& s, std::ostream* os) { *os << s.name; }

class OlderStateTest : public LocalDbTest, public ::testing::WithParamInterface<OlderState> {};

// Starts from a final database and sets one table back, so that a failure points to that table's
// steps. The rows are dumped before and after the upgrade, compared one by one, and the table's
// layout is then checked against a fresh database.
TEST_P(OlderStateTest, UpgradesKeepingEveryRow) {
  const OlderState& s = GetParam();
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Final);
  std::vector<std::string> before;
  {
    Database db = OpenDbAt(p);
    // SQLite drops a table's indexes along with it, so the older DDL starts from nothing and no
    // index of the final layout is left over to hide a missing one.
    db.Exec("DROP TABLE IF EXISTS " + std::string(s.table));
    if (s.version) {
      for (const auto& st : ServiceTableDdl(s.table, s.version)) db.Exec(st);
      SetTableVersion(db, s.table, s.version);
    } else {
      // Without a version row there is no version to pick the DDL by. BACKUP_LOG is rebuilt in its
      // installed form; for another table this branch would leave it dropped, and the fill
      // statements would fail.
      db.Exec("delete from TABLE_VESION where Name=?", {std::string(s.table)});
      if (std::string(s.table) == "BACKUP_LOG") {
        for (const auto& st : ServiceTableDdl(s.table, version::kBackupLogInstalled)) db.Exec(st);
      }
    }
    if (s.dropServerType) db.Exec("ALTER TABLE BACKUP_START_LOG_DETAIL DROP COLUMN ServerType");
    // The TABLE_SYNC case expects this value in the ID column added to its rows. The other cases
    // do not depend on it.
    db.Exec("insert into BACKUP_CONFIG (Key,Value) values ('ID','lee')");
    for (const auto& f : s.fill) db.Exec(f);
    before = dbdump::Rows(db, s.table);
    ASSERT_FALSE(before.empty());
  }
  SchemaUpgradeResult r = Upgrade(p);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(r.changes.empty());

  Database db = OpenDbAt(p);
  EXPECT_EQ(GetTableVersion(db, s.table).value_or("none"), s.expectVersion);
  std::vector<std::string> after = dbdump::Rows(db, s.table);
  ASSERT_EQ(after.size(), before.size());
  // When the step restamps LastDt, the prefix comparison below would fail on it, so the last value
  // is removed on both sides. The new stamps are checked by
  // BackupJobStepStampsParkedJobsWithServerTimeAndCounter.
  if (s.restampsLastColumn) {
    for (auto& row : before) row = DropLastField(row);
    for (auto& row : after) row = DropLastField(row);
  }
  for (size_t i = 0; i < before.size(); ++i) {
    // Old columns keep their values; added columns follow.
    ASSERT_EQ(after[i].rfind(before[i], 0), 0u) << after[i] << " vs " << before[i];
    // What follows the old prefix is the values of the added columns. For the TABLE_SYNC rows the
    // whole old row is found again and "lee|" is left over. This works because the dump ends each
    // value with '|' and added columns come last.
    EXPECT_EQ(after[i].substr(before[i].size()), s.expectNewColumns.at(i));
  }
  fs::path fresh = NewDb("fresh.db3", SchemaLevel::Final);
  Database freshDb = OpenDbAt(fresh);
  EXPECT_EQ(dbdump::NormalSchema(db)[s.table], dbdump::NormalSchema(freshDb)[s.table]);
  db.Close();
  EXPECT_TRUE(Upgrade(p).changes.empty());
}

// The expected tails show which steps a state passes through. DetailInstalled takes two: the first
// adds Memo (null) and LastDt (20120210000000000), the second ServerType (null). DetailMid already
// has the first two and keeps its own LastDt, so a single null follows. BackupJobInstalled gains
// no column, hence three empty strings and the restamp flag.
INSTANTIATE_TEST_SUITE_P(
    Tables, OlderStateTest,
    ::testing::Values(
        OlderState{"StartLogInstalled", "BACKUP_START_LOG", "20120109", false,
                   {"insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (1,'20111201',0,1),(2,NULL,1,-1)"},
                   "20120210", {"20120210000000000|", "20120210000000000|"}},
        OlderState{"DetailInstalled", "BACKUP_START_LOG_DETAIL", "20120109", false,
                   {"insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ZipSize,Dir_PK,"
                    "ZipFileName,Type) values (1,1,2,3,1,123,'d','z.7z','A'),(2,1,2,4,-1,NULL,NULL,NULL,'')"},
                   "20120510", {"\\N|20120210000000000|\\N|", "\\N|20120210000000000|\\N|"}},
        OlderState{"DetailMid", "BACKUP_START_LOG_DETAIL", "20120210", false,
                   {"insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,Memo,LastDt) values "
                    "(1,1,2,3,1,'메모','20120301000000000')"},
                   "20120510", {"\\N|"}},
        OlderState{"DetailFinalWithoutServerType", "BACKUP_START_LOG_DETAIL", "20120510", true,
                   {"insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,LastDt) values "
                    "(1,1,2,3,1,'20120601000000000')"},
                   "20120510", {"\\N|"}},
        OlderState{"BackupLogInstalled", "BACKUP_LOG", "20120327", false,
                   {"insert into BACKUP_LOG (Time,Type,Log) values ('20120301000000000',2,'로그'),('x',4,NULL)"},
                   "20120329", {"\\N|", "\\N|"}},
        OlderState{"BackupLogWithoutVersionRow", "BACKUP_LOG", nullptr, false,
                   {"insert into BACKUP_LOG (Time,Type,Log) values ('20120301000000000',2,'로그')"},
                   "20120329", {"\\N|"}},
        OlderState{"TableSyncInstalled", "TABLE_SYNC", "20120109", false,
                   {"insert into TABLE_SYNC (Name,Version) values ('SyncTime','20120501000000'),('Other','1')"},
                   "20120910", {"lee|", "lee|"}},
        OlderState{"BackupJobInstalled", "BACKUP_JOB", "20120109", false,
                   {"insert into BACKUP_JOB (Seq,JobName,Type,UseYN,Del,LastDt) values (1,'a',0,1,0,'L1'),"
                    "(2,'b',1,1,1,'L2'),(3,'c''s',2,0,2,'L3')"},
                   "20130515", {"", "", ""}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The counter follows the jobs stamped, not their Seq: 5, 7 and 9 get 001, 002 and 003, and the
// live job 6 uses up no number.
TEST_F(LocalDbTest, BackupJobStepStampsParkedJobsWithServerTimeAndCounter) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Final);
  {
    Database db = OpenDbAt(p);
    // Setting the version back is enough to bring the step on again, since the table has the same
    // columns at both versions.
    SetTableVersion(db, "BACKUP_JOB", "20120109");
    db.Exec("insert into BACKUP_JOB (Seq,JobName,Del,LastDt) values (5,'a',1,'x'),(6,'live',0,'keep'),(7,'b',2,'y'),(9,'c',2,'z')");
  }
  ASSERT_TRUE(Upgrade(p).ok);
  Database db = OpenDbAt(p);
  EXPECT_EQ(db.QueryScalar("select group_concat(Seq||'='||LastDt, ' ') from BACKUP_JOB"),
            "5=" + kServerTime + "001 6=keep 7=" + kServerTime + "002 9=" + kServerTime + "003");
}

// Three stamps of one name must shrink to one before name and ID can serve as a key. The newest is
// inserted first here, so keeping the last row instead of the highest Version would fail.
TEST_F(LocalDbTest, TableSyncKeepsOneRowPerNameAndId) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Installation);
  {
    Database db = OpenDbAt(p);
    db.Exec("insert into BACKUP_CONFIG (Key,Value) values ('ID','kim')");
    db.Exec("insert into TABLE_SYNC (Name,Version) values ('SyncTime','20250301000000'),('SyncTime','20250101000000'),"
            "('SyncTime','20250201000000'),('Other','7')");
  }
  SchemaUpgradeResult r = Upgrade(p);
  ASSERT_TRUE(r.ok) << r.error;
  Database db = OpenDbAt(p);
  EXPECT_EQ(db.QueryScalar("select group_concat(Name||'/'||Version||'/'||ID, ' ') from TABLE_SYNC"),
            "SyncTime/20250301000000/kim Other/7/kim");
  EXPECT_EQ(ReadSyncStamp(db, "kim"), "20250301000000");

  WriteSyncStamp(db, "20260101000000", "kim");
  // The apostrophe would end a string literal if the ID were pasted unescaped into the SQL. The
  // second write for the same ID then has to replace the first.
  WriteSyncStamp(db, "20260102000000", "o'brien");
  WriteSyncStamp(db, "20260103000000", "o'brien");
  // Four stamps have existed by now, the upgraded one and three written, but a write replaces the
  // row of its own ID: one row is left for kim and one for o'brien.
  EXPECT_EQ(db.QueryScalar("select count(*) from TABLE_SYNC where Name='SyncTime'"), "2");
  EXPECT_EQ(ReadSyncStamp(db, "kim"), "20260101000000");
  EXPECT_EQ(ReadSyncStamp(db, "o'brien"), "20260103000000");
  // An ID without a row gives an empty string, not another user's stamp.
  EXPECT_EQ(ReadSyncStamp(db, "nobody"), "");
}

// With no ID saved in BACKUP_CONFIG the new column stays null. The duplicates must still collapse
// to the newest, here the second row, so the choice does not depend on insertion order.
TEST_F(LocalDbTest, TableSyncWithoutSavedIdCollapsesDuplicatesAndKeepsIdEmpty) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Installation);
  {
    Database db = OpenDbAt(p);
    db.Exec("insert into TABLE_SYNC (Name,Version) values ('SyncTime','20250101000000'),('SyncTime','20250301000000')");
  }
  ASSERT_TRUE(Upgrade(p).ok);
  Database db = OpenDbAt(p);
  EXPECT_EQ(GetTableVersion(db, "TABLE_SYNC"), version::kTableSync);
  EXPECT_EQ(db.QueryScalar("select group_concat(Version||'/'||ifnull(ID,'null')) from TABLE_SYNC"), "20250301000000/null");
  // A null ID and another null ID are the same key.
  db.Exec("insert or replace into TABLE_SYNC (Name,Version,ID) values ('SyncTime','20250401000000',NULL)");
  // SQLite treats nulls in a unique index on plain columns as different from each other. The
  // replace can hit the existing row only because the key turns a null ID into a value that
  // compares equal.
  EXPECT_EQ(db.QueryScalar("select count(*) from TABLE_SYNC"), "1");
}

// Rows without a Version: the newest numbered stamp of a (Name, ID) stays, else one of the rows;
// the step after it runs in the same start.
TEST_F(LocalDbTest, TableSyncRowsWithoutVersionNeverStopTheLaterSteps) {
  // Pairs the inserted rows with what must remain. In the first case the one numbered stamp beats
  // two nulls; in the second one null row survives. In the third the two rows without a Name count
  // as one key and keep the higher Version, 2, while SyncTime and Other are left alone.
  struct Case {
    std::string rows;
    std::string kept;
  } cases[] = {
      {"('SyncTime',NULL),('SyncTime','20250101000000'),('SyncTime',NULL)", "SyncTime/20250101000000"},
      {"('SyncTime',NULL),('SyncTime',NULL)", "SyncTime/null"},
      {"('SyncTime',NULL),('Other','3'),(NULL,'1'),(NULL,'2')", "SyncTime/null Other/3 null/2"},
  };
  for (const auto& c : cases) {
    fs::path p = NewDb("BackupService.db3", SchemaLevel::Installation);
    {
      Database db = OpenDbAt(p);
      db.Exec("insert into TABLE_SYNC (Name,Version) values " + c.rows);
    }
    SchemaUpgradeResult r = Upgrade(p);
    ASSERT_TRUE(r.ok) << r.error << " " << c.rows;
    Database db = OpenDbAt(p);
    EXPECT_EQ(GetTableVersion(db, "TABLE_SYNC"), version::kTableSync);
    // The job step comes after the TABLE_SYNC step, so its final version proves that the nulls did
    // not stop the upgrade halfway.
    EXPECT_EQ(GetTableVersion(db, "BACKUP_JOB"), version::kBackupJob) << c.rows;
    // The subquery hands the rows over by rowid, so the joined text has the order of the surviving
    // rows and can be compared as one string.
    EXPECT_EQ(db.QueryScalar("select group_concat(ifnull(Name,'null')||'/'||ifnull(Version,'null'), ' ') from "
                             "(select * from TABLE_SYNC order by rowid)"),
              c.kept);
    db.Close();
    // The next case creates its database under the same name, so this one has to be closed and
    // gone first.
    fs::remove(p);
  }
}

// A database at its final versions is left as it is, whatever its TABLE_SYNC holds.
// A database at the final versions from before the run indexes gains them, and only once.
TEST_F(LocalDbTest, FinalLevelWithoutTheRunIndexesGainsThem) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Final);
  fs::path fresh = NewDb("fresh.db3", SchemaLevel::Final);
  {
    Database db = OpenDbAt(p);
    db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (1,'20111201093000',0,1)");
    // The version rows stay final while the indexes go, so the upgrade can notice the gap only by
    // looking for the indexes themselves.
    db.Exec("DROP INDEX BACKUP_START_LOG_Index2");
    db.Exec("DROP INDEX BACKUP_START_LOG_DETAIL_Index3");
    db.Exec("DROP INDEX BACKUP_START_LOG_DETAIL_Index4");
    db.Exec("DROP INDEX BACKUP_START_LOG_DETAIL_Index5");
    db.Exec("DROP INDEX BACKUP_START_LOG_DETAIL_Index6");
    db.Exec("DROP INDEX BACKUP_START_LOG_Index3");
  }
  SchemaUpgradeResult r = Upgrade(p);
  ASSERT_TRUE(r.ok) << r.error;
  // The whole list is compared in order, so a new index or another creation order in the upgrade
  // has to be entered here as well.
  EXPECT_EQ(r.changes,
            (std::vector<std::string>{"BACKUP_START_LOG_Index2 created", "BACKUP_START_LOG_DETAIL_Index3 created",
                                      "BACKUP_START_LOG_DETAIL_Index4 created",
                                      "BACKUP_START_LOG_DETAIL_Index5 created",
                                      "BACKUP_START_LOG_DETAIL_Index6 created", "BACKUP_START_LOG_Index3 created"}));
  Database db = OpenDbAt(p);
  Database freshDb = OpenDbAt(fresh);
  EXPECT_EQ(dbdump::NormalSchema(db), dbdump::NormalSchema(freshDb));
  db.Close();
  SchemaUpgradeResult again = Upgrade(p);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.changes.empty());
}

// Unlike the run indexes, the index of TABLE_SYNC belongs to a versioned step and is not restored
// once the version is final. The three rows for kim share one key, so creating a unique index over
// them would fail; the upgrade must leave both rows and schema alone.
TEST_F(LocalDbTest, CurrentDatabaseWithoutTheSyncIndexIsLeftAsItIs) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Final);
  {
    Database db = OpenDbAt(p);
    db.Exec("DROP INDEX TABLE_SYNC_Index1");
    db.Exec("insert into TABLE_SYNC (Name,Version,ID) values ('SyncTime','1','kim'),('SyncTime','2','kim'),"
            "('SyncTime',NULL,'kim')");
  }
  Database db = OpenDbAt(p);
  auto schema = dbdump::RawSchema(db);
  auto rows = dbdump::AllRows(db);
  db.Close();
  SchemaUpgradeResult r = Upgrade(p);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.changes.empty());
  db = OpenDbAt(p);
  EXPECT_EQ(dbdump::RawSchema(db), schema);
  EXPECT_EQ(dbdump::AllRows(db), rows);
}

// Steps commit one by one. The tables before TABLE_SYNC keep their new versions, TABLE_SYNC goes
// back to its installed state, and BACKUP_JOB after it is not touched, so a later start can resume
// at the table that failed.
TEST_F(LocalDbTest, FailingStepIsReportedAndLeavesCommittedStepsAndTheRestForNextStart) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Installation);
  {
    Database db = OpenDbAt(p);
    // TABLE_SYNC already has the column its version says it lacks: its step fails.
    db.Exec("ALTER TABLE TABLE_SYNC ADD ID TEXT");
  }
  SchemaUpgradeResult r = Upgrade(p);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, SQLITE_ERROR);
  EXPECT_NE(r.error.find("duplicate column name: ID"), std::string::npos) << r.error;
  // The message opens with the name and number of the SQLite code, followed by SQLite's own text,
  // so both can be read from the error string alone.
  EXPECT_EQ(r.error.rfind("SQLITE_ERROR[1]: ", 0), 0u) << r.error;
  Database db = OpenDbAt(p);
  EXPECT_EQ(GetTableVersion(db, "BACKUP_START_LOG"), version::kStartLog);
  EXPECT_EQ(GetTableVersion(db, "BACKUP_LOG"), version::kBackupLog);
  EXPECT_EQ(GetTableVersion(db, "TABLE_SYNC"), version::kInstalled);  // rolled back whole
  EXPECT_EQ(GetTableVersion(db, "BACKUP_JOB"), version::kInstalled);  // not reached
  // The server time is first needed in the job step, which was not reached.
  EXPECT_EQ(serverCalls_, 0);
  EXPECT_TRUE(sqlite3_get_autocommit(db.GetPtr()));
  // Once the cause is gone, the next start finishes the work.
  db.Exec("ALTER TABLE TABLE_SYNC DROP COLUMN ID");
  db.Close();
  SchemaUpgradeResult next = Upgrade(p);
  ASSERT_TRUE(next.ok) << next.error;
  Database done = OpenDbAt(p);
  EXPECT_EQ(GetTableVersion(done, "TABLE_SYNC"), version::kTableSync);
  EXPECT_EQ(GetTableVersion(done, "BACKUP_JOB"), version::kBackupJob);
}

TEST_F(LocalDbTest, MissingOrDamagedDatabaseIsReportedNotCreated) {
  fs::path missing = dir_ / "BackupService.db3";
  SchemaUpgradeResult r = Upgrade(missing);
  EXPECT_FALSE(r.ok);
  // SQLite may return an extended code, which keeps the primary one in its low byte.
  // SQLITE_CANTOPEN_ISDIR is 526, for example, and 526 & 0xff is 14, SQLITE_CANTOPEN.
  EXPECT_EQ(r.code & 0xff, SQLITE_CANTOPEN);
  EXPECT_FALSE(fs::exists(missing));

  // This file exists but holds no tables, so opening it succeeds and the failure comes from
  // reading the versions.
  fs::path empty = dir_ / "empty.db3";
  { Database db = OpenDbAt(empty); }
  r = Upgrade(empty);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("no such table: TABLE_VESION"), std::string::npos) << r.error;
}

TEST_F(LocalDbTest, CreationScriptsBringEveryDatabase) {
  // A missing folder is an error and is not created on the way, so a wrong path leaves nothing
  // behind.
  EXPECT_THROW(CreateInstallationDatabases(dir_ / "nowhere", SchemaLevel::Installation), std::exception);
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  {
    // Puts a BackupLog.db3 in place beforehand. It must be missing from the returned list and keep
    // its content, even though it lacks the table the script would create.
    Database keep = OpenDbAt(dir_ / "BackupLog.db3");
    keep.Exec("CREATE TABLE mine (x)");
  }
  auto created = CreateInstallationDatabases(dir_, SchemaLevel::Installation);
  EXPECT_EQ(created, (std::vector<std::string>{"BackupService.db3", "BackupTrans.db3", "BackupFileHistory.db3",
                                                "BackupFile.db3"}));
  for (const char* name : {"BackupService.db3", "BackupTrans.db3", "BackupFileHistory.db3", "BackupFile.db3"}) {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    // A file still carrying the ".creating" suffix would be a database whose creation did not
    // finish; none may remain after success.
    EXPECT_FALSE(fs::exists(dir_ / (std::string(name) + ".creating"))) << name;
  }
  Database log = OpenDbAt(dir_ / "BackupLog.db3");
  EXPECT_TRUE(log.TableExists("mine"));  // an existing file is left alone
  EXPECT_FALSE(log.TableExists("BACKUP_LOG"));

  Database service = OpenDbAt(dir_ / "BackupService.db3");
  for (const auto& t : ServiceTables()) EXPECT_TRUE(service.TableExists(t)) << t;
  EXPECT_FALSE(service.ColumnExists("BACKUP_LOG", "Error"));
  Database trans = OpenDbAt(dir_ / "BackupTrans.db3");
  for (const char* c : {"BackUpSeq", "JobSeq", "JobDetailSeq", "FileName", "Time", "Type", "nType", "Result", "Error"}) {
    EXPECT_TRUE(trans.ColumnExists("BACKUP_TRANSACTION_LOG", c)) << c;
  }
  Database history = OpenDbAt(dir_ / "BackupFileHistory.db3");
  EXPECT_TRUE(history.ColumnExists("BACKUP_FILE_HISTORY", "FILE_SIZE"));
  Database file = OpenDbAt(dir_ / "BackupFile.db3", SQLite::OpenMode::ReadWrite);
  // BackupFile.db3 is delivered without any table or index; it just has to exist and open
  // read-write.
  EXPECT_EQ(file.QueryScalar("select count(*) from sqlite_master"), "0");

  fs::remove(dir_ / "BackupLog.db3");
  // With four of the five files present, the call creates the missing one alone, so it can be
  // repeated to fill gaps. The insert that follows uses the Date column of this separate log
  // database.
  EXPECT_EQ(CreateInstallationDatabases(dir_, SchemaLevel::Installation), (std::vector<std::string>{"BackupLog.db3"}));
  Database log2 = OpenDbAt(dir_ / "BackupLog.db3");
  log2.Exec("insert or replace into BACKUP_LOG (Date,Time,Type,Log) values (?,?,?,?)",
            {std::string("20260105"), std::string("20260105090000"), int64_t{4}, std::string("백업 완료")});
  EXPECT_EQ(log2.QueryScalar("select Log from BACKUP_LOG"), "백업 완료");
}

TEST_F(LocalDbTest, SnapshotTablesHaveTheServiceLayoutWithoutIndexes) {
  Database snap = OpenDbAt(dir_ / kSnapshotDbName);
  CreateSnapshotTables(snap);
  Database fresh = OpenDbAt(NewDb("fresh.db3", SchemaLevel::Final));
  auto snapSchema = dbdump::NormalSchema(snap);
  auto freshSchema = dbdump::NormalSchema(fresh);
  // The size is checked as well as the four names below, so a further table in the snapshot would
  // fail the test.
  ASSERT_EQ(snapSchema.size(), 4u);
  for (const char* t : {"BACKUP_JOB", "BACKUP_JOB_DETAIL", "BACKUP_START_LOG", "BACKUP_START_LOG_DETAIL"}) {
    // NormalSchema writes the columns first and the indexes after them, each starting with "index
    // ". Cutting at the first one leaves the columns; without a match, find returns npos and
    // substr keeps the whole text.
    std::string cols = freshSchema[t].substr(0, freshSchema[t].find("index "));
    EXPECT_EQ(snapSchema[t], cols) << t;
  }
  EXPECT_EQ(snap.QueryScalar("select count(*) from sqlite_master where type='index'"), "0");
}

// The source gets 1002 rows. Two of them are the same file of the same detail and merge into one,
// and the row already in the target is cleared, which makes 1001. The source keeps its rows, so
// the version row alone records that the move is done.
TEST_F(LocalDbTest, FileHistoryMovesOnceIntoItsOwnDatabase) {
  fs::path service = NewDb("BackupService.db3", SchemaLevel::Installation);
  // BackupService.db3 already exists and is left alone; the call supplies the other databases,
  // among them the target of the move.
  CreateInstallationDatabases(dir_, SchemaLevel::Installation);
  {
    Database db = OpenDbAt(service);
    SQLite::InTransaction(db, [&] {
      auto st = db.Prepare("insert into BACKUP_FILE_HISTORY (BackUpSeq,JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,FILE_SIZE) "
                           "values (?,?,?,?,?,?,1,?)");
      for (int i = 0; i < 1000; ++i) {
        // Each row has a path of its own, so these 1000 do not collide with each other. The sizes
        // are 5000000000 + i, beyond 32 bits, which gives f999.txt the 5000000999 expected below.
        st.BindAll({int64_t{i / 100}, int64_t{1}, int64_t{i % 3}, "C:\\자료\\f" + std::to_string(i) + ".txt",
                    int64_t{1700000000} + i, std::string("20260105093000"), int64_t{5000000000} + i});
        st.Step();
        // A stepped statement must be reset before SQLite accepts new bindings, so this has to
        // come before the next round's BindAll.
        st.Reset();
      }
    });
    // A later row of the same file (the newest state) and a row with nulls.
    db.Exec("insert into BACKUP_FILE_HISTORY (BackUpSeq,JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,FILE_SIZE) "
            "values (11,1,0,'C:\\자료\\f0.txt',1800000000,'20260106093000',1,42),(12,2,2,NULL,NULL,NULL,1,NULL)");
  }
  {
    Database history = OpenDbAt(dir_ / "BackupFileHistory.db3");
    history.Exec("insert into BACKUP_FILE_HISTORY (JobSeq,JobDetailSeq,Path) values (9,9,'left over from a failed move')");
  }
  EXPECT_TRUE(MoveFileHistory(service, dir_ / "BackupFileHistory.db3"));

  Database history = OpenDbAt(dir_ / "BackupFileHistory.db3");
  EXPECT_EQ(history.QueryScalar("select count(*) from BACKUP_FILE_HISTORY"), "1001");
  EXPECT_EQ(history.QueryScalar("select AccessTime||'/'||FILE_SIZE||'/'||Time from BACKUP_FILE_HISTORY where Path=?",
                                {std::string("C:\\자료\\f0.txt")}),
            "1800000000/42/20260106093000");
  EXPECT_EQ(history.QueryScalar("select FILE_SIZE from BACKUP_FILE_HISTORY where Path=?", {std::string("C:\\자료\\f999.txt")}),
            "5000000999");
  // The row with nulls is moved with an empty Path and an AccessTime of 0. quote() makes the
  // difference visible: an empty text prints as two apostrophes, while a null would print as NULL.
  EXPECT_EQ(history.QueryScalar("select quote(Path)||quote(AccessTime) from BACKUP_FILE_HISTORY where BackUpSeq=12"), "''0");
  Database db = OpenDbAt(service);
  EXPECT_EQ(GetTableVersion(db, "BACKUP_FILE_HISTORY"), version::kFileHistory);
  EXPECT_EQ(db.QueryScalar("select count(*) from BACKUP_FILE_HISTORY"), "1002");  // the source rows stay

  auto rows = dbdump::Rows(history, "BACKUP_FILE_HISTORY");
  // The version is already final, so the second call returns false without clearing or copying
  // anything, and the target's rows stay equal.
  EXPECT_FALSE(MoveFileHistory(service, dir_ / "BackupFileHistory.db3"));
  EXPECT_EQ(dbdump::Rows(history, "BACKUP_FILE_HISTORY"), rows);
}

TEST_F(LocalDbTest, FailedFileHistoryMoveKeepsVersionForNextLogin) {
  fs::path service = NewDb("BackupService.db3", SchemaLevel::Installation);
  {
    Database db = OpenDbAt(service);
    db.Exec("insert into BACKUP_FILE_HISTORY (JobSeq,JobDetailSeq,Path) values (1,1,'a')");
  }
  { Database empty = OpenDbAt(dir_ / "BackupFileHistory.db3"); }  // no table in it
  // The target has no BACKUP_FILE_HISTORY, so the copy throws. The version must not move before
  // the rows have arrived, or a later login would take the move for done.
  EXPECT_THROW(MoveFileHistory(service, dir_ / "BackupFileHistory.db3"), SQLite::Exception);
  Database db = OpenDbAt(service);
  EXPECT_EQ(GetTableVersion(db, "BACKUP_FILE_HISTORY"), version::kInstalled);

  db.Exec("delete from TABLE_VESION where Name='BACKUP_FILE_HISTORY'");
  // CreateInstallationDatabases skips files that exist, so the table-less one has to go before a
  // proper one can be made.
  fs::remove(dir_ / "BackupFileHistory.db3");
  CreateInstallationDatabases(dir_, SchemaLevel::Installation);
  EXPECT_FALSE(MoveFileHistory(service, dir_ / "BackupFileHistory.db3"));  // no version row: nothing to move
}

// The key is job, detail and path together. The second insert replaces the first, so AccessTime
// 200 stays for detail 2, while the same path under detail 3 has an entry of its own.
TEST_F(LocalDbTest, FileHistoryKeepsOneEntryPerFileOfADetail) {
  CreateInstallationDatabases(dir_, SchemaLevel::Final);
  Database h = OpenDbAt(dir_ / "BackupFileHistory.db3");
  const char* sql =
      "insert or replace into BACKUP_FILE_HISTORY (JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,BackUpSeq,FILE_SIZE)"
      "\t\t\t\t\t\tvalues ( ?,?,?,?,?,1,?,?)";
  h.Exec(sql, {int64_t{1}, int64_t{2}, std::string("C:\\a.txt"), int64_t{100}, std::string("t1"), int64_t{1}, int64_t{10}});
  h.Exec(sql, {int64_t{1}, int64_t{2}, std::string("C:\\a.txt"), int64_t{200}, std::string("t2"), int64_t{2}, int64_t{20}});
  h.Exec(sql, {int64_t{1}, int64_t{3}, std::string("C:\\a.txt"), int64_t{300}, std::string("t3"), int64_t{2}, int64_t{30}});
  EXPECT_EQ(h.QueryScalar("select group_concat(JobDetailSeq||':'||AccessTime, ' ') from BACKUP_FILE_HISTORY"), "2:200 3:300");
}

TEST_F(LocalDbTest, TransactionLogPurgeComparesTextWithText) {
  CreateInstallationDatabases(dir_, SchemaLevel::Installation);
  Database trans = OpenDbAt(dir_ / "BackupTrans.db3");
  // The same rows in the delivered table and in a table whose Time column has no text affinity,
  // as an older installation may have declared it.
  trans.Exec("CREATE TABLE legacy (BackUpSeq, Time)");
  for (const char* t : {"BACKUP_TRANSACTION_LOG", "legacy"}) {
    trans.Exec("insert into " + std::string(t) + " (BackUpSeq, Time) values (1,?),(2,?),(3,?),(4,?)",
               {std::string("20251201103000"), std::string("20251220235959"), std::string("20251221000000"),
                std::string("20260104120000")});
  }
  // The unquoted number never matches text in a column without text affinity.
  EXPECT_EQ(trans.Exec("delete from legacy where Time <202512210000"), 0);

  // As text, the twelve-digit limit is compared with fourteen-digit times. 20251220235959 is
  // smaller and goes. 20251221000000 begins with the whole limit and is longer, so it counts as
  // greater and stays; rows 3 and 4 remain.
  EXPECT_EQ(PurgeTransactionLog(trans, "202512210000"), 2);
  EXPECT_EQ(trans.QueryScalar("select group_concat(BackUpSeq) from BACKUP_TRANSACTION_LOG"), "3,4");
  // The purge works on a fixed table name, so the untyped table takes that name in three renames.
  // The same limit must then delete the same two rows.
  trans.Exec("ALTER TABLE legacy RENAME TO x; ALTER TABLE BACKUP_TRANSACTION_LOG RENAME TO y; ALTER TABLE x RENAME TO BACKUP_TRANSACTION_LOG");
  EXPECT_EQ(PurgeTransactionLog(trans, "202512210000"), 2);
  EXPECT_EQ(trans.QueryScalar("select group_concat(BackUpSeq) from BACKUP_TRANSACTION_LOG"), "3,4");
}

// The purge gives the space of the rows it removed back: the file shrinks, what stays is intact.
TEST_F(LocalDbTest, TransactionLogPurgeGivesTheSpaceBack) {
  CreateInstallationDatabases(dir_, SchemaLevel::Final);
  const fs::path file = dir_ / "BackupTrans.db3";
  {
    Database trans = OpenDbAt(file);
    SQLite::InTransaction(trans, [&] {
      auto st = trans.Prepare("insert into BACKUP_TRANSACTION_LOG (BackUpSeq,JobSeq,JobDetailSeq,FileName,Time,nType,"
                              "Result) values (?,1,1,?,?,1,0)");
      for (int i = 0; i < 20000; ++i) {
        st.Reset();
        // The first 19900 rows fall before the limit of 21 December and the last 100 after it.
        // With 200 characters in each FileName the file passes the 4 MiB asserted below.
        st.Bind(1, int64_t{i}).Bind(2, std::string(200, 'f')).Bind(3, std::string(i < 19900 ? "20251101" : "20251230") + "120000");
        st.Step();
      }
    });
  }
  const auto before = fs::file_size(file);
  // Makes sure there is enough to give back; on a small file the tenth checked at the end would
  // say little.
  ASSERT_GT(before, 4u << 20);
  {
    Database trans = OpenDbAt(file);
    EXPECT_EQ(PurgeTransactionLog(trans, "202512210000"), 19900);
    EXPECT_EQ(trans.QueryScalar("select count(*) from BACKUP_TRANSACTION_LOG"), "100");
    EXPECT_EQ(trans.QueryScalar("PRAGMA integrity_check"), "ok");
  }
  // A delete alone leaves its pages in the file as free ones, so the size falls only when the
  // purge also releases them. One row in 200 is left, well under the tenth allowed here.
  EXPECT_LT(fs::file_size(file), before / 10);
  // A purge that frees little leaves the file as it is.
  {
    Database trans = OpenDbAt(file);
    EXPECT_FALSE(ReleaseFreePages(trans));
  }
}

TEST_F(LocalDbTest, RunConnectionLeavesTheFileInWalModeForOtherUsers) {
  fs::path p = NewDb("BackupService.db3", SchemaLevel::Final);
  Database run = OpenDbAt(p);
  ApplyRunConnectionSettings(run);
  EXPECT_EQ(run.QueryScalar("PRAGMA cache_size"), "6000");
  EXPECT_EQ(run.QueryScalar("PRAGMA temp_store"), "1");
  run.Exec("insert into BACKUP_CONFIG (Key,Value) values ('A','1')");
  // This connection sets no journal mode itself. It still reports wal, because SQLite records that
  // mode in the database file and not per connection.
  Database other = OpenDbAt(p, SQLite::OpenMode::ReadWrite, kWatchdogBusyTimeoutMs);
  EXPECT_EQ(other.QueryScalar("PRAGMA journal_mode"), "wal");
  // A reader proceeds while a writer holds its transaction open.
  ASSERT_TRUE(run.BeginTransaction());
  run.Exec("insert or replace into BACKUP_CONFIG (Key,Value) values ('A','2')");
  // In WAL mode a reader sees the last committed state and does not wait for the open write
  // transaction, so the value is still 1 here and becomes 2 after the commit.
  EXPECT_EQ(other.QueryScalar("select Value from BACKUP_CONFIG where Key='A'"), "1");
  ASSERT_TRUE(run.CommitTransaction());
  EXPECT_NO_THROW(CheckpointWal(other));
  EXPECT_EQ(other.QueryScalar("select Value from BACKUP_CONFIG where Key='A'"), "2");
}

TEST_F(LocalDbTest, DatabasesAreCreatedForTheUserAloneWhateverTheUmask) {
  // A umask of 0 takes no permission away, so the modes found below are the ones the files were
  // given. It applies to the whole process and is put back before the files are inspected.
  mode_t old = ::umask(0);
  auto created = CreateInstallationDatabases(dir_, SchemaLevel::Installation);
  EXPECT_EQ(created.size(), 5u);
  {
    Database run = OpenDbAt(dir_ / "BackupService.db3");
    ApplyRunConnectionSettings(run);
    run.Exec("insert into BACKUP_CONFIG (Key, Value) values ('private', '1')");
  }
  ::umask(old);
  for (const auto& e : fs::directory_iterator(dir_)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask 0777 cuts the file-type bits off st_mode and leaves the permissions; 0600 is read
    // and write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path().filename();
  }
}

}  // namespace
