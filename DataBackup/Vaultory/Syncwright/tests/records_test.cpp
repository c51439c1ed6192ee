// Job records: statements by state (run against a real job database) and the schedule text.
#include <gtest/gtest.h>

#include "DataBackup/Vaultory/Syncwright/Job.h"
#include "DataBackup/Vaultory/Syncwright/tests/Fixture.h"

using namespace VaultorySync;
using synctest::Machine;

namespace {

// An empty statement means there is nothing to write, and running it here would hide a wrong
// state. The ASSERT leaves this helper alone, not the calling test, which then goes on to its own
// checks.
void Apply(Machine& m, const SqlStatement& s) {
  ASSERT_FALSE(s.empty());
  auto db = m.Db();
  db.Exec(s.sql, s.params);
}

TEST(SyncwrightJobRecords, StatementsCarryValuesAsParametersNeverInTheText) {
  // The name would end a quoted SQL string and add a second statement if it were pasted into the
  // text.
  Job j(7, "O'Neil; drop table BACKUP_JOB --", 0, "*.DBS;", 1, 0, JOBSTATE_NEW);
  SqlStatement s = j.MakeSQL("20260105090000000001");
  EXPECT_EQ(s.sql.find("O'Neil"), std::string::npos);
  // Seven values for a new job: number, name, type, masks, use flag, delete flag and stamp.
  EXPECT_EQ(s.params.size(), 7u);
  JobDetail d(3, 7, "C:\\it's\\", "0001", "O'Neil", 1, 2, "1800", 0, 0, 0, JOBSTATE_NEW);
  SqlStatement ds = d.MakeSQL(7, "20260105090000000001");
  EXPECT_EQ(ds.sql.find("it's"), std::string::npos);
  // A new detail has twelve: the eleven columns read back in the detail test below, and the stamp.
  EXPECT_EQ(ds.params.size(), 12u);
}

TEST(SyncwrightJobRecords, JobStatesWriteOnlyTheirColumns) {
  Machine m;
  Job j(5, "O'Neil books", 1, "*.DBS;", 1, 0, JOBSTATE_NEW);
  Apply(m, j.MakeSQL("20260105090000000001"));
  EXPECT_EQ(m.Rows("select Seq, JobName, Type, Src_Ext, UseYN, Del, LastDt from BACKUP_JOB"),
            (std::vector<std::vector<std::string>>{
                {"5", "O'Neil books", "1", "*.DBS;", "1", "0", "20260105090000000001"}}));

  // An update writes name, masks and stamp only: a changed Type or UseYN stays as stored.
  j.State = JOBSTATE_UPDATE;
  j.JobName = "Renamed";
  j.Src_Ext = "*.*";
  j.Type = 3;
  j.UseYN = 0;
  Apply(m, j.MakeSQL("20260105090000000002"));
  EXPECT_EQ(m.Rows("select JobName, Type, Src_Ext, UseYN, Del, LastDt from BACKUP_JOB where Seq = 5"),
            (std::vector<std::vector<std::string>>{{"Renamed", "1", "*.*", "1", "0", "20260105090000000002"}}));

  // Deleting keeps the row and sets Del to 2, so the record can still be selected afterwards.
  j.State = JOBSTATE_DELETE;
  Apply(m, j.MakeSQL("20260105090000000003"));
  EXPECT_EQ(m.Rows("select Del, LastDt from BACKUP_JOB where Seq = 5"),
            (std::vector<std::vector<std::string>>{{"2", "20260105090000000003"}}));

  // States other than new, update and delete give an empty statement, including numbers outside
  // the enumeration. A caller has to check for that before it runs the SQL.
  for (tagJOBSTATE st : {JOBSTATE_NONE, static_cast<tagJOBSTATE>(4), static_cast<tagJOBSTATE>(-1)}) {
    j.State = st;
    EXPECT_TRUE(j.MakeSQL("x").empty());
  }
}

TEST(SyncwrightJobRecords, DetailStatesWriteOnlyTheirColumns) {
  Machine m;
  JobDetail d(11, -1, "C:\\Data\\O'Neil\\", "0001", "O'Neil", 1, 2, "1800", 0, 0, 0, JOBSTATE_NEW);
  // A new detail of a new job takes the job number argument.
  Apply(m, d.MakeSQL(4, "20260105090000000001"));
  EXPECT_EQ(m.Rows("select JobSeq, Seq, Dir, CompCode, CompName, UseYN, SchTime, SchType, Master, ForeverYN, Del "
                   "from BACKUP_JOB_DETAIL"),
            (std::vector<std::vector<std::string>>{
                {"4", "11", "C:\\Data\\O'Neil\\", "0001", "O'Neil", "1", "1800", "2", "0", "0", "0"}}));

  // An update addresses the detail's own JobSeq (not the argument) and leaves CompCode, Master, Del.
  d.JobSeq = 4;
  // The detail now carries job number 4, the number it was stored under; with its first value of
  // -1 the update would not match the row.
  d.State = JOBSTATE_UPDATE;
  d.CompName = "New name";
  d.Dir = "D:\\Moved\\";
  d.UseYN = 0;
  d.SchType = 1;
  d.SchTime = "0930";
  d.ForeverYN = 1;
  // CompCode and Master are changed to show that the stored 0001 and 0 survive the update.
  d.CompCode = "9999";
  d.Master = 1;
  // Job 99 does not exist in this database, so a statement that used the argument would change
  // nothing and the check below would fail.
  Apply(m, d.MakeSQL(99, "20260105090000000002"));
  EXPECT_EQ(m.Rows("select JobSeq, CompName, Dir, UseYN, SchType, SchTime, ForeverYN, CompCode, Master, Del, LastDt "
                   "from BACKUP_JOB_DETAIL"),
            (std::vector<std::vector<std::string>>{{"4", "New name", "D:\\Moved\\", "0", "1", "0930", "1", "0001",
                                                     "0", "0", "20260105090000000002"}}));

  d.State = JOBSTATE_DELETE;
  // The delete too must find its row although the argument names another job.
  Apply(m, d.MakeSQL(99, "20260105090000000003"));
  EXPECT_EQ(m.Int("select Del from BACKUP_JOB_DETAIL where Seq = 11"), 2);
  d.State = JOBSTATE_NONE;
  EXPECT_TRUE(d.MakeSQL(4, "x").empty());
}

TEST(SyncwrightJobRecords, DefaultsOfTheConsoleDetailAndServerInfo) {
  JobDetail d;
  // -1 stands for a number not given yet, while the default state is new, so an untouched detail
  // is one to insert.
  EXPECT_EQ(d.Seq, -1);
  EXPECT_EQ(d.JobSeq, -1);
  EXPECT_EQ(d.UseYN, 1);
  EXPECT_EQ(d.Master, 0);
  EXPECT_EQ(d.ForeverYN, 0);
  EXPECT_EQ(d.Del, 0);
  EXPECT_EQ(d.State, JOBSTATE_NEW);
  ServerInfo s;
  EXPECT_EQ(s.port, 0);
  EXPECT_TRUE(s.drive.empty());
  // 5e9 is more than 32 bits can hold (4,294,967,295), so the size has to be kept in a wider type.
  JobHistory h(1, 2, 3, 1, "20260101", "J", "0001", "C", 5e9, "", 0.0, 1);
  EXPECT_EQ(h.Checked, 0);
  EXPECT_DOUBLE_EQ(h.ZipSize, 5e9);
}

TEST(SyncwrightScheduleText, ParsesKindAndTime) {
  // The first letter gives the kind, D for 2 and H for 1, and any other letter, lower-case d
  // included, gives 0. The rest becomes the time without regard to the kind, so X1200 still yields
  // 1200. An empty text yields 0 and no time.
  struct Case {
    const char* text;
    int type;
    const char* time;
  } cases[] = {
      {"D1800", 2, "1800"}, {"H0930", 1, "0930"}, {"X1200", 0, "1200"},
      {"", 0, ""},          {"d1800", 0, "1800"}, {"D", 2, ""},
  };
  for (const auto& c : cases) {
    ScheduleInfo s = ParseSchedule(c.text);
    EXPECT_EQ(s.SchType, c.type) << c.text;
    EXPECT_EQ(s.SchTime, c.time) << c.text;
  }
}

}  // namespace
