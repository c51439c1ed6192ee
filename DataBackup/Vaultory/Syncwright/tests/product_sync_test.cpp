// Product synchronisation against a fake product installation in the machine root: registry
// keys, drives C: and D: (and later E:), the server list, Ledgera master databases (plain and
// protected), Abacor, sub-folder and Tallyx trees.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/Syncwright/tests/Fixture.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/winpath.h"

using namespace VaultorySync;
using synctest::Machine;
using Rows = std::vector<std::vector<std::string>>;

namespace {

struct ServerEntry {
  std::string drive;
};

// Builds the installed product that the tests start from and later changes it through the same
// helpers. It takes job numbers 1 to 3 and detail numbers 1 to 5, so a first synchronisation
// numbers its own rows from job 4 and detail 6, which many expectations rely on. It holds a
// reference to the Machine, so the Machine must be declared first and outlive it.
class ProductInstall {
 public:
  explicit ProductInstall(Machine& m, int encoding = 3) : m_(m), encoding_(encoding) {
    synctest::SetRegistry("SOFTWARE\\Hollin\\HollinDBServer", "ExePath", "C:\\Hollin\\Server\\HDBServer.exe");
    synctest::SetRegistry("SOFTWARE\\Hollin\\Ledgera", "path", "C:\\Hollin\\Ledgera");
    synctest::SetRegistry("SOFTWARE\\Hollin\\Tallyx", "DBPath", "C:\\Tallyx\\Data");
    for (const char* f : {"_Def", "AGT", "EDI"}) m.Folder(std::string("C:\\HollinDB\\Ledgera\\") + f);
    // D: gets no EDI folder, unlike C:. A newly created drive job still lists EDI (see Ledgera(D)
    // in kFirstRun), while an existing job gains that detail once the folder is there.
    for (const char* f : {"_Def", "AGT"}) m.Folder(std::string("D:\\HollinDB\\Ledgera\\") + f);
    // The code "1" is stored short on purpose and must come out as "0001" in the job tables. The
    // apostrophe in O'Neil would break SQL that pastes names into its text.
    SetCompanies("C", {{"1", "가나상사"}, {"0002", "O'Neil"}});
    SetCompanies("D", {{"10", "Delta"}}, /*protect=*/true);
    WriteServerList({"C", "D"});

    // Just the names of four digits become details: 0001 and 0002 are taken, 12 and ABCD are not.
    // AGT has a detail already, added below.
    for (const char* f : {"0001", "0002", "12", "ABCD", "AGT"}) m.Folder(std::string("C:\\Abacor\\Data\\") + f);
    m.AddJob(1, "Abacor", JOBTYPE_ABACOR);
    m.AddDetail(1, 1, "C:\\Abacor\\Data\\", "", "Abacor", 1);
    m.AddDetail(1, 2, "C:\\Abacor\\Data\\AGT\\", "AGT", "", 0);

    for (const char* f : {"Alpha", "Beta"}) m.Folder(std::string("D:\\Docs\\") + f);
    m.AddJob(2, "Docs", JOBTYPE_SUBFOLDER);
    m.AddDetail(2, 3, "D:\\Docs\\", "", "Docs", 1);
    // This detail has no folder on disk, since Docs holds Alpha and Beta alone. The first
    // synchronisation therefore marks it with Del = 2.
    m.AddDetail(2, 4, "D:\\Docs\\AGT\\", "AGT", "", 0);

    // Of these six, shop1 and bad-name become details. The three server databases are passed over
    // and -x is refused for its leading dash. The folders lie under DB, yet the stored Dir leaves
    // that part out: C:\Tallyx\Data\shop1\.
    for (const char* f : {"mysql", "test", "performance_schema", "shop1", "bad-name", "-x"}) {
      m.Folder(std::string("C:\\Tallyx\\Data\\DB\\") + f);
    }
    m.AddJob(3, "Shop", JOBTYPE_TALLYX);
    m.AddDetail(3, 5, "C:\\Tallyx\\Data\\", "", "Shop", 1);
  }

  // Replaces the drive's whole company list, so a company left out of the call counts as removed
  // from the product. With protect set, the file is encrypted in place after it is written.
  // ASSERT_TRUE leaves just this helper when it fails; the calling test carries on with the
  // failure recorded.
  void SetCompanies(const std::string& drive, const std::vector<std::pair<std::string, std::string>>& companies,
                    bool protect = false) {
    auto file = m_.Host(drive + ":\\HollinDB\\Ledgera\\_Def\\LgrCDATA.DBS");
    synctest::MakeCompanyFile(file, companies);
    if (protect) {
      ASSERT_TRUE(SQLite::EncryptDB(file.string()));
    }
  }

  // Writes the list that decides which drives are looked at, with bare letters and no colon. The
  // declaration says utf-8 whatever encoding_ is, and the Korean item names put characters outside
  // ASCII into the text, so a wrong decoding can show.
  void WriteServerList(const std::vector<std::string>& drives) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ServerConfig>\r\n  <server>\r\n";
    for (const auto& d : drives) {
      xml += "    <item name=\"데이터 " + d + "\" computer_name=\"OFFICE\" type=\"local\" ip=\"127.0.0.1\" "
             "port=\"7001\" drive=\"" + d + "\"/>\r\n";
    }
    xml += "  </server>\r\n</ServerConfig>\r\n";
    synctest::WriteFile(m_.Host("C:\\Hollin\\Ledgera\\Setting\\ServerIP.cfg"), synctest::EncodeText(xml, encoding_));
  }

 private:
  Machine& m_;
  int encoding_;
};

// The agent's synchronisation sequence: Ledgera, then each other kind that has a job.
void AgentSync(Machine& m) {
  // Ledgera goes first and without a condition, because it creates its drive jobs itself. The
  // other kinds work on jobs that exist already, so they run when one is found. The same object
  // serves the whole sequence.
  CVaultorySync s;
  EXPECT_TRUE(s.SyncLedgeraDB());
  struct Kind {
    int type;
    bool (CVaultorySync::*sync)();
  } kinds[] = {{JOBTYPE_ABACOR, &CVaultorySync::SyncAbacorDB},
               {JOBTYPE_SUBFOLDER, &CVaultorySync::SyncSubFolder},
               {JOBTYPE_TALLYX, &CVaultorySync::SyncTallyxDB}};
  for (const auto& k : kinds) {
    // Jobs with Del = 1 count as well, since SyncAbacorDB can revive a parked one. Seq doubles as
    // the yes or no answer, so test jobs need numbers other than 0.
    if (m.Int("select Seq from BACKUP_JOB where Type = ? and Del <> 2", {int64_t{k.type}}) != 0) {
      EXPECT_TRUE((s.*k.sync)());
    }
  }
}

// Returns the details that are live in a live job, without their numbers, so the result can be
// compared with a fixed table. The order is by byte value: an empty code comes first, then digits,
// capitals and the underscore, as in "", 0001, AGT, _Def.
Rows LiveDetails(Machine& m) {
  return m.Rows(
      "select j.JobName, d.CompCode, d.CompName, d.Dir, d.Master, d.SchType, d.SchTime, d.UseYN from BACKUP_JOB j "
      "join BACKUP_JOB_DETAIL d on d.JobSeq = j.Seq where j.Del = 0 and d.Del = 0 order by j.JobName, d.CompCode");
}

// Takes every column of both tables, deleted rows included, so two equal snapshots show that a run
// changed no stored value, not even a number or a time stamp.
Rows WholeTables(Machine& m) {
  Rows r = m.Rows("select * from BACKUP_JOB_DETAIL order by Seq");
  Rows j = m.Rows("select * from BACKUP_JOB order by Seq");
  r.insert(r.end(), j.begin(), j.end());
  return r;
}

// The live details after one AgentSync on a fresh ProductInstall, in the column order of
// LiveDetails. The pair "2", "1800" is the schedule new drive jobs get when BACKUP_CONFIG holds no
// DEFSCHEDULE.
const Rows kFirstRun = {
    {"Abacor", "", "Abacor", "C:\\Abacor\\Data\\", "1", "2", "1800", "1"},
    {"Abacor", "0001", "", "C:\\Abacor\\Data\\0001\\", "0", "2", "1800", "1"},
    {"Abacor", "0002", "", "C:\\Abacor\\Data\\0002\\", "0", "2", "1800", "1"},
    {"Abacor", "AGT", "", "C:\\Abacor\\Data\\AGT\\", "0", "2", "1800", "1"},
    {"Docs", "", "Docs", "D:\\Docs\\", "1", "2", "1800", "1"},
    {"Docs", "Alpha", "", "D:\\Docs\\Alpha\\", "0", "2", "1800", "1"},
    {"Docs", "Beta", "", "D:\\Docs\\Beta\\", "0", "2", "1800", "1"},
    {"Ledgera(C)", "0001", "가나상사", "C:\\HollinDB\\Ledgera\\0001\\", "0", "2", "1800", "1"},
    {"Ledgera(C)", "0002", "O'Neil", "C:\\HollinDB\\Ledgera\\0002\\", "0", "2", "1800", "1"},
    {"Ledgera(C)", "AGT", "세무대리", "C:\\HollinDB\\Ledgera\\AGT\\", "0", "2", "1800", "1"},
    {"Ledgera(C)", "EDI", "e-공단", "C:\\HollinDB\\Ledgera\\EDI\\", "0", "2", "1800", "1"},
    {"Ledgera(C)", "_Def", "", "C:\\HollinDB\\Ledgera\\_Def\\", "1", "2", "1800", "1"},
    {"Ledgera(D)", "0010", "Delta", "D:\\HollinDB\\Ledgera\\0010\\", "0", "2", "1800", "1"},
    {"Ledgera(D)", "AGT", "세무대리", "D:\\HollinDB\\Ledgera\\AGT\\", "0", "2", "1800", "1"},
    {"Ledgera(D)", "EDI", "e-공단", "D:\\HollinDB\\Ledgera\\EDI\\", "0", "2", "1800", "1"},
    {"Ledgera(D)", "_Def", "", "D:\\HollinDB\\Ledgera\\_Def\\", "1", "2", "1800", "1"},
    {"Shop", "", "Shop", "C:\\Tallyx\\Data\\", "1", "2", "1800", "1"},
    {"Shop", "bad-name", "", "C:\\Tallyx\\Data\\bad-name\\", "0", "2", "1800", "1"},
    {"Shop", "shop1", "", "C:\\Tallyx\\Data\\shop1\\", "0", "2", "1800", "1"},
};

TEST(SyncwrightProductSync, AgentSequenceBuildsTheJobTablesForEveryServerListEncoding) {
  // A fresh Machine and installation are built for each encoding, so rows from one pass cannot
  // satisfy the next.
  for (int encoding : {0, 1, 2, 3}) {
    Machine m;
    ProductInstall product(m, encoding);
    AgentSync(m);
    EXPECT_EQ(LiveDetails(m), kFirstRun) << "encoding " << encoding;
    // The new drive jobs take the masks of the product and numbers above every row.
    EXPECT_EQ(m.Rows("select Seq, JobName, Type, Src_Ext from BACKUP_JOB where Type = 0 order by Seq"),
              (Rows{{"4", "Ledgera(C)", "0", "*.DBS;*.CLH;*.CLD;*.DAT;*.HDR;*.TXT;*.HLD;"},
                    {"5", "Ledgera(D)", "0", "*.DBS;*.CLH;*.CLD;*.DAT;*.HDR;*.TXT;*.HLD;"}}));
    // The 15 new rows are two each for Abacor, Docs and Shop, five for Ledgera(C) and four for
    // Ledgera(D). An equal distinct count shows that no number was given twice, and the minimum of
    // 6 follows straight after the fixture's last detail.
    EXPECT_EQ(m.Rows("select count(*), count(distinct Seq), min(Seq) from BACKUP_JOB_DETAIL where Seq > 5"),
              (Rows{{"15", "15", "6"}}));
    // The sub-folder job's AGT detail is not exempt; the Abacor one is.
    EXPECT_EQ(m.Int("select Del from BACKUP_JOB_DETAIL where Seq = 4"), 2);
    EXPECT_EQ(m.Int("select Del from BACKUP_JOB_DETAIL where Seq = 2"), 0);
    // A second run with nothing changed writes nothing.
    Rows before = WholeTables(m);
    // AgentSync uses a new CVaultorySync here, so the second run has to recognise its rows from
    // the database and not from memory.
    AgentSync(m);
    EXPECT_EQ(WholeTables(m), before);
  }
}

TEST(SyncwrightProductSync, FixtureChangesGiveTheExpectedDifferences) {
  Machine m;
  ProductInstall product(m);
  AgentSync(m);
  // Job 4 is Ledgera(C). Ordered by code, index 0 is company 0001 and index 1 is 0002, whose
  // number is compared after the rename.
  Rows seqOf = m.Rows("select CompCode, Seq, UseYN from BACKUP_JOB_DETAIL where JobSeq = 4 order by CompCode");
  {
    // The user leaves company 0002 out; the rename must keep that choice.
    auto db = m.Db();
    // The handle lives in this inner block, so it is gone before the next synchronisation opens
    // the database.
    db.Exec("update BACKUP_JOB_DETAIL set UseYN = 0, ForeverYN = 1 where JobSeq = 4 and CompCode = '0002'");
  }
  // Taken before the second run: a company added later must get a number above this one.
  int maxSeq = m.Int("select max(Seq) from BACKUP_JOB_DETAIL");

  product.SetCompanies("C", {{"2", "O'Neil & Sons"}, {"3", "Third"}});  // 0001 removed, 0002 renamed, 0003 added
  product.SetCompanies("D", {{"10", "Delta"}, {"11", "Echo"}}, true);
  synctest::RemoveAll(m.Host("D:\\Docs\\Alpha"));
  m.Folder("D:\\Docs\\Gamma");
  // The letter has to be mapped before SetCompanies asks for a host path on E:.
  plat::winpath::SetDrive('E', m.root.Folder("driveE"));
  product.SetCompanies("E", {{"100", "Foxtrot"}});
  product.WriteServerList({"C", "D", "E"});
  AgentSync(m);

  // A removed company keeps its row and its name and is marked with Del = 2. A renamed one takes
  // the new name but keeps UseYN and ForeverYN, which belong to the user.
  EXPECT_EQ(m.Rows("select CompCode, CompName, Del, UseYN, ForeverYN from BACKUP_JOB_DETAIL where JobSeq = 4 "
                   "and CompCode in ('0001', '0002', '0003') order by CompCode"),
            (Rows{{"0001", "가나상사", "2", "1", "0"}, {"0002", "O'Neil & Sons", "0", "0", "1"},
                  {"0003", "Third", "0", "1", "0"}}));
  // The rename must update the existing row; deleting and inserting again would give company 0002
  // another number.
  EXPECT_EQ(m.Int("select Seq from BACKUP_JOB_DETAIL where JobSeq = 4 and CompCode = '0002'"),
            std::stoi(seqOf[1][1]));
  EXPECT_GT(m.Int("select Seq from BACKUP_JOB_DETAIL where JobSeq = 4 and CompCode = '0003'"), maxSeq);
  EXPECT_EQ(m.Rows("select CompName, Dir from BACKUP_JOB_DETAIL where JobSeq = 5 and CompCode = '0011'"),
            (Rows{{"Echo", "D:\\HollinDB\\Ledgera\\0011\\"}}));
  // Alpha lost its folder and is marked, Gamma is new, and Beta is untouched. AGT stays marked
  // from the first run.
  EXPECT_EQ(m.Rows("select d.CompCode, d.Del from BACKUP_JOB_DETAIL d where d.JobSeq = 2 order by d.CompCode"),
            (Rows{{"", "0"}, {"AGT", "2"}, {"Alpha", "2"}, {"Beta", "0"}, {"Gamma", "0"}}));
  // A drive that appears later gets a complete job, with the AGT and EDI details although no such
  // folders were made on E:.
  EXPECT_EQ(m.Rows("select d.CompCode, d.CompName from BACKUP_JOB j join BACKUP_JOB_DETAIL d on d.JobSeq = j.Seq "
                   "where j.JobName = 'Ledgera(E)' and j.Del = 0 order by d.CompCode"),
            (Rows{{"0100", "Foxtrot"}, {"AGT", "세무대리"}, {"EDI", "e-공단"}, {"_Def", ""}}));
  // The _Def, AGT and EDI details of the drives are never removed.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL where Del = 2 and CompCode in ('_Def', 'AGT', 'EDI') "
                  "and JobSeq >= 4"),
            0);
}

// Separates "the product says it is gone" from "the product could not be asked". Only the first
// may mark details, because a marked detail drops out of the live set. AgentSync also expects
// success from each call, so an unreadable source is not reported as a failure.
TEST(SyncwrightProductSync, UnreadableSourcesLeaveDetailsAlone) {
  Machine m;
  ProductInstall product(m);
  AgentSync(m);
  Rows settled = WholeTables(m);

  // The server list cannot be read: nothing is presumed gone.
  auto cfg = m.Host("C:\\Hollin\\Ledgera\\Setting\\ServerIP.cfg");
  std::string saved = synctest::ReadFile(cfg);
  synctest::RemoveAll(cfg);
  AgentSync(m);
  EXPECT_EQ(WholeTables(m), settled);
  // The fragment names drive C and breaks off. A reader that accepted what it had parsed so far
  // would conclude that D was dropped from the list.
  synctest::WriteFile(cfg, "<ServerConfig><server><item drive=\"C\"/>");  // cut short
  AgentSync(m);
  EXPECT_EQ(WholeTables(m), settled);
  // The good list goes back first, so that what follows tests the master files and folders and not
  // the list.
  synctest::WriteFile(cfg, saved);

  // D's master database is damaged and its sub-folder tree's drive is gone; the Abacor folder
  // is removed: their details stay, while drive C still follows the product.
  synctest::WriteFile(m.Host("D:\\HollinDB\\Ledgera\\_Def\\LgrCDATA.DBS"), "not a database at all, just text");
  // Company 0004 is added on C: in the same run in which D: cannot be read, to show that one bad
  // drive does not hold up the others.
  product.SetCompanies("C", {{"1", "가나상사"}, {"2", "O'Neil"}, {"4", "Fourth"}});
  // The master folder itself goes, not just its sub-folders. A missing parent must not be read as
  // a parent with nothing in it.
  synctest::RemoveAll(m.Host("C:\\Abacor\\Data"));
  AgentSync(m);
  // The run before met a damaged file on a drive that was present; this one meets a drive that is
  // absent altogether.
  plat::winpath::RemoveDrive('D');
  AgentSync(m);
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL where Del = 2"), 1);  // the sub-folder AGT of before
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL where CompCode = '0004' and Del = 0"), 1);
  // The five are Abacor, Docs, Shop, Ledgera(C) and Ledgera(D); losing a drive or a folder does
  // not delete the job.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where Del = 0"), 5);
}

TEST(SyncwrightProductSync, AFailedWriteChangesNothingAndIsReported) {
  Machine m;
  ProductInstall product(m);
  AgentSync(m);
  Rows settled = WholeTables(m);
  // One rename and one new company: the rename is an update that the trigger below lets through,
  // the new company an insert that it refuses.
  product.SetCompanies("C", {{"1", "Renamed"}, {"2", "O'Neil"}, {"5", "Fifth"}});
  {
    auto db = m.Db();
    // In SQLite, raise(abort) undoes the refused statement but leaves the transaction open.
    // Earlier changes vanish only if the synchronisation rolls back itself, which is what the
    // comparison of the whole tables checks.
    db.Exec("create trigger refuse before insert on BACKUP_JOB_DETAIL begin select raise(abort, 'refused'); end");
  }
  CVaultorySync s;
  EXPECT_FALSE(s.SyncLedgeraDB());
  EXPECT_EQ(WholeTables(m), settled);  // the rename did not go in without the new company
}

TEST(SyncwrightProductSync, DriveLettersMatchInEitherCase) {
  Machine m;
  ProductInstall product(m);
  // The list and the stored paths use a small c, while the fixture wrote its files under a capital
  // C.
  product.WriteServerList({"c"});
  m.AddJob(10, "Ledgera(c)", JOBTYPE_LEDGERA);
  m.AddDetail(10, 10, "c:\\HollinDB\\Ledgera\\_Def\\", "_Def", "", 1);
  m.AddDetail(10, 11, "c:\\HollinDB\\Ledgera\\0001\\", "0001", "가나상사", 0);
  // Company 0009 is not in the master database, so it must be marked. That shows the job was
  // matched to its drive and really compared, not just skipped.
  m.AddDetail(10, 12, "c:\\HollinDB\\Ledgera\\0009\\", "0009", "Gone", 0);
  CVaultorySync s;
  ASSERT_TRUE(s.SyncLedgeraDB());
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where Type = 0"), 1);  // no duplicate job for C:
  EXPECT_EQ(m.Rows("select CompCode, Del from BACKUP_JOB_DETAIL where JobSeq = 10 order by CompCode"),
            (Rows{{"0001", "0"}, {"0002", "0"}, {"0009", "2"}, {"EDI", "0"}, {"_Def", "0"}}));
}

TEST(SyncwrightProductSync, TwoJobsOnOneDriveAndTheEdiFolder) {
  Machine m;
  ProductInstall product(m);
  product.WriteServerList({"D"});
  // Two jobs share one master folder but have separate detail numbers, 100 and 110. Their schedule
  // of 1 at 0200 differs from the default of 2 at 1800, so a new detail shows where its schedule
  // came from.
  for (int job : {10, 11}) {
    m.AddJob(job, "Ledgera D " + std::to_string(job), JOBTYPE_LEDGERA);
    m.AddDetail(job, job * 10, "D:\\HollinDB\\Ledgera\\_Def\\", "_Def", "", 1, 1, "0200");
  }
  CVaultorySync s;
  ASSERT_TRUE(s.SyncLedgeraDB());
  // Both jobs receive the company, with their own schedule; D: has no EDI folder.
  EXPECT_EQ(m.Rows("select JobSeq, CompCode, SchType, SchTime from BACKUP_JOB_DETAIL where Seq > 5 "
                   "order by JobSeq, CompCode"),
            (Rows{{"10", "0010", "1", "0200"}, {"10", "_Def", "1", "0200"}, {"11", "0010", "1", "0200"},
                  {"11", "_Def", "1", "0200"}}));
  // With the folder in place, the next run on the same object must add EDI to both jobs, so the
  // state of the drive has to be looked up again.
  m.Folder("D:\\HollinDB\\Ledgera\\EDI");
  ASSERT_TRUE(s.SyncLedgeraDB());
  EXPECT_EQ(m.Rows("select JobSeq, Dir, CompName, SchType, SchTime from BACKUP_JOB_DETAIL where CompCode = 'EDI' "
                   "order by JobSeq"),
            (Rows{{"10", "D:\\HollinDB\\Ledgera\\EDI\\", "e-공단", "1", "0200"},
                  {"11", "D:\\HollinDB\\Ledgera\\EDI\\", "e-공단", "1", "0200"}}));
}

TEST(SyncwrightProductSync, WithoutTheProductServerNothingIsTouched) {
  Machine m;
  ProductInstall product(m);
  // Only ExePath goes. The Ledgera path, the server list and the master databases stay, so this
  // value alone makes the call leave the tables as they are, and it still returns true.
  plat::RegKey::Create(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\HollinDBServer")->DeleteValue("ExePath");
  Rows before = WholeTables(m);
  CVaultorySync s;
  EXPECT_TRUE(s.SyncLedgeraDB());
  EXPECT_EQ(WholeTables(m), before);
}

TEST(SyncwrightProductSync, DefaultScheduleOfNewDriveJobs) {
  Machine m;
  ProductInstall product(m);
  {
    auto db = m.Db();
    // H0930 has to arrive as type 1 and time 0930 in the details of the new jobs.
    db.Exec("insert into BACKUP_CONFIG (Key, Value) values ('DEFSCHEDULE', 'H0930')");
  }
  CVaultorySync s;
  ASSERT_TRUE(s.SyncLedgeraDB());
  // With distinct, a single row back means that no detail of the new drive jobs kept another
  // schedule.
  EXPECT_EQ(m.Rows("select distinct SchType, SchTime from BACKUP_JOB_DETAIL d join BACKUP_JOB j on j.Seq = d.JobSeq "
                   "where j.Type = 0"),
            (Rows{{"1", "0930"}}));
}

TEST(SyncwrightProductSync, LoadLedgeraDbInfoReadsPlainAndProtectedMasters) {
  Machine m;
  ProductInstall product(m);
  // A copy left by a process that died long ago is cleared away; a fresh one of another is not.
  auto stale = plat::RuntimeDir() / "plain" / "db-stale1";
  auto fresh = plat::RuntimeDir() / "plain" / "db-fresh1";
  synctest::WriteFile(stale / "plain.db", "old plain copy");
  synctest::WriteFile(fresh / "plain.db", "in use");
  // The age is set on the folder, after the file is written, because creating a file inside would
  // bring the folder's time up to now again.
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  CVaultorySync s;
  EXPECT_TRUE(s.LoadLedgeraDBInfo("C:\\Hollin\\Ledgera"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  ASSERT_TRUE(std::filesystem::exists(fresh));
  // Removed by the test itself, so that the check for an empty folder further down speaks only of
  // copies the synchronisation made.
  synctest::RemoveAll(fresh);
  CVaultorySync::DriveMap expected{{"C", {{"0001", "가나상사"}, {"0002", "O'Neil"}}}, {"D", {{"0010", "Delta"}}}};
  EXPECT_EQ(s.Drives(), expected);
  EXPECT_EQ(s.ReadDrives(), (std::set<std::string>{"C", "D"}));
  // The protected master stays protected, and no plain copy is left behind.
  auto master = m.Host("D:\\HollinDB\\Ledgera\\_Def\\LgrCDATA.DBS");
  // A plain SQLite file begins with these 15 characters, so finding them here would mean the
  // master had been left decrypted.
  EXPECT_NE(synctest::ReadFile(master).substr(0, 15), "SQLite format 3");
  auto plainFolder = plat::RuntimeDir() / "plain";
  ASSERT_TRUE(std::filesystem::exists(plainFolder));
  EXPECT_TRUE(std::filesystem::is_empty(plainFolder));
  // Only the owner may enter the folder, since it holds decrypted databases for a while. The mask
  // drops special bits such as setgid, which a parent folder can pass on.
  EXPECT_EQ(std::filesystem::status(plainFolder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(SyncwrightProductSync, AbacorMovedFolderAndDigitsOnly) {
  Machine m;
  ProductInstall product(m);
  // The same code as a real folder, but stored with another path. The row must keep number 50 and
  // its name while Dir moves to the job's master folder; company 0002 then gets 51, one above the
  // highest number.
  m.AddDetail(1, 50, "C:\\Elsewhere\\0001\\", "0001", "Moved", 0);
  CVaultorySync s;
  ASSERT_TRUE(s.SyncAbacorDB());
  EXPECT_EQ(m.Rows("select Seq, CompCode, Dir, CompName, Del from BACKUP_JOB_DETAIL where JobSeq = 1 and Master = 0 "
                   "order by CompCode"),
            (Rows{{"50", "0001", "C:\\Abacor\\Data\\0001\\", "Moved", "0"},
                  {"51", "0002", "C:\\Abacor\\Data\\0002\\", "", "0"},
                  {"2", "AGT", "C:\\Abacor\\Data\\AGT\\", "", "0"}}));
}

TEST(SyncwrightProductSync, ParkedAbacorJobIsRevivedOnlyWithItsLedgeraPartner) {
  // No ProductInstall here: the revival has to work from the stored rows alone, without folders or
  // registry values.
  Machine m;
  const std::string stamp = "20260101120000";
  m.AddJob(7, "Abacor", JOBTYPE_ABACOR, 1, stamp);
  m.AddDetail(7, 70, "C:\\Abacor\\Data\\", "", "Abacor", 1, 2, "1800", 1);
  // This detail is parked with its job and switched off by the user; UseYN = 0 has to survive the
  // revival.
  m.AddDetail(7, 71, "C:\\Abacor\\Data\\0001\\", "0001", "", 0, 2, "1800", 1, 0, 1);
  // Del = 2 sets this one apart from the parked rows, which have Del = 1.
  m.AddDetail(7, 72, "C:\\Abacor\\Data\\0002\\", "0002", "", 0, 2, "1800", 2);
  Rows before = WholeTables(m);
  CVaultorySync s;
  ASSERT_TRUE(s.SyncAbacorDB());
  EXPECT_EQ(WholeTables(m), before) << "no parked Ledgera job with the same stamp";

  // The partner is recognised by its being parked with the same stamp. Job 7 then becomes Del = 2
  // and a copy with number 9 and the same stamp goes live, while job 8 stays parked.
  m.AddJob(8, "Ledgera(C)", JOBTYPE_LEDGERA, 1, stamp);
  ASSERT_TRUE(s.SyncAbacorDB());
  EXPECT_EQ(m.Rows("select Seq, JobName, Type, Del, LastDt from BACKUP_JOB order by Seq"),
            (Rows{{"7", "Abacor", "1", "2", stamp}, {"8", "Ledgera(C)", "0", "1", stamp},
                  {"9", "Abacor", "1", "0", stamp}}));
  // The details come back under the new job; the one the user had deleted stays deleted.
  EXPECT_EQ(m.Rows("select JobSeq, Seq, CompCode, UseYN, Del from BACKUP_JOB_DETAIL where JobSeq = 9 order by Seq"),
            (Rows{{"9", "73", "", "1", "0"}, {"9", "74", "0001", "0", "0"}}));
}

TEST(SyncwrightProductSync, TallyxTakesEveryDatabaseNameAndLogsTheRefusedOnes) {
  Machine m;
  ProductInstall product(m);
  for (const char* f : {"가게", "a.b", "tail "}) m.Folder(std::string("C:\\Tallyx\\Data\\DB\\") + f);
  // Details the job editor stored earlier for folders that the rule refuses stay as they are.
  m.AddDetail(3, 6, "C:\\Tallyx\\Data\\-x\\", "-x", "", 0);
  m.AddDetail(3, 7, "C:\\Tallyx\\Data\\a.b\\", "a.b", "", 0);
  std::vector<std::string> logged;
  // The sink holds a reference to the local vector, so it must be taken out before this test
  // returns.
  SetSyncLogSink([&](const std::string& line) { logged.push_back(line); });
  CVaultorySync s;
  bool ok = s.SyncTallyxDB();
  // Cleared before the assertion, because a failing ASSERT_TRUE returns at once and would leave
  // the sink pointing at a destroyed vector.
  SetSyncLogSink(nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.Rows("select CompCode, Dir, Del from BACKUP_JOB_DETAIL where JobSeq = 3 order by CompCode"),
            (Rows{{"", "C:\\Tallyx\\Data\\", "0"},
                  {"-x", "C:\\Tallyx\\Data\\-x\\", "0"},
                  {"a.b", "C:\\Tallyx\\Data\\a.b\\", "0"},
                  {"bad-name", "C:\\Tallyx\\Data\\bad-name\\", "0"},
                  {"shop1", "C:\\Tallyx\\Data\\shop1\\", "0"},
                  {"가게", "C:\\Tallyx\\Data\\가게\\", "0"}}));
  std::set<std::string> refused;
  for (const auto& line : logged) {
    for (const char* name : {"-x", "a.b", "tail "}) {
      // The length is checked first, as the subtraction is unsigned and would wrap on a line
      // shorter than the name. The name must end the line, so the trailing space of "tail " has to
      // be logged intact.
      if (line.size() >= std::strlen(name) && line.compare(line.size() - std::strlen(name), std::string::npos, name) == 0 &&
          line.find("not taken") != std::string::npos) {
        refused.insert(name);
      }
    }
  }
  EXPECT_EQ(refused, (std::set<std::string>{"-x", "a.b", "tail "}));
}

// A job without a master detail has no folder of its own. Borrowing the folder of the job walked
// before it would give it that job's folders as details and mark its own as gone.
TEST(SyncwrightProductSync, AJobWithoutAMasterDetailNeverTakesAnotherJobsFolder) {
  Machine m;
  ProductInstall product(m);
  // Numbers 4 to 6 are free because this test does not run SyncLedgeraDB. Job 4 comes after Docs,
  // whose folder it could wrongly inherit.
  m.AddJob(4, "Orphan", JOBTYPE_SUBFOLDER);
  m.AddDetail(4, 60, "E:\\Orphan\\Keep\\", "Keep", "", 0);
  m.Folder("C:\\Shop2\\DB\\shop2");
  m.AddJob(5, "Shop2", JOBTYPE_TALLYX);
  m.AddDetail(5, 61, "C:\\Shop2\\", "", "Shop2", 1);
  // Bare follows Shop2 in the same way, so a leftover folder would show up as a shop2 detail in
  // job 6.
  m.AddJob(6, "Bare", JOBTYPE_TALLYX);
  m.AddDetail(6, 62, "C:\\Old\\gone\\", "gone", "", 0);
  CVaultorySync s;
  ASSERT_TRUE(s.SyncSubFolder());
  ASSERT_TRUE(s.SyncTallyxDB());
  auto detailsOf = [&](int job) {
    return m.Rows("select CompCode, Dir, Del from BACKUP_JOB_DETAIL where JobSeq = ? order by CompCode",
                  {int64_t{job}});
  };
  EXPECT_EQ(detailsOf(4), (Rows{{"Keep", "E:\\Orphan\\Keep\\", "0"}})) << "left as it was";
  EXPECT_EQ(detailsOf(2), (Rows{{"", "D:\\Docs\\", "0"},
                                {"AGT", "D:\\Docs\\AGT\\", "2"},
                                {"Alpha", "D:\\Docs\\Alpha\\", "0"},
                                {"Beta", "D:\\Docs\\Beta\\", "0"}}));
  EXPECT_EQ(detailsOf(5), (Rows{{"", "C:\\Shop2\\", "0"}, {"shop2", "C:\\Shop2\\shop2\\", "0"}}));
  // The Tallyx job without a master takes the product's registered data folder.
  EXPECT_EQ(detailsOf(6), (Rows{{"bad-name", "C:\\Tallyx\\Data\\bad-name\\", "0"},
                                {"gone", "C:\\Old\\gone\\", "2"},
                                {"shop1", "C:\\Tallyx\\Data\\shop1\\", "0"}}));
}

// A product folder whose path is longer than 1024 bytes (in UTF-16, then in UTF-8 too; legal here)
// is read whole: refusing the value would make the product look missing and its companies go
// unsaved.
TEST(SyncwrightProductSync, AProductFolderOfALongPathIsRead) {
  // Three parts make 2 + 3 * 201 = 605 characters, which is 1210 bytes in UTF-16 but still below
  // 1024 in UTF-8. Six parts make 1208, which is over the limit in both.
  for (int parts : {3, 6}) {
    Machine m;
    ProductInstall product(m);
    std::string folder = "C:";
    for (int i = 0; i < parts; ++i) folder += "\\" + std::string(200, static_cast<char>('a' + i));
    SCOPED_TRACE(std::to_string(folder.size()) + " bytes");
    ASSERT_GT(folder.size() * 2, 1024u);
    // The list is copied to the long folder before the registry points there. The drives it names
    // stay where they are, so the two usual jobs must appear.
    synctest::WriteFile(m.Host(folder + "\\Setting\\ServerIP.cfg"),
                        synctest::ReadFile(m.Host("C:\\Hollin\\Ledgera\\Setting\\ServerIP.cfg")));
    synctest::SetRegistry("SOFTWARE\\Hollin\\Ledgera", "path", folder);
    std::string read;
    EXPECT_EQ(
        CVaultorySync::ReadStringFromRegistry(plat::Hive::LocalMachine, "SOFTWARE\\Hollin\\Ledgera", "path", read), 1);
    EXPECT_EQ(read, folder);
    CVaultorySync s;
    EXPECT_TRUE(s.SyncLedgeraDB());
    EXPECT_EQ(m.Rows("select JobName from BACKUP_JOB where Type = 0 order by JobName"),
              (Rows{{"Ledgera(C)"}, {"Ledgera(D)"}}));
  }
}

TEST(SyncwrightProductSync, TallyxDatabaseNameRule) {
  // The names cover the length limit, a leading dash, dots, both slashes, a trailing space,
  // control characters and malformed UTF-8. The name with a NUL is built with an explicit length,
  // since a plain literal would end at "a". C0 AF is an overlong form of the slash, which UTF-8
  // forbids.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"shop1", true}, {"bad-name", true}, {"가게", true}, {"a b", true}, {"$x@y", true},
      {std::string(64, 'a'), true}, {std::string(65, 'a'), false},
      {"", false}, {"-x", false}, {"--all-databases", false}, {"a.b", false}, {"..", false},
      {"a/b", false}, {"a\\b", false}, {"tail ", false}, {"a\tb", false}, {std::string("a\0b", 3), false},
      {"\xC0\xAF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTallyxDatabaseName(c.name), c.ok) << c.name;
  // 64 characters of three bytes each are still one name
  std::string korean;
  // This makes 64 characters but 192 bytes, so a limit counted in bytes would refuse it. One more
  // character must be refused.
  for (int i = 0; i < 64; ++i) korean += "가";
  EXPECT_TRUE(IsTallyxDatabaseName(korean));
  EXPECT_FALSE(IsTallyxDatabaseName(korean + "가"));
}

}  // namespace

namespace {

TEST(SyncwrightProductSync, SubFolderNamesThatReadAsPathsAreNotTaken) {
  Machine m;
  ProductInstall product(m);
  // On this host a folder name may hold a backslash; in the stored form it would climb out of
  // the master folder ("D:\Docs\..\Private\" is D:\Private\).
  std::filesystem::create_directory(m.Host("D:\\Docs") / "..\\Private");
  // Created directly through the host path, because here the backslash has to be part of one name
  // and not a separator.
  std::filesystem::create_directory(m.Host("D:\\Docs") / "a\\b");
  m.Folder("D:\\Private");
  CVaultorySync s;
  ASSERT_TRUE(s.SyncSubFolder());
  EXPECT_EQ(m.Rows("select CompCode, Dir from BACKUP_JOB_DETAIL where JobSeq = 2 and Del = 0 order by CompCode"),
            (Rows{{"", "D:\\Docs\\"}, {"Alpha", "D:\\Docs\\Alpha\\"}, {"Beta", "D:\\Docs\\Beta\\"}}));
}

}  // namespace

namespace {

// Runs functions in child processes, all released together by Go().
class Children {
 public:
  // The pipe serves as a starting gate: children block on reading it until the parent closes the
  // writing end.
  Children() {
    if (::pipe(gate_) != 0) throw std::runtime_error("pipe");
  }
  // Waits for children even when a test leaves early. Declared after the Machine, this object is
  // destroyed before it, so no child outlives the folders it works in.
  ~Children() { Succeeded(); }
  // Forks a child that waits at the gate, runs fn and reports its result as the exit status. Calls
  // must come before Go, which closes the gate. The child closes its own copy of the writing end,
  // or it would never see the end of the pipe, and leaves by _exit, so it does not run the
  // parent's destructors or the remaining tests.
  template <typename Fn>
  void Add(Fn fn) {
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      ::close(gate_[1]);
      char c;
      // Nothing is ever written to the pipe. A result of 0 means the gate has opened; a negative
      // one is an error and ends the child with status 3.
      if (::read(gate_[0], &c, 1) < 0) ::_exit(3);
      ::_exit(fn() ? 0 : 1);
    }
    pids_.push_back(pid);
  }
  // Closing the last writing end wakes all waiting children together. The -1 makes a second call
  // do nothing, which matters because Succeeded calls Go again.
  void Go() {
    if (gate_[1] >= 0) ::close(gate_[1]), ::close(gate_[0]);
    gate_[1] = -1;
  }
  // Opens the gate if that has not happened, waits for the children and tells whether they all
  // returned true. The list is emptied, so the destructor's later call has nothing left to wait
  // for.
  bool Succeeded() {
    Go();
    bool ok = true;
    for (pid_t pid : pids_) {
      int status = 0;
      // ok stands last so that waitpid still runs for the remaining children after one has failed.
      ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    pids_.clear();
    return ok;
  }

 private:
  int gate_[2] = {-1, -1};
  std::vector<pid_t> pids_;
};

TEST(SyncwrightProductSync, TwoSynchronisationsAtOnceAddEachCompanyAndDriveOnce) {
  Machine m;
  ProductInstall product(m);
  AgentSync(m);
  // Protected masters on every drive: each run spends a while reading them.
  product.SetCompanies("C", {{"1", "가나상사"}, {"2", "O'Neil"}, {"3", "Third"}}, true);
  plat::winpath::SetDrive('E', m.root.Folder("driveE"));
  product.SetCompanies("E", {{"100", "Foxtrot"}}, true);
  product.WriteServerList({"C", "D", "E"});

  // Each child builds its own CVaultorySync after the fork, as two separate processes of the agent
  // would.
  auto sync = [] { return CVaultorySync().SyncLedgeraDB(); };
  Children runs;
  runs.Add(sync);
  runs.Add(sync);
  // Both runs must report success, so the one that finds the other at work may not simply give up.
  ASSERT_TRUE(runs.Succeeded());
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where JobName = 'Ledgera(E)' and Del = 0"), 1);
  // Looks for a code that is live twice within one job, which is what two runs would leave if each
  // decided to add before seeing the other's rows.
  EXPECT_EQ(m.Int("select count(*) from (select JobSeq, CompCode from BACKUP_JOB_DETAIL where Del = 0 "
                  "group by JobSeq, CompCode having count(*) > 1)"),
            0);
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL where CompCode = '0003' and Del = 0"), 1);
}

TEST(SyncwrightProductSync, AChoiceSavedDuringASynchronisationIsKept) {
  Machine m;
  ProductInstall product(m);
  AgentSync(m);
  product.SetCompanies("C", {{"1", "가나상사"}, {"2", "O'Neil & Sons"}}, true);
  // The user's save lands while the synchronisation reads the protected company files (or,
  // should this process be held up that long, after it; the result must be the same).
  const auto done = m.root.Path() / "sync-done";
  Children console;
  console.Add([&] {
    auto plain = plat::RuntimeDir() / "plain";
    for (;;) {
      std::error_code ec;
      // Earlier runs leave the plain folder empty, so content in it means that a protected master
      // is being read now. The error_code forms keep a folder that changes between the two calls
      // from throwing.
      bool reading = std::filesystem::exists(plain, ec) && !std::filesystem::is_empty(plain, ec);
      if (reading || std::filesystem::exists(done, ec)) break;
      ::usleep(500);
    }
    auto db = m.Db();
    db.Exec("update BACKUP_JOB_DETAIL set UseYN = 0, ForeverYN = 1, SchTime = '0615' "
            "where JobSeq = 4 and CompCode = '0002'");
    return true;
  });
  // The gate is opened here and not through Succeeded, which would wait for a child that is itself
  // waiting for the synchronisation below.
  console.Go();
  CVaultorySync s;
  EXPECT_TRUE(s.SyncLedgeraDB());
  // Releases the child if it missed the short time in which the plain copy existed.
  synctest::WriteFile(done, "");
  ASSERT_TRUE(console.Succeeded());
  // One row has to carry both changes: the name from the synchronisation, and the switches and the
  // time from the user. Writing back values read before the save would lose the second part.
  EXPECT_EQ(m.Rows("select CompName, UseYN, ForeverYN, SchTime, Del from BACKUP_JOB_DETAIL "
                   "where JobSeq = 4 and CompCode = '0002'"),
            (Rows{{"O'Neil & Sons", "0", "1", "0615", "0"}}));
}

}  // namespace
