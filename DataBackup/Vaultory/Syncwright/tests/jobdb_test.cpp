// The job-database class: the console's load/edit/save flow, numbering, configuration,
// history, summary and write stamps.
#include <gtest/gtest.h>

#include <algorithm>

#include "DataBackup/Vaultory/Syncwright/VaultorySync.h"
#include "DataBackup/Vaultory/Syncwright/tests/Fixture.h"
#include "platform/clock.h"

using namespace VaultorySync;
using synctest::Machine;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Seconds and milliseconds default to 0, so a test names only the parts of the time it depends on.
plat::LocalTime At(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  plat::LocalTime t;
  t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s, t.millisecond = ms;
  return t;
}

// Two live jobs, one deleted job with the highest numbers of both tables.
void Seed(Machine& m) {
  // Detail numbers run on over the jobs: 1 and 2 belong to job 1, and 3 belongs to job 2.
  m.AddJob(1, "Docs", JOBTYPE_FOLDER);
  m.AddDetail(1, 1, "C:\\Docs\\", "", "Docs", 1);
  m.AddDetail(1, 2, "C:\\Docs\\A\\", "A", "A", 0);
  m.AddJob(2, "Books", JOBTYPE_FOLDER);
  m.AddDetail(2, 3, "C:\\Books\\", "", "Books", 1);
  // Del 2 marks a deleted row. Since these rows hold the highest numbers, the next job must become
  // 10 and the next detail 21; counting only live rows would give 3 and 4.
  m.AddJob(9, "Old", JOBTYPE_FOLDER, 2);
  m.AddDetail(9, 20, "C:\\Old\\", "", "Old", 1, 2, "1800", 2);
}

// Follows one editing session: load the lists, change them in memory, save them once, then compare
// the stored rows. The save works out what to do by comparing the lists with what was loaded.
TEST(SyncwrightConsoleFlow, LoadEditSaveAddsRenamesAndRemovesJobs) {
  Machine m;
  Seed(m);
  CVaultorySync s;
  s.LoadJobInfoFromDB();
  std::vector<Job> jobs;
  CVaultorySync::DetailMap details;
  // The table holds three jobs, but the deleted job 9 is not loaded.
  ASSERT_EQ(s.LoadJobAndJobDetail(jobs, details), 2);
  ASSERT_EQ(jobs[0].Seq, 1);
  ASSERT_EQ(details[1].size(), 2u);
  EXPECT_EQ(details[1][0].CompCode, "");  // ordered by code
  EXPECT_EQ(details[1][1].CompCode, "A");

  // Rename job 1, add a detail to it (not stored: details of kept jobs are only updated),
  // drop job 2, add two new jobs with two details each.
  jobs[0].JobName = "Documents";
  // This change to a loaded detail must reach the table, unlike the detail added after it.
  details[1][1].UseYN = 0;
  details[1].push_back(JobDetail(-1, 1, "C:\\Docs\\B\\", "B", "B", 1, 2, "1800", 0, 0, 0, JOBSTATE_NEW));
  // Taking a job out of the list is how it gets deleted. The row is not removed: job 2 and its
  // detail 3 stay in their tables with Del 2.
  jobs.erase(jobs.begin() + 1);
  details.erase(2);
  for (const char* name : {"New one", "New two"}) {
    // Called twice before anything is saved, so the second call must give another key. With equal
    // keys the second job's details would replace the first one's in the map.
    int temp = s.GetNewJobSeq();
    jobs.emplace_back(temp, name, JOBTYPE_FOLDER, "*.*", 1, 0, JOBSTATE_NEW);
    // No detail or job number is filled in. The save takes the job from the map key and draws the
    // detail numbers itself.
    JobDetail master;
    master.Dir = std::string("C:\\") + name + "\\";
    master.CompName = name;
    master.Master = 1;
    master.SchType = 2;
    master.SchTime = "2100";
    details[temp] = {master, master};
    details[temp][1].CompCode = "sub";
  }
  ASSERT_TRUE(s.SaveJobAndJobDetail(jobs, details));
  // The kept job leaves the save marked as updated, while the added one is still marked as new.
  EXPECT_EQ(jobs[0].State, JOBSTATE_UPDATE);
  EXPECT_EQ(jobs[1].State, JOBSTATE_NEW);

  EXPECT_EQ(m.Rows("select Seq, JobName, Del from BACKUP_JOB order by Seq"),
            (Rows{{"1", "Documents", "0"}, {"2", "Books", "2"}, {"9", "Old", "2"}, {"10", "New one", "0"},
                  {"11", "New two", "0"}}));
  // New details numbered above every row (the deleted 20 included), consecutively, under their jobs.
  EXPECT_EQ(m.Rows("select JobSeq, Seq, CompCode, Del, SchType, SchTime from BACKUP_JOB_DETAIL where Seq > 20 "
                   "order by Seq"),
            (Rows{{"10", "21", "", "0", "2", "2100"},
                  {"10", "22", "sub", "0", "2", "2100"},
                  {"11", "23", "", "0", "2", "2100"},
                  {"11", "24", "sub", "0", "2", "2100"}}));
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL where CompCode = 'B'"), 0);
  // Detail 2 carries the changed UseYN, and detail 3 was marked deleted along with its job.
  EXPECT_EQ(m.Rows("select Seq, UseYN, Del from BACKUP_JOB_DETAIL where JobSeq in (1, 2) order by Seq"),
            (Rows{{"1", "1", "0"}, {"2", "0", "0"}, {"3", "1", "2"}}));
  // Every written row carries a distinct 20-digit stamp.
  auto stamps = m.Rows("select LastDt from BACKUP_JOB_DETAIL where Seq <> 20 union all "
                       "select LastDt from BACKUP_JOB where Seq <> 9");
  // Eleven stamps are expected: details 1 to 3 and 21 to 24, and jobs 1, 2, 10 and 11. Detail 20
  // and job 9 are left out of the query because the save does not touch them and they keep the
  // stamp of the seed.
  std::set<std::string> distinct;
  for (auto& r : stamps) {
    EXPECT_EQ(r[0].size(), 20u);
    distinct.insert(r[0]);
  }
  EXPECT_EQ(distinct.size(), stamps.size());
}

// Saving has to write the drawn numbers back into the caller's lists. Otherwise a second save of
// the same lists could not find the rows of the first and would not update them.
TEST(SyncwrightConsoleFlow, ASecondSaveOfTheSameListsUpdatesTheNewRows) {
  Machine m;
  Seed(m);
  CVaultorySync s;
  s.LoadJobInfoFromDB();
  std::vector<Job> jobs;
  CVaultorySync::DetailMap details;
  s.LoadJobAndJobDetail(jobs, details);
  int temp = s.GetNewJobSeq();
  // The key must not belong to a loaded job, or the new job would be mixed up with a stored one.
  EXPECT_EQ(s.Jobs().count(temp), 0u);
  jobs.emplace_back(temp, "Added", JOBTYPE_FOLDER, "*.*", 1, 0, JOBSTATE_NEW);
  details[temp] = {JobDetail(-1, temp, "C:\\Added\\", "", "Added", 1, 2, "1800", 1, 0, 0, JOBSTATE_NEW)};
  ASSERT_TRUE(s.SaveJobAndJobDetail(jobs, details));
  // The caller's lists now carry the stored numbers.
  EXPECT_EQ(jobs.back().Seq, 10);
  ASSERT_EQ(details.count(10), 1u);
  // The details move from their temporary key to 10. Key 3, the next after the highest live job,
  // must not be left behind holding a copy.
  EXPECT_EQ(details.count(3), 0u);
  EXPECT_EQ(details[10][0].Seq, 21);
  EXPECT_EQ(details[10][0].JobSeq, 10);

  // The page keeps its lists and saves again later: the edit reaches the new rows.
  jobs.back().JobName = "Added and renamed";
  details[10][0].SchTime = "0700";
  ASSERT_TRUE(s.SaveJobAndJobDetail(jobs, details));
  EXPECT_EQ(m.Rows("select Seq, JobName, Del from BACKUP_JOB where Seq >= 3 order by Seq"),
            (Rows{{"9", "Old", "2"}, {"10", "Added and renamed", "0"}}));
  EXPECT_EQ(m.Rows("select JobSeq, Seq, SchTime from BACKUP_JOB_DETAIL where Seq >= 20 order by Seq"),
            (Rows{{"9", "20", "1800"}, {"10", "21", "0700"}}));
  // Jobs 1, 2, 9 and 10. A second insert of the added job would make it five.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB"), 4);
}

// The console's page stays open while jobs are added and saved one by one, over a table holding a
// deleted job, while another writer (the agent finding a new drive) inserts a job between the saves.
TEST(SyncwrightConsoleFlow, JobsAddedAcrossSavesBesideAnotherWriterAreAllKept) {
  // The cases vary what holds the highest number and when the other writer comes in: a deleted job
  // on top without another writer, a deleted job on top with an insert before the first save, only
  // live jobs with an insert after the first save, and an empty table with an insert after the
  // first save.
  struct Case {
    std::vector<std::pair<int, int>> seed;  // Seq, Del
    // The loop index starts at 0, so -1 means that the other writer does not appear.
    int otherWriterAfter;                   // the other writer inserts after this many console saves
  } cases[] = {
      {{{1, 0}, {2, 2}}, -1},
      {{{1, 0}, {2, 0}, {3, 2}}, 0},
      {{{1, 0}, {2, 0}}, 1},
      {{}, 1},
  };
  for (const auto& c : cases) {
    Machine m;
    for (auto [seq, del] : c.seed) {
      m.AddJob(seq, "Seed" + std::to_string(seq), JOBTYPE_FOLDER, del);
      // The detail takes its job's number and deletion mark, so deleted seeds raise the highest
      // number of both tables.
      m.AddDetail(seq, seq, "C:\\Seed" + std::to_string(seq) + "\\", "", "Seed", 1, 2, "1800", del);
    }
    CVaultorySync s;
    s.LoadJobInfoFromDB();
    std::vector<Job> jobs;
    CVaultorySync::DetailMap details;
    s.LoadJobAndJobDetail(jobs, details);
    const std::vector<std::string> names{"A", "B", "C", "D"};
    for (size_t i = 0; i < names.size(); ++i) {
      // At the top of pass i the console has done i saves, so the insert falls exactly between two
      // of them.
      if (static_cast<int>(i) == c.otherWriterAfter) {
        // A separate object that has loaded nothing stands for the other process. The console's
        // object is not told about the insert and has to cope at its next save.
        CVaultorySync agent;
        std::vector<Job> add{Job(1, "Agent", JOBTYPE_FOLDER, "*.*", 1, 0, JOBSTATE_NEW)};
        CVaultorySync::DetailMap addDetails;
        addDetails[1] = {JobDetail(-1, -1, "C:\\Agent\\", "", "Agent", 1, 0, "", 1, 0, 0, JOBSTATE_NEW)};
        ASSERT_TRUE(agent.InsertUpdate(add, addDetails));
      }
      int temp = s.GetNewJobSeq();
      // Checked again after each save because the stored numbers replace the temporary ones in the
      // list. In the first case job A is stored as 3, above the deleted 2, so the next key must
      // not be 3.
      for (const Job& j : jobs) ASSERT_NE(j.Seq, temp) << "a temporary key equals a listed job";
      jobs.emplace_back(temp, names[i], JOBTYPE_FOLDER, "*.*", 1, 0, JOBSTATE_NEW);
      details[temp] = {JobDetail(-1, temp, "C:\\" + names[i] + "\\", "", names[i], 1, 2, "1800", 1, 0, 0,
                                 JOBSTATE_NEW)};
      ASSERT_TRUE(s.SaveJobAndJobDetail(jobs, details));
    }
    // Every job the user added is stored once, live, under its own name with its own detail;
    // nothing stored before was renamed or deleted.
    for (const std::string& name : names) {
      // The join gives 1 only if both job and detail are stored once, live and linked. A lost job
      // gives 0 and a doubled one gives 2.
      EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB j join BACKUP_JOB_DETAIL d on d.JobSeq = j.Seq "
                      "where j.JobName = ? and d.CompName = ? and j.Del = 0 and d.Del = 0",
                      {name, name}),
                1)
          << name << " lost (case with " << c.seed.size() << " seeded jobs)";
    }
    // Four console jobs, one more if the other writer ran, plus the live seeds. In the second case
    // that is 4 + 1 + 2 = 7.
    EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where Del = 0"),
              static_cast<int>(names.size()) + (c.otherWriterAfter >= 0 ? 1 : 0) +
                  static_cast<int>(std::count_if(c.seed.begin(), c.seed.end(), [](auto p) { return p.second == 0; })));
    // Deleted seeds are checked too: a new job that took over one of their numbers would show up
    // here as a changed name.
    for (auto [seq, del] : c.seed) {
      EXPECT_EQ(m.Scalar("select JobName from BACKUP_JOB where Seq = ?", {int64_t{seq}}), "Seed" + std::to_string(seq));
    }
    if (c.otherWriterAfter >= 0) {
      EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where JobName = 'Agent' and Del = 0"), 1);
    }
  }
}

// With no rows there is no highest number to count from, so both tables must start at 1.
TEST(SyncwrightConsoleFlow, EmptyTableGivesTheFirstJobNumberOne) {
  Machine m;
  CVaultorySync s;
  s.LoadJobInfoFromDB();
  std::vector<Job> jobs{Job(s.GetNewJobSeq(), "First", JOBTYPE_FOLDER, "*.*", 1, 0, JOBSTATE_NEW)};
  CVaultorySync::DetailMap details;
  details[jobs[0].Seq] = {JobDetail(-1, -1, "C:\\F\\", "", "F", 1, 0, "", 1, 0, 0, JOBSTATE_NEW)};
  ASSERT_TRUE(s.SaveJobAndJobDetail(jobs, details));
  // The join has no condition, so a single result row also proves that each table holds exactly
  // one row.
  EXPECT_EQ(m.Rows("select j.Seq, d.Seq, d.JobSeq from BACKUP_JOB j, BACKUP_JOB_DETAIL d"), (Rows{{"1", "1", "1"}}));
}

TEST(SyncwrightConsoleFlow, AFailedSaveWritesNothingAndSaysSo) {
  Machine m;
  Seed(m);
  {
    auto db = m.Db();
    // The trigger refuses inserts into the detail table only. Job rows can still be written, so
    // the failure comes in the middle of the save.
    db.Exec("create trigger refuse before insert on BACKUP_JOB_DETAIL begin select raise(abort, 'refused'); end");
  }
  CVaultorySync s;
  s.LoadJobInfoFromDB();
  std::vector<Job> jobs;
  CVaultorySync::DetailMap details;
  s.LoadJobAndJobDetail(jobs, details);
  jobs.erase(jobs.begin() + 1);  // would delete job 2
  // The key 50 is picked by hand; it only has to match the one used in the details map.
  jobs.emplace_back(50, "New", JOBTYPE_FOLDER, "*.*", 1, 0, JOBSTATE_NEW);
  details[50] = {JobDetail(-1, -1, "C:\\N\\", "", "N", 1, 0, "", 1, 0, 0, JOBSTATE_NEW)};
  EXPECT_FALSE(s.SaveJobAndJobDetail(jobs, details));
  // Neither the new job (before its details) nor the deletion of job 2 was committed.
  EXPECT_EQ(m.Rows("select Seq, Del from BACKUP_JOB order by Seq"), (Rows{{"1", "0"}, {"2", "0"}, {"9", "2"}}));
  // The one deleted detail is number 20 from the seed. Detail 3 of job 2 must not have joined it.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL where Del = 2"), 1);
  // The loaded state is kept, so a later save starts from what is stored.
  EXPECT_EQ(s.Jobs().size(), 2u);
  // Job 2 must not stay marked for deletion in memory after the failure.
  EXPECT_EQ(s.Jobs().at(2).State, JOBSTATE_NONE);
}

// Job 7 does not exist and gives 0. Job 1 gives 1, and the new state is set on both of its loaded
// details.
TEST(SyncwrightConsoleFlow, ChangeJobDetailState) {
  Machine m;
  Seed(m);
  CVaultorySync s;
  s.LoadJobInfoFromDB();
  EXPECT_EQ(s.ChangeJobDetailState(7, JOBSTATE_DELETE), 0);
  EXPECT_EQ(s.ChangeJobDetailState(1, JOBSTATE_DELETE), 1);
  for (const auto& d : s.Details().at(1)) EXPECT_EQ(d.State, JOBSTATE_DELETE);
}

// Uses a bare root in place of a Machine, so no install path is registered and no database exists.
// Loading leaves the lists empty, writing returns false, and even the schedule key gives an empty
// string where an installed machine would give its default.
TEST(SyncwrightConsoleFlow, NoInstallFolderDoesNothing) {
  testing_support::ScopedMachineRoot root;
  CVaultorySync s;
  EXPECT_FALSE(s.DatabaseHostPath().has_value());
  s.LoadJobInfoFromDB();
  EXPECT_TRUE(s.Jobs().empty());
  EXPECT_FALSE(s.DBExecuteSQL({"insert into BACKUP_JOB (Seq) values (?)", {int64_t{1}}}));
  EXPECT_EQ(s.SelectConfigValue("DEFSCHEDULE"), "");
}

// ---------------------------------------------------------------- configuration

TEST(SyncwrightConfigTable, DefaultsAreFilledAndStored) {
  Machine m;
  CVaultorySync s;
  tagCONFIGINFO info;
  // One call does two things: it fills the structure and stores the defaults that were missing
  // from the table.
  s.InitConfigTable(&info);
  // ID has no default. It stays empty and is not among the six rows stored below.
  EXPECT_EQ(info.ID, "");
  EXPECT_EQ(info.DEFSCHEDULE, "D1800");
  EXPECT_EQ(info.SYSTEMAUTOQUIT, "0");
  EXPECT_EQ(info.QUITSTANDARDTIME, "0600");
  EXPECT_EQ(info.CPUPRIORITYLOWEST, "0");
  EXPECT_EQ(info.REMOTE, "0");
  // This default is built from the install folder of the registry, not a fixed text.
  EXPECT_EQ(info.RESTOREDIR, "C:\\Vaultory\\restore\\");
  EXPECT_EQ(m.Rows("select Key, Value from BACKUP_CONFIG order by Key"),
            (Rows{{"CPUPRIORITYLOWEST", "0"},
                  {"DEFSCHEDULE", "D1800"},
                  {"QUITSTANDARDTIME", "0600"},
                  {"REMOTE", "0"},
                  {"RESTOREDIR", "C:\\Vaultory\\restore\\"},
                  {"SYSTEMAUTOQUIT", "0"}}));
}

TEST(SyncwrightConfigTable, StoredValuesWinAndEmptyOnesReadAsDefault) {
  Machine m;
  {
    auto db = m.Db();
    // An empty value, a key without a default and a key with its own value: the three situations
    // in which a row already exists.
    db.Exec("insert into BACKUP_CONFIG (Key, Value) values ('REMOTE', ''), ('ID', 'kim'), ('DEFSCHEDULE', 'H0930')");
  }
  CVaultorySync s;
  tagCONFIGINFO info;
  s.InitConfigTable(&info);
  EXPECT_EQ(info.ID, "kim");
  EXPECT_EQ(info.DEFSCHEDULE, "H0930");
  EXPECT_EQ(info.REMOTE, "0");
  // The default replaces the empty value only in the structure; the stored row stays empty.
  EXPECT_EQ(m.Scalar("select Value from BACKUP_CONFIG where Key = 'REMOTE'"), "");
  EXPECT_EQ(m.Int("select count(*) from BACKUP_CONFIG"), 7);  // three stored, four defaults added

  // Four fields are changed, but the save writes only two of them: the schedule and the restore
  // folder. The quit time and the ID keep their stored values.
  info.DEFSCHEDULE = "D0700";
  info.QUITSTANDARDTIME = "2300";
  // The quote in the path checks that values reach the statement without breaking it.
  info.RESTOREDIR = "D:\\O'Neil's restore\\";
  info.ID = "someone";
  ASSERT_TRUE(s.SaveConfigTable(&info));
  EXPECT_EQ(s.SelectConfigValue("DEFSCHEDULE"), "D0700");
  EXPECT_EQ(s.SelectConfigValue("QUITSTANDARDTIME"), "0600");
  EXPECT_EQ(s.SelectConfigValue("RESTOREDIR"), "D:\\O'Neil's restore\\");
  EXPECT_EQ(s.SelectConfigValue("ID"), "kim");
  // The existing row is replaced; a second row with the same key would make later reads ambiguous.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_CONFIG where Key = 'RESTOREDIR'"), 1);
}

TEST(SyncwrightConfigTable, SelectStoresOnlyTheDefaultSchedule) {
  Machine m;
  CVaultorySync s;
  // Keys are matched by exact case, so the lower-case spelling is an unknown key: it gives an
  // empty string and stores nothing.
  EXPECT_EQ(s.SelectConfigValue("defschedule"), "");
  EXPECT_EQ(m.Int("select count(*) from BACKUP_CONFIG"), 0);
  // Reading this key when it is missing also inserts its default, so here a read changes the
  // table.
  EXPECT_EQ(s.SelectConfigValue("DEFSCHEDULE"), "D1800");
  EXPECT_EQ(m.Rows("select Key, Value from BACKUP_CONFIG"), (Rows{{"DEFSCHEDULE", "D1800"}}));
  EXPECT_EQ(s.SelectConfigValue("NAME"), "");
}

// ---------------------------------------------------------------- history

void SeedRuns(Machine& m) {
  // Job 1 has two company details and job 2 a plain folder, so the tests can filter by job type,
  // by company and by job name.
  m.AddJob(1, "Ledgera(C)", JOBTYPE_LEDGERA);
  m.AddDetail(1, 1, "C:\\HollinDB\\Ledgera\\0001\\", "0001", "O'Neil", 0);
  m.AddDetail(1, 2, "C:\\HollinDB\\Ledgera\\0002\\", "0002", "가나", 0);
  m.AddJob(2, "Docs", JOBTYPE_FOLDER);
  m.AddDetail(2, 3, "C:\\Docs\\", "", "Docs", 1);
  auto db = m.Db();
  // Runs 1 and 5 lie just outside January 2026, and run 2 starts exactly at its first midnight.
  // Run 3 has a 17-digit time with milliseconds while the others have 14 digits, so comparisons
  // must cope with both lengths.
  struct Run {
    int seq;
    const char* time;
  } runs[] = {{1, "20251231235959"}, {2, "20260101000000"}, {3, "20260115123000000"}, {4, "20260131235959"},
              {5, "20260201000000"}};
  for (auto& r : runs) {
    db.Exec("insert into BACKUP_START_LOG (Seq, Time, Type, Result) values (?, ?, 0, 1)", {int64_t{r.seq}, r.time});
  }
  int seq = 0;
  // Rows are numbered 1 to 7 in the order of the calls, and the tests below name them by these
  // numbers. The arguments are run, job, detail, result, size, permanent flag and type.
  auto detail = [&](int start, int job, int jd, int result, int64_t size, int forever, const char* type) {
    db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq, StartSeq, JobSeq, JobDetailSeq, Result, ForeverYN, ZipSize, "
            "FileCount, Type) values (?, ?, ?, ?, ?, ?, ?, 3, ?)",
            {int64_t{++seq}, int64_t{start}, int64_t{job}, int64_t{jd}, int64_t{result}, int64_t{forever}, size,
             std::string(type)});
  };
  detail(1, 1, 1, 1, 10, 0, "A");
  detail(2, 1, 1, 1, 5000000000LL, 0, "A");  // seq 2: a run at midnight of the first day
  detail(2, 2, 3, 1, 20, 1, "A");
  detail(3, 1, 2, 1, 30, 0, "P");
  detail(3, 2, 3, -1, 40, 0, "P");  // not successful
  detail(4, 1, 1, 1, 50, 0, "P");
  detail(5, 1, 1, 1, 60, 0, "P");
}

TEST(SyncwrightHistory, BoundsByMonthIncludeMidnightOfTheFirstDay) {
  Machine m;
  SeedRuns(m);
  CVaultorySync s;
  std::vector<JobHistory> h;
  // The bounds are dates written as numbers, both days included. Runs 2, 3 and 4 fall inside with
  // rows 2 to 6, and row 5 drops out because its result is -1, which leaves four.
  s.LoadJobHistory(HISTORY_ALL, 20260101, 20260131, h);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].Time, "20260101000000");
  EXPECT_EQ(h[0].Seq, 2);
  EXPECT_EQ(h[0].StartSeq, 2);
  EXPECT_EQ(h[0].CompName, "O'Neil");
  EXPECT_DOUBLE_EQ(h[0].ZipSize, 5000000000.0);  // above 2 GiB
  EXPECT_EQ(h[0].StatusText, "");
  EXPECT_EQ(h[0].Checked, 0);
  std::vector<int> groups, seqs;
  for (auto& r : h) groups.push_back(r.RowGroup), seqs.push_back(r.Seq);
  EXPECT_EQ(seqs, (std::vector<int>{2, 3, 4, 6}));
  // The group value flips between 1 and 0 whenever the run changes. Rows 2 and 3 share run 2 and
  // get 1, row 4 of run 3 gets 0, and row 6 of run 4 gets 1 again.
  EXPECT_EQ(groups, (std::vector<int>{1, 1, 0, 1}));
}

TEST(SyncwrightHistory, ConsoleFiltersSearchKindAndPermanent) {
  Machine m;
  SeedRuns(m);
  CVaultorySync s;
  std::vector<JobHistory> h;
  // The search ignores case and matches part of the company name, so "neil" finds O'Neil in rows 2
  // and 6. A job type of -1 sets no limit.
  s.LoadJobHistory(20260101, 20260131, "neil", -1, false, h);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].CompName, "O'Neil");
  // The output list is the one already filled by the call before, so a size of 1 also shows that
  // old entries are dropped.
  s.LoadJobHistory(20260101, 20260131, "", JOBTYPE_FOLDER, false, h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].JobName, "Docs");
  // With the flag set, only row 3 remains, the one stored as permanent.
  s.LoadJobHistory(20000101, 99991231, "", -1, true, h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Seq, 3);
  // With the flag off, permanent rows are included as well: seven rows less the failed one make
  // six.
  s.LoadJobHistory(20000101, 99991231, "", -1, false, h);
  EXPECT_EQ(h.size(), 6u);
  EXPECT_EQ(h.front().JobName, "Docs");  // ordered by job name first
}

// ---------------------------------------------------------------- summary

TEST(SyncwrightBackupSummary, NextScheduleWithAnInjectedClock) {
  Machine m;
  SeedRuns(m);
  // Half an hour before midnight on the last day of a month, so that "tomorrow" also has to change
  // the month.
  plat::FakeClock clock(At(2026, 1, 31, 23, 30));
  // At 23:30 a daily 2200 has passed and moves to February 1, while 2345 is still due today. A
  // daily 0000 comes before tomorrow's 2200 and wins. In the fourth case a schedule of type 1 goes
  // before the daily one, and 0200 is given, not 0000. Without a schedule the output is left
  // alone.
  struct Case {
    std::vector<std::pair<int, std::string>> schedules;  // SchType, SchTime of the three details
    std::string next;
  } cases[] = {
      {{{2, "2200"}, {2, "2200"}, {0, ""}}, "D202602012200"},
      {{{2, "2200"}, {2, "2345"}, {0, ""}}, "D202601312345"},
      {{{2, "0000"}, {2, "2200"}, {0, ""}}, "D202602010000"},
      {{{2, "2200"}, {1, "0200"}, {1, "0000"}}, "H0200"},
      {{{0, ""}, {0, ""}, {0, ""}}, "unchanged"},
  };
  for (const auto& c : cases) {
    {
      auto db = m.Db();
      for (int i = 0; i < 3; ++i) {
        db.Exec("update BACKUP_JOB_DETAIL set SchType = ?, SchTime = ? where Seq = ?",
                {int64_t{c.schedules[i].first}, c.schedules[i].second, int64_t{i + 1}});
      }
    }
    CVaultorySync s(clock);
    // The preset text makes it visible when the call does not write the next time.
    std::string jobs, last, first, next = "unchanged";
    s.GetBackupInfo(jobs, last, first, next);
    EXPECT_EQ(next, c.next);
    // The newest and oldest times come from runs 5 and 1, whatever the clock says.
    EXPECT_EQ(last, "0_20260201000000");
    EXPECT_EQ(first, "0_20251231235959");
    // Counts jobs, not details: details 1 and 2 belong to the same job and add at most one. The
    // first case gives "2_1", the fourth "2_2" and the last "2_0".
    int scheduledJobs = (c.schedules[0].first != 0 || c.schedules[1].first != 0) + (c.schedules[2].first != 0);
    EXPECT_EQ(jobs, "2_" + std::to_string(scheduledJobs));
  }
}

TEST(SyncwrightBackupSummary, ConsoleFormReadsTheCachedKeys) {
  Machine m;
  SeedRuns(m);
  {
    auto db = m.Db();
    // The stored last backup differs from the newest run in the log, February 1, so the result
    // shows which of the two was used.
    db.Exec("insert into BACKUP_CONFIG (Key, Value) values ('LastBackup', '1_20260131235959'), "
            "('RestoreDt', '2026/01/01'), ('TotSize', '1500000000'), ('ForeverSize', '2500000000000')");
  }
  plat::FakeClock clock(At(2026, 1, 31, 10, 0));
  CVaultorySync s(clock);
  std::string jobs, last, restore, next, total, permanent;
  s.GetBackupInfo(jobs, last, restore, next, total, permanent);
  EXPECT_EQ(jobs, "2_2");
  EXPECT_EQ(last, "1_20260131235959");
  EXPECT_EQ(restore, "0_2026/01/01");
  // The details still have the helper's default, daily at 1800, and at 10:00 that is due the same
  // day.
  EXPECT_EQ(next, "D202601311800");
  // Sizes are divided by 1,000,000,000 and printed with six decimals: 1500000000 becomes 1.500000
  // and 2500000000000 becomes 2500.000000.
  EXPECT_EQ(total, "1.500000");
  EXPECT_EQ(permanent, "2500.000000");
}

TEST(SyncwrightBackupSummary, CurrentBackupDetailsAndVersion) {
  Machine m;
  {
    auto db = m.Db();
    db.Exec("insert into BACKUP_SCH_LOG (BackUpSeq, JobSeq, JobDetailSeq) values (1, 1, 4), (1, 1, 7)");
  }
  CVaultorySync s;
  // The 99 put in beforehand must vanish, so the call replaces the list instead of adding to it.
  // The numbers returned are those of the details, not of the job.
  std::vector<int> seqs{99};
  s.GetCurrentBackupSeq(seqs);
  EXPECT_EQ(seqs, (std::vector<int>{4, 7}));
  // Without an Update.ini in the install folder a built-in version is returned. Once the file
  // exists, the same object gives the new value, so the first answer is not kept.
  EXPECT_EQ(s.GetVersion(), "2012020100");
  synctest::WriteFile(m.Host("C:\\Vaultory\\Update.ini"), "[VERSION]\r\nVersion=2026010500\r\n");
  EXPECT_EQ(s.GetVersion(), "2026010500");
}

// ---------------------------------------------------------------- write stamps

TEST(SyncwrightWriteStamps, FixedWidthAndIncreasingThroughBurstsAndClockSteps) {
  Machine m;
  plat::FakeClock clock(At(2026, 12, 31, 23, 59, 59, 999));
  CVaultorySync s(clock);
  // A stamp is 17 digits of local time down to the millisecond, followed by a three-digit counter
  // that starts at 001.
  EXPECT_EQ(s.GetLocalTime(), "20261231235959999001");
  std::string prev = s.GetLocalTime();
  EXPECT_EQ(prev, "20261231235959999002");
  // Two stamps are used up, so passes 0 to 996 finish the counter of the first millisecond at 999.
  // The next 999 passes fill millisecond 000 of the new year, and the remaining 504 fall into
  // millisecond 001, which is the prefix expected below.
  for (int i = 0; i < 2500; ++i) {
    // The clock is now behind the last stamp. The stamps must go on from that one and not follow
    // the clock back.
    if (i == 1200) clock.SetLocal(At(2026, 12, 31, 22, 0));  // the clock steps back an hour
    std::string st = s.GetLocalTime();
    ASSERT_EQ(st.size(), 20u);
    // Comparing as strings matches the order in time only because the width is fixed at 20 digits.
    ASSERT_GT(st, prev);
    prev = st;
  }
  // The 999 stamps of the last millisecond of the year ran out: the next millisecond follows.
  EXPECT_EQ(prev.substr(0, 17), "20270101000000001");
  // The clock is ahead of the last stamp again, so its time is used and the counter restarts at
  // 001.
  clock.SetLocal(At(2027, 1, 1, 0, 0, 5));
  EXPECT_EQ(s.GetLocalTime(), "20270101000005000001");
}

TEST(SyncwrightDbExec, ScalarAndListExecution) {
  Machine m;
  CVaultorySync s;
  // Starts at -1 to show that the call really writes the 0.
  int v = -1;
  EXPECT_EQ(s.DBExecScalar({"select max(Seq) from BACKUP_JOB", {}}, &v), 1);
  EXPECT_EQ(v, 0);  // an empty table's maximum reads as 0
  // An empty list has nothing that could fail and counts as success.
  EXPECT_TRUE(s.DBExecuteSQL(std::vector<SqlStatement>{}));
  // The first statement is valid and the second names a table that does not exist. The list runs
  // as one transaction, so the valid insert must not remain either.
  EXPECT_FALSE(s.DBExecuteSQL(std::vector<SqlStatement>{
      {"insert into BACKUP_JOB (Seq, JobName) values (?, ?)", {int64_t{1}, std::string("a")}},
      {"insert into NO_SUCH_TABLE values (1)", {}}}));
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB"), 0);  // rolled back as a whole
  // An empty string passes as digits, so a caller that needs a number has to check for emptiness
  // itself.
  EXPECT_EQ(CVaultorySync::IsDigit(""), 1);
  EXPECT_EQ(CVaultorySync::IsDigit("0123"), 1);
  EXPECT_EQ(CVaultorySync::IsDigit("12a"), 0);
}

}  // namespace
