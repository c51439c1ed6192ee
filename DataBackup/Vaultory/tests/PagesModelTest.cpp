// The job management, backup, restore and chart pages' models: rule tables without a database,
// and the job database's console queries on real SQLite files.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "DataBackup/Vaultory/model/BackupModel.h"
#include "DataBackup/Vaultory/model/ChartModel.h"
#include "DataBackup/Vaultory/model/Folders.h"
#include "DataBackup/Vaultory/model/JobManagerModel.h"
#include "DataBackup/Vaultory/model/RestoreModel.h"
#include "DataBackup/Vaultory/tests/ConsoleFixture.h"
#include "platform/winpath.h"

namespace vaultory {
namespace {

using VaultorySync::JobHistory;

// ---------------------------------------------------------------- job management

TEST(JobRules, RootPathCuts) {
  // Types 0 and 1 are cut at a marker found without regard to letter case. Type 0 keeps the path
  // up to and including the first ledgera, even when a second one follows, and type 1 stops before
  // the data folder. Types 2 and 3 come back whole even where the path holds one of those markers.
  const struct {
    int type;
    const char* dir;
    const char* root;
  } cases[] = {
      {0, "C:\\LG\\LEDGERA\\DATA\\0001\\", "C:\\LG\\LEDGERA"},
      {0, "C:\\Program Files\\Ledgera\\LEDGERA\\DATA\\", "C:\\Program Files\\Ledgera"},  // the first one
      {0, "c:\\apps\\ledgera\\x\\ledgera\\data", "c:\\apps\\ledgera"},  // first occurrence, own case
      {1, "D:\\RUX_DB\\Data\\0001\\", "D:\\RUX_DB"},
      {1, "D:\\RUX_DB\\", "D:\\RUX_DB\\"},  // no marker: whole
      {4, "C:\\Tallyx\\db\\shop\\", "C:\\Tallyx\\db"},
      {2, "C:\\docs\\DATA\\", "C:\\docs\\DATA\\"},
      {3, "C:\\LEDGERA\\x", "C:\\LEDGERA\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutRootPath(c.type, c.dir), c.root) << c.type << " " << c.dir;
}

// These helpers share one form of time: four digits, HHMM. Each is checked alone here; the JobPage
// tests below check them through edits and saves.
TEST(JobRules, ScheduleTextsAndTimes) {
  // Each part is padded to two digits by itself, and an empty part counts as 00, so "" and "5"
  // give 00 + 05.
  EXPECT_EQ(JoinSchTime("7", "30"), "0730");
  EXPECT_EQ(JoinSchTime("", "5"), "0005");
  // A part may be empty, so a field can be cleared while typing, or hold one or two digits. Range
  // is not checked at this step: two digits such as 24 pass and are settled when the time is
  // stored.
  const struct {
    const char* text;
    bool taken;
  } parts[] = {{"", true}, {"7", true}, {"23", true}, {"123", false}, {"1a", false}, {" 1", false}};
  for (const auto& p : parts) EXPECT_EQ(AcceptTimePart(p.text), p.taken) << p.text;
  // Only an hour of 24 is rewritten, to 00, with the minutes kept: 2430 becomes 0030. The 24 in
  // 1824 is in the minutes and stays.
  EXPECT_EQ(StoredSchTime("2430"), "0030");
  EXPECT_EQ(StoredSchTime("2400"), "0000");
  EXPECT_EQ(StoredSchTime("1824"), "1824");
  EXPECT_EQ(ScheduleLogText(true, "가나상사"), "[가나상사] 스케줄백업 체크");
  EXPECT_EQ(ScheduleLogText(false, ""), "[] 스케줄백업 해제");
  // The first letter picks the entry, H for 0 and D for 1, and the four digits after it split into
  // hour and minute. An unknown letter gives entry -1 but its time is still read; an empty value
  // leaves all three unset.
  const struct {
    const char* value;
    int entry;
    const char* hour;
    const char* minute;
  } defaults[] = {{"H0030", 0, "00", "30"}, {"D1800", 1, "18", "00"}, {"X0915", -1, "09", "15"}, {"", -1, "", ""}};
  for (const auto& d : defaults) {
    DefaultSchedule s = ParseDefaultSchedule(d.value);
    EXPECT_EQ(s.entry, d.entry) << d.value;
    EXPECT_EQ(s.hour, d.hour) << d.value;
    EXPECT_EQ(s.minute, d.minute) << d.value;
  }
}

// A job database with a Ledgera job (a master and five companies, three used), a folder job and a
// sub-folder job.
class JobPage : public ::testing::Test {
 protected:
  // The rows must be in the database before the load at the end. The three jobs cover the three
  // schedule types: 2 for the Ledgera job, 1 for the folder job and 0, no schedule, for the
  // sub-folder job.
  void SetUp() override {
    m.AddJob(1, "Ledgera", 0);
    m.AddDetail(1, 10, "C:\\LG\\LEDGERA\\", "", "", 1, 2, "1830");
    // Companies get Seq 11 to 15 and codes 0001 to 0005. The last argument is the use flag, set
    // for the first three, which is where the "3 of 5" in the company text comes from.
    for (int i = 1; i <= 5; ++i)
      m.AddDetail(1, 10 + i, "C:\\LG\\LEDGERA\\DATA\\000" + std::to_string(i) + "\\", "000" + std::to_string(i),
                  "회사" + std::to_string(i), 0, 2, "1830", 0, i <= 3 ? 1 : 0);
    m.AddJob(2, "문서", 2);
    m.AddDetail(2, 20, "C:\\docs", "", "", 0, 1, "0015");
    m.AddJob(3, "부서", 3);
    m.AddDetail(3, 30, "C:\\dept", "", "", 1, 0, "0900");
    db.LoadJobInfoFromDB();
    model.Load(db);
  }
  // Declared first, so it is built before the database object and the model and destroyed after
  // them.
  synctest::Machine m;
  VaultorySync::CVaultorySync db;
  JobManagerModel model;
};

// Rows follow the order in which the jobs were added. The editor's schedule entry is not the
// stored type: type 2 shows as entry 1, type 1 as entry 0, and type 0 as a schedule that is off.
TEST_F(JobPage, EditorShowsEachJob) {
  ASSERT_EQ(model.Count(), 3);
  JobEditorView v = model.View(0);
  EXPECT_EQ(v.root, "C:\\LG\\LEDGERA");
  EXPECT_FALSE(v.masksEnabled);
  EXPECT_TRUE(v.companies);
  // The job has six details, but the master is not counted as a company, so the total is 5.
  EXPECT_EQ(v.companyText, "총 5개의 회사 중 3개를 백업하고 있습니다.");
  EXPECT_TRUE(v.scheduleOn);
  EXPECT_EQ(v.scheduleEntry, 1);
  EXPECT_EQ(v.hour, "18");
  EXPECT_EQ(v.minute, "30");
  v = model.View(1);
  EXPECT_FALSE(v.companies);
  EXPECT_TRUE(v.masksEnabled);
  EXPECT_EQ(v.scheduleEntry, 0);
  v = model.View(2);
  EXPECT_FALSE(v.scheduleOn);
  // This job's single detail is a master, so both counts are 0.
  EXPECT_EQ(v.companyText, "총 0개의 회사 중 0개를 백업하고 있습니다.");
  EXPECT_FALSE(model.Dirty());
}

// A setter returns true only if it changed the record, and that same result drives the unsaved
// flag. Setting the name the job already has is no change.
TEST_F(JobPage, EditsSetTheUnsavedFlagOnlyWhenSomethingChanges) {
  EXPECT_FALSE(model.SetName(1, "문서"));
  EXPECT_FALSE(model.Dirty());
  EXPECT_FALSE(model.SetHour(0, "123"));  // refused: the stored schedule keeps its value
  EXPECT_FALSE(model.SetHour(0, "x"));
  EXPECT_EQ(model.EditOf(0).SchTime, "1830");
  EXPECT_FALSE(model.Dirty());
  // Hour and minute are edited apart but live in one string, so each setter must keep the other
  // half: 1830 becomes 0730, then 0705.
  EXPECT_TRUE(model.SetHour(0, "7"));
  EXPECT_EQ(model.EditOf(0).SchTime, "0730");
  EXPECT_TRUE(model.SetMinute(0, "5"));
  EXPECT_EQ(model.EditOf(0).SchTime, "0705");
  EXPECT_TRUE(model.Dirty());
  EXPECT_TRUE(model.SetHour(1, "24"));
  EXPECT_TRUE(model.SetName(1, "문서함"));
  EXPECT_TRUE(model.SetMasks(1, "*.hwp;"));
  ASSERT_TRUE(model.Save(db));
  EXPECT_FALSE(model.Dirty());
  // Every detail of a job takes its record's schedule; 24 is stored as 00.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL where JobSeq = 1 and SchTime = '0705'"), 6);
  // The folder job started at 0015 and its hour was set to 24, so the edit held 2415 and the save
  // wrote 0015.
  EXPECT_EQ(m.Scalar("select SchTime from BACKUP_JOB_DETAIL where Seq = 20"), "0015");
  EXPECT_EQ(m.Scalar("select JobName || '|' || Src_Ext from BACKUP_JOB where Seq = 2"), "문서함|*.hwp;");
  // Details keep their own folders (the root path cut is only shown).
  EXPECT_EQ(m.Scalar("select Dir from BACKUP_JOB_DETAIL where Seq = 13"), "C:\\LG\\LEDGERA\\DATA\\0003\\");
}

// The edit keeps 24 as it was typed; the change to 00 happens only in the value written by Save.
TEST_F(JobPage, HourTwentyFourIsStoredAsMidnight) {
  EXPECT_TRUE(model.SetHour(1, "24"));
  EXPECT_EQ(model.EditOf(1).SchTime, "2415");
  ASSERT_TRUE(model.Save(db));
  EXPECT_EQ(m.Scalar("select SchTime from BACKUP_JOB_DETAIL where Seq = 20"), "0015");
}

// Switching on does not bring back the earlier type: the folder job had type 1 and comes out as
// type 2, which the editor shows as entry 1.
TEST_F(JobPage, ScheduleSwitchAlwaysGoesDailyAndLogsEachClick) {
  ScheduleLog off = model.SwitchSchedule(0, false);
  // The brackets hold the company name of that detail, and the master's name is empty, hence "[]".
  EXPECT_EQ(off.context, "[] 스케줄백업 해제");  // the first detail by CompCode is the master
  EXPECT_FALSE(model.View(0).scheduleOn);
  EXPECT_TRUE(model.Dirty());
  ScheduleLog on = model.SwitchSchedule(1, true);  // was a timer
  EXPECT_EQ(on.context, "[] 스케줄백업 체크");
  EXPECT_EQ(model.View(1).scheduleEntry, 1);
  ASSERT_TRUE(model.Save(db));
  // The switch is made on the job's record, and Save carries it to the master and all five
  // companies, used or not.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL where JobSeq = 1 and SchType = 0"), 6);
  EXPECT_EQ(m.Int("select SchType from BACKUP_JOB_DETAIL where Seq = 20"), 2);
}

// Delete returns the row to select afterwards. Removed rows leave the list at once, but the
// database keeps them until Save, which marks them through Del and does not remove the records.
TEST_F(JobPage, DeleteRulesAndSoftDeleteAtSave) {
  ASSERT_TRUE(model.DeleteRefusal(0).has_value());
  EXPECT_EQ(*model.DeleteRefusal(0), "Ledgera 작업은 삭제할 수 없습니다.");
  EXPECT_EQ(model.Delete(0), 0);  // refused: nothing removed
  EXPECT_EQ(model.Count(), 3);
  EXPECT_EQ(model.DeleteQuestion(2), "선택하신 작업('부서')을 삭제하시겠습니까?");
  EXPECT_EQ(model.Delete(2), 1);  // the last row removed: the new last row is selected
  // Two rows were left, so removing row 1 leaves row 0 as the last one and the selection moves
  // there.
  EXPECT_EQ(model.Delete(1), 0);
  EXPECT_EQ(model.Count(), 1);
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where Del = 0"), 3);  // not before the save
  ASSERT_TRUE(model.Save(db));
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where Del = 0"), 1);
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where Del <> 0"), 2);
}

// This needs a machine of its own: the fixture's list holds a Ledgera job, which refuses deletion,
// so that list can never become empty.
TEST_F(JobPage, DeletingTheOnlyJobLeavesAnEmptyList) {
  JobManagerModel one;
  synctest::Machine m2;
  m2.AddJob(5, "하나", 2);
  m2.AddDetail(5, 50, "C:\\one", "", "", 0);
  VaultorySync::CVaultorySync db2;
  one.Load(db2);
  ASSERT_EQ(one.Count(), 1);
  // -1 means that no row is left to select.
  EXPECT_EQ(one.Delete(0), -1);
  EXPECT_EQ(one.Count(), 0);
  ASSERT_TRUE(one.Save(db2));
  EXPECT_EQ(m2.Int("select count(*) from BACKUP_JOB where Del = 0"), 0);
}

// Follows a new job from the folders on disk through AddJobDetails, BuildNewJob and Add to the
// stored rows. Each job type turns the subfolders of the chosen path into details by its own rule.
TEST_F(JobPage, NewJobsExpandByKindAndAreStored) {
  // Of these four only the names of exactly four digits become companies; temp and 12345 are
  // passed over.
  m.Folder("C:\\RUX\\DATA\\0001");
  m.Folder("C:\\RUX\\DATA\\0042");
  m.Folder("C:\\RUX\\DATA\\temp");
  m.Folder("C:\\RUX\\DATA\\12345");
  m.Folder("C:\\TX\\DB\\shop");
  m.Folder("C:\\TX\\DB\\mysql");
  m.Folder("C:\\TX\\DB\\Tmp");  // exact names only: "Tmp" is a database
  m.Folder("C:\\TX\\DB\\-r");    // would read as an option of the dump program
  m.Folder("C:\\TX\\DB\\a.b");   // no database name holds a dot
  m.Folder("C:\\SUB\\a");
  m.Folder("C:\\SUB\\b");
  // A plain file beside the two folders: only folders may become details, so it must not show up
  // in the result.
  synctest::WriteFile(m.Host("C:\\SUB\\file.txt"), "x");

  // Each detail becomes one "folder|code|master" string, and the list is sorted so that the order
  // in which folders are read does not matter. The sort is by byte, which puts Tmp before shop,
  // and a path that goes on with a backslash before one that ends at the bar.
  auto kinds = [](const std::vector<JobDetail>& ds) {
    std::vector<std::string> out;
    for (const JobDetail& d : ds) out.push_back(d.Dir + "|" + d.CompCode + "|" + std::to_string(d.Master));
    std::sort(out.begin(), out.end());
    return out;
  };
  JobDetail base;
  base.SchType = 2, base.SchTime = "0705", base.UseYN = 1;
  base.Dir = "C:\\RUX";
  // The master is the DATA folder itself, with the code DATA, and each company folder keeps its
  // trailing backslash. The -7 is just a recognisable job number, checked further down on every
  // detail.
  EXPECT_EQ(kinds(AddJobDetails(1, -7, base)),
            (std::vector<std::string>{"C:\\RUX\\DATA\\0001\\|0001|0", "C:\\RUX\\DATA\\0042\\|0042|0",
                                      "C:\\RUX\\DATA\\|DATA|1"}));
  base.Dir = "C:\\TX\\DB";
  // This type has no master row: only the database folders themselves become details.
  EXPECT_EQ(kinds(AddJobDetails(4, -7, base)),
            (std::vector<std::string>{"C:\\TX\\DB\\Tmp\\|Tmp|0", "C:\\TX\\DB\\shop\\|shop|0"}));
  base.Dir = "C:\\SUB";
  // Here the chosen folder is the master, kept without a trailing backslash and without a code,
  // and each direct subfolder is a detail coded by its name.
  EXPECT_EQ(kinds(AddJobDetails(3, -7, base)),
            (std::vector<std::string>{"C:\\SUB\\a\\|a|0", "C:\\SUB\\b\\|b|0", "C:\\SUB||1"}));
  base.Dir = "C:\\empty";
  // The folder was never created. With no database folders found, and no master for this type,
  // nothing is left to add.
  EXPECT_TRUE(AddJobDetails(4, -7, base).empty());
  for (const JobDetail& d : AddJobDetails(1, -7, base)) EXPECT_EQ(d.JobSeq, -7);

  // The entries hold what the dialog shows, so list positions must be turned into stored types:
  // kind entry 0 becomes job type 1 and schedule entry 1 becomes schedule type 2. The switch is
  // not set here, so the type 2 below also shows that it starts as on.
  NewJobEntries e;
  e.name = "퀼북", e.kindEntry = 0, e.path = "C:\\RUX", e.scheduleEntry = 1, e.hour = "7", e.minute = "5";
  Job job;
  JobDetail detail;
  BuildNewJob(e, job, detail);
  EXPECT_EQ(job.Type, 1);
  EXPECT_EQ(detail.SchTime, "0705");
  EXPECT_EQ(detail.SchType, 2);
  NewJobEntries off = e;
  off.scheduleOn = false;  // the switch off: no schedule, whatever kind is chosen
  JobDetail unscheduled;
  BuildNewJob(off, job, unscheduled);
  EXPECT_EQ(unscheduled.SchType, 0);
  EXPECT_EQ(unscheduled.SchTime, "0705");
  // Add expands the single detail into the master and its companies and appends the job, so its
  // row is the old count, 3.
  int row = model.Add(db, job, detail);
  EXPECT_EQ(row, 3);
  EXPECT_EQ(model.View(row).root, "C:\\RUX");
  EXPECT_EQ(model.View(row).companyText, "총 2개의 회사 중 2개를 백업하고 있습니다.");
  ASSERT_TRUE(model.Save(db));
  // The job is looked up by name, since its number is given out by the database. Three rows are
  // the master and the companies 0001 and 0042, all with the schedule of the one detail passed in.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB_DETAIL d join BACKUP_JOB j on j.Seq = d.JobSeq "
                  "where j.JobName = '퀼북' and d.SchTime = '0705' and d.SchType = 2"),
            3);
  // A second save after more edits updates the same rows.
  EXPECT_TRUE(model.SetName(3, "퀼북2"));
  ASSERT_TRUE(model.Save(db));
  // The pattern matches both the first name and the changed one, so a second insert in place of an
  // update would count 2.
  EXPECT_EQ(m.Int("select count(*) from BACKUP_JOB where JobName like '퀼북%'"), 1);
}

// Only the first failing check is reported, in the order name, path given, path found, then time.
// The third case shows this: its hour is wrong too, but the message is about the path.
TEST_F(JobPage, NewJobChecksInOrder) {
  m.Folder("C:\\there");
  // A drive that is not mapped gets the same message as a missing folder. The last row passes
  // because the folder is found whatever the letter case of the path.
  const struct {
    const char* name;
    const char* path;
    const char* hour;
    const char* minute;
    const char* message;
  } cases[] = {
      {"", "", "1", "1", "작업명이 없습니다."},
      {"a", "", "1", "1", "경로가 지정되지 않았습니다."},
      {"a", "C:\\missing", "123", "1", "경로가 올바르지 않습니다."},
      {"a", "Z:\\unmapped", "1", "1", "경로가 올바르지 않습니다."},
      {"a", "C:\\there", "123", "1", "스케쥴 시간이 올바르지 않습니다."},
      {"a", "C:\\there", "1", "555", "스케쥴 시간이 올바르지 않습니다."},
      {"a", "c:\\THERE", "7", "5", nullptr},
  };
  for (const auto& c : cases) {
    NewJobEntries e;
    e.name = c.name, e.path = c.path, e.hour = c.hour, e.minute = c.minute;
    auto message = CheckNewJob(e);
    // The text after << is evaluated only when the expectation fails, that is when there is a
    // message, so the dereference never meets an empty optional.
    if (c.message == nullptr) EXPECT_FALSE(message) << *message;
    else EXPECT_EQ(message.value_or("(none)"), c.message) << c.path;
  }
}

// A folder that exists but that this user cannot list is refused with its own reason (as root, the
// check runs in a child without the right to pass over file modes).
TEST_F(JobPage, AFolderThatCannotBeListedIsRefused) {
  const char* kMessage = "폴더를 읽을 수 없습니다. 접근 권한을 확인하세요.";
  const std::filesystem::path host = m.Folder("C:\\locked");
  std::filesystem::permissions(host, std::filesystem::perms::none);
  NewJobEntries e;
  e.name = "a", e.path = "C:\\locked", e.hour = "1", e.minute = "1";
  // Capabilities are dropped in a child so that the test process keeps its own and later tests are
  // not affected.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Version 3 of the interface passes 64 capability bits as two 32-bit words, hence the array of
    // two. Both bits cleared below lie in the first word. The current set is read first so that
    // the other bits keep their values.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (syscall(SYS_capget, &header, caps) != 0) _exit(3);
    // Either of these two lets a process list a folder in spite of its mode, so both must go.
    // Without them, the mode set above applies to root as well.
    caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    if (syscall(SYS_capset, &header, caps) != 0) _exit(3);
    auto message = CheckNewJob(e);
    // _exit skips destructors and exit handlers, so the child neither tears down the fixture it
    // shares with the parent nor reports test results of its own. The exit code is the only thing
    // that reaches the parent.
    _exit(!message ? 2 : *message == kMessage ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Given back before the exit status is checked: a failing ASSERT returns at once and would leave
  // the folder locked for the clean-up.
  std::filesystem::permissions(host, std::filesystem::perms::owner_all);
  // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal has to be
  // caught here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another message, 2: accepted, 3: could not drop the right";
}

// For kind entry 0 the folder must have Brindle.DB or Brindle.DDF in its DATA folder; a DATA
// folder alone is not enough. For other kinds the test is on the path text.
TEST_F(JobPage, QuillbookFolderChecks) {
  m.Folder("C:\\RUX_DB\\DATA");
  m.Folder("C:\\plain\\DATA");
  m.Folder("C:\\ddf\\DATA");
  synctest::WriteFile(m.Host("C:\\RUX_DB\\DATA\\Brindle.DB"), "x");
  synctest::WriteFile(m.Host("C:\\ddf\\DATA\\Brindle.DDF"), "x");
  // A message does not always mean refusal. A folder without the file is not taken, while a RUX_DB
  // path chosen under another kind is taken with a hint. The rux_db path was never created, so the
  // name in any letter case is enough for the hint.
  const struct {
    int kind;
    const char* path;
    const char* message;
    bool take;
  } cases[] = {
      {0, "C:\\RUX_DB", nullptr, true},
      {0, "C:\\ddf", nullptr, true},
      {0, "C:\\plain", "Quillbook 폴더가 아닙니다. ex) c:\\RUX_DB", false},
      {1, "C:\\RUX_DB", "Quillbook 폴더는 종류를 'Quillbook'로 선택해야 합니다.", true},
      {2, "C:\\x\\rux_db\\y", "Quillbook 폴더는 종류를 'Quillbook'로 선택해야 합니다.", true},
      {1, "C:\\plain", nullptr, true},
  };
  for (const auto& c : cases) {
    FolderChoice f = CheckChosenFolder(c.kind, c.path);
    EXPECT_EQ(f.message.value_or(""), c.message ? c.message : "") << c.path;
    EXPECT_EQ(f.take, c.take) << c.path;
  }
}

// The master is kept out of the counts and the ticks, but Result returns it, so 12 companies give
// 13 details.
TEST(CompanySelectionRules, CountsAndTickAll) {
  std::vector<JobDetail> ds;
  JobDetail master;
  master.Master = 1, master.CompCode = "DATA";
  ds.push_back(master);
  for (int i = 0; i < 12; ++i) {
    JobDetail d;
    d.CompCode = std::to_string(i), d.UseYN = i < 8 ? 1 : 0;
    ds.push_back(d);
  }
  CompanySelection s(ds);
  EXPECT_EQ(s.Count(), 12);
  EXPECT_EQ(s.CountText(), "( 8 / 12 )");
  // Index 0 is the first company and not the master that leads the input, so the count falls from
  // 8 to 7.
  s.Toggle(0);
  EXPECT_EQ(s.CountText(), "( 7 / 12 )");
  // With at least one company unticked it ticks all and returns true; with all ticked it clears
  // all and returns false.
  EXPECT_TRUE(s.TickAll());
  EXPECT_EQ(s.CountText(), "( 12 / 12 )");
  EXPECT_FALSE(s.TickAll());
  EXPECT_EQ(s.CountText(), "( 0 / 12 )");
  auto result = s.Result();
  ASSERT_EQ(result.size(), 13u);
  // The master still has its use flag after every company was cleared.
  EXPECT_EQ(result.front().Master, 1);  // masters first, unchanged
  EXPECT_EQ(result.front().UseYN, 1);
}

// ---------------------------------------------------------------- backup page

std::vector<VaultorySync::Job> BackupJobs(VaultorySync::CVaultorySync::DetailMap& details);

// The rows of the three jobs below, every row ticked; started by this page unless `agentRun`.
BackupModel TickedRows(bool agentRun = false) {
  VaultorySync::CVaultorySync::DetailMap details;
  auto jobs = BackupJobs(details);
  BackupModel b;
  b.Fill(jobs, details);
  b.SelectRowsByMode(0);
  // The returned list is not needed; the call matters because it records which rows this page
  // started. Finish then treats such a row as failed if the run has no result for it, and leaves
  // other rows without a result alone.
  if (!agentRun) b.StartList(false);
  return b;
}

std::vector<VaultorySync::Job> BackupJobs(VaultorySync::CVaultorySync::DetailMap& details) {
  using VaultorySync::Job;
  std::vector<Job> jobs{Job(1, "Ledgera", 0, "", 1, 0, VaultorySync::JOBSTATE_NONE),
                        Job(2, "문서", 2, "", 1, 0, VaultorySync::JOBSTATE_NONE),
                        Job(3, "부서", 3, "", 1, 0, VaultorySync::JOBSTATE_NONE)};
  // Mind the order: this helper takes master before use, while the constructor takes use first and
  // master after the schedule time.
  auto d = [](int seq, int job, const char* code, const char* name, int master, int use) {
    return JobDetail(seq, job, "C:\\x", code, name, use, 2, "1800", master, 0, 0, VaultorySync::JOBSTATE_NONE);
  };
  details[1] = {d(10, 1, "", "", 1, 0), d(11, 1, "0001", "가나", 0, 1), d(12, 1, "AGT", "세무", 0, 0)};
  // The code and name are filled in on purpose, so that the rows test can show that a folder job
  // hides them.
  details[2] = {d(20, 2, "x", "y", 0, 1)};
  details[3] = {d(30, 3, "", "", 1, 1), d(31, 3, "a", "", 0, 0)};
  return jobs;
}

TEST(BackupRows, TextsKeysAndModes) {
  VaultorySync::CVaultorySync::DetailMap details;
  auto jobs = BackupJobs(details);
  BackupModel b;
  b.Fill(jobs, details);
  ASSERT_EQ(b.Count(), 6);
  // The first ticks come from the use flags. A Ledgera master shows a fixed text as its code and
  // the code AGT is replaced by a label, while the master of the sub-folder job, key 30, shows
  // nothing.
  const struct {
    int key;
    const char* code;
    bool checked;
  } rows[] = {{10, "[필수]", false}, {11, "0001", true}, {12, "세무대리", false},
              {20, "", true},        {30, "", true},     {31, "a", false}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(b.Row(i).key, rows[i].key);
    EXPECT_EQ(b.Row(i).code, rows[i].code) << i;
    EXPECT_EQ(b.State(i).checked, rows[i].checked) << i;
  }
  EXPECT_EQ(b.Row(3).name, "");  // a folder job shows no code or name
  b.SelectRowsByMode(1);  // Ledgera masters ticked, companies as they were, the rest unticked
  // Row 0 is ticked though its use flag is 0, rows 1 and 2 keep what they had, and rows 3 and 4
  // lose their ticks.
  bool mode1[] = {true, true, false, false, false, false};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(b.State(i).checked, mode1[i]) << i;
  b.SelectRowsByMode(0);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(b.State(i).checked);
  b.SelectRowsByMode(2);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(b.State(i).checked);
  EXPECT_TRUE(b.StartList(false).empty());  // nothing ticked: nothing to send
  // The keys are detail numbers, not row indexes. After mode 2 cleared every row, these two are
  // the only ones that StartList can return.
  b.MarkRunning({11, 30});
  auto list = b.StartList(true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].JobDetailSeq, 11);
  EXPECT_EQ(list[1].JobDetailSeq, 30);
  // The argument of StartList is passed on into each entry of the list.
  EXPECT_EQ(list[0].permanent, 1);
  EXPECT_FALSE(b.Toggle(0, true));  // no clicks while polling
  EXPECT_TRUE(b.Toggle(0, false));
  EXPECT_TRUE(b.TickAll());
  EXPECT_FALSE(b.TickAll());
}

// The map is taken by value and returned, so calls can be nested to fill several slots at once.
VoBackUp::MapInfo Slot(int slot, int detailSeq, double percent, VoBackUp::MapInfo info = {}) {
  info.slots[slot] = {1, 0, detailSeq, detailSeq, percent};
  return info;
}

// Compression fills the first half of the bar and upload the second: 40% compressed gives 20, 30%
// uploaded gives 50 + 15 = 65.
TEST(BackupProgress, TextsForEverySlotState) {
  BackupModel b = TickedRows();
  int follow = 0;
  // The steps run on one model in this order and build on each other: the fifth expects row 1 to
  // be complete only because the fourth had it uploading. Cell texts drop the fraction, so 49.95
  // reads 49%, and a progress of 0 gives an empty cell.
  const struct {
    VoBackUp::MapInfo info;
    int row;
    const char* status;
    double progress;
    const char* cell;
  } steps[] = {
      {Slot(0, 11, 40.0), 1, "압축중", 20.0, "20%"},
      {Slot(0, 11, 99.9), 1, "압축중", 49.95, "49%"},
      {Slot(0, 11, 100.0), 1, "압축완료", 50.0, "50%"},
      {Slot(3, 11, 30.0), 1, "전송중", 65.0, "65%"},
      {Slot(3, 20, 10.0, Slot(1, 30, 0.0)), 1, "전송완료", 100.0, "100%"},  // the next upload ends the first
      {Slot(3, 20, 10.0), 3, "전송중", 55.0, "55%"},
      {Slot(2, 30, 0.0), 4, "압축중", 0.0, ""},
      {Slot(2, 999, 50.0), 4, "압축중", 0.0, ""},  // a key without a row is not shown
  };
  for (const auto& s : steps) {
    b.Apply(s.info, 0, &follow);
    EXPECT_EQ(b.State(s.row).status, s.status) << s.status;
    EXPECT_DOUBLE_EQ(b.State(s.row).progress, s.progress) << s.status;
    EXPECT_EQ(ProgressCellText(b.State(s.row).progress), s.cell) << s.status;
  }
  VoBackUp::MapInfo idle;
  EXPECT_TRUE(b.Apply(idle, 0, &follow).empty());
}

// The second argument of Apply is the focused row, and follow receives the row to select, or -1 to
// leave the selection as it is.
TEST(BackupProgress, SelectionFollowsCompressionOnSecondSightingAndUploadAtOnce) {
  BackupModel b = TickedRows();
  int follow = 0;
  b.Apply(Slot(0, 11, 10), 0, &follow);
  EXPECT_EQ(follow, -1);
  b.Apply(Slot(0, 11, 20), 0, &follow);
  EXPECT_EQ(follow, 1);
  b.Apply(Slot(0, 11, 30), 1, &follow);  // already focused
  EXPECT_EQ(follow, -1);
  // Row 3 has not been seen before, yet an upload moves the selection at its first sighting.
  b.Apply(Slot(3, 20, 1), 1, &follow);
  EXPECT_EQ(follow, 3);
}

// Finish takes 0 for a normal end, 1 for a failure and 2 for a cancel, and may get the run's
// results by detail number: 1 done, -1 failed, -2 cancelled.
TEST(BackupProgress, EachRowEndsWithItsOwnResult) {
  // An empty result map means the run could not be read, and every row then takes the overall
  // outcome. A failure reported earlier outweighs even a row's own success. The last two cases
  // have the same results and differ only in who started the run.
  const struct {
    const char* name;
    std::vector<int> reported;  // results reported while polling (8025 gives 1)
    int end;
    std::map<int, int> run;
    const char* texts[6];
  } cases[] = {
      {"ended, no run read", {}, 0, {}, {"백업완료", "백업완료", "백업완료", "백업완료", "백업완료", "백업완료"}},
      {"ended, own results",
       {},
       0,
       {{10, 1}, {11, -1}, {12, -2}, {20, 1}, {30, 1}, {31, 1}},
       {"백업완료", "백업실패", "백업취소", "백업완료", "백업완료", "백업완료"}},
      {"failure reported then ended", {1}, 0, {{10, 1}}, {"백업실패", "백업실패", "백업실패", "백업실패", "백업실패", "백업실패"}},
      {"cancelled", {}, 2, {}, {"백업취소", "백업취소", "백업취소", "백업취소", "백업취소", "백업취소"}},
      {"manual run missing rows", {}, 0, {{11, 1}, {20, -1}}, {"백업실패", "백업완료", "백업실패", "백업실패", "백업실패", "백업실패"}},
      {"scheduled run of two rows", {}, 0, {{11, 1}, {20, -1}}, {"", "백업완료", "", "백업실패", "", ""}},
  };
  for (const auto& c : cases) {
    // The agent's own run is followed without a start of this page.
    BackupModel b = TickedRows(std::string(c.name) == "scheduled run of two rows");
    for (int r : c.reported) b.Finish(r);
    b.Finish(c.end, c.run);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(b.State(i).status, c.texts[i]) << c.name << " row " << i;
    // Only a completed row ends at 100; a failed or cancelled one goes back to 0.
    EXPECT_DOUBLE_EQ(b.State(1).progress, std::string(c.texts[1]) == "백업완료" ? 100.0 : 0.0) << c.name;
  }
}

// ---------------------------------------------------------------- restore page

JobHistory H(int seq, int startSeq, int jobSeq, int master, const char* code, int group = 0) {
  // Mind the order: this helper takes the history number first, the constructor the job number.
  // The fixed time and names are the ones the cell test expects.
  return JobHistory(jobSeq, seq, startSeq, master, "20261217093015", "회계", code, "회사", 0, "", 0, group);
}

// The first entry, kind -1, stands for all kinds, and EntryOfKind falls back to it for a kind that
// is not in the list.
TEST(RestoreRows, KindEntriesCellsAndQueryBounds) {
  auto entries = KindEntries({0, 2, 4});
  ASSERT_EQ(entries.size(), 3u);  // Tallyx gets no entry
  EXPECT_EQ(entries[0].text, "전체");
  EXPECT_EQ(entries[0].kind, -1);
  EXPECT_EQ(entries[2].text, "Folder");
  EXPECT_EQ(entries[2].kind, 2);
  EXPECT_EQ(EntryOfKind(entries, 2), 2);
  EXPECT_EQ(EntryOfKind(entries, 1), 0);
  // A date is packed into one number as year * 10000 + month * 100 + day, so 5 January 2026 is
  // 20260105 and dates compare as integers.
  HistoryQuery q = MakeQuery(2026, 1, 5, 2026, 12, 17, "  가나 \t", 2);
  EXPECT_EQ(q.from, 20260105);
  EXPECT_EQ(q.to, 20261217);
  EXPECT_EQ(q.search, "가나");
  JobHistory row = H(1, 1, 1, 1, "0001");
  // The first cell is the row index plus one. A master shows the fixed text in place of its code,
  // though this one has the code 0001.
  const char* cells[] = {"3", "2026-12-17", "09:30:15", "회계", "[필수]", "회사"};
  for (int c = 0; c < 6; ++c) EXPECT_EQ(RestoreCell(row, 2, c), cells[c]) << c;
  EXPECT_EQ(RestoreCell(H(1, 1, 1, 0, "0001"), 0, 4), "0001");
}

// A master is ticked by TickAll only along with companies of the same run and job. Row 3 is alone
// in run 2, so it is left out.
TEST(RestoreRows, TickAllAppliesTheMasterRule) {
  RestoreModel r;
  // Run 1 job 1: a master and two companies; run 2 job 1: a master only.
  r.SetRows({H(1, 1, 1, 1, ""), H(2, 1, 1, 0, "0001"), H(3, 1, 1, 0, "0002"), H(4, 2, 1, 1, "")});
  EXPECT_TRUE(r.TickAll());
  bool ticked[] = {true, true, true, false};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.State(i).checked, ticked[i]) << i;
  // Row 3 is still unticked, yet this call clears the list: a lone master does not count when
  // deciding whether everything is ticked.
  EXPECT_FALSE(r.TickAll());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(r.State(i).checked);
  r.Toggle(3);  // a click ticks a master alone
  EXPECT_EQ(r.StartList(), (std::vector<uint32_t>{4}));
}

// Slot 5 is the download and slot 4 the extraction, each worth half of the bar. In these maps the
// fourth value is the history number that finds the row.
TEST(RestoreProgress, SlotsMoveRowsAndEndWithTheirResults) {
  RestoreModel r;
  r.SetRows({H(1, 1, 1, 0, "a"), H(2, 1, 1, 0, "b")});
  r.TickAll();
  EXPECT_EQ(r.StartList().size(), 2u);
  r.SetRunning(true);
  int follow = 0;
  VoBackUp::MapInfo info;
  info.slots[5] = {1, 0, 0, 1, 40.0};
  r.Apply(info, 0, &follow);
  EXPECT_EQ(r.State(0).status, "전송중");
  EXPECT_DOUBLE_EQ(r.State(0).progress, 20.0);
  // The download moves on to the second row while the first is extracted, both in one map. The
  // first row stands at 50 + 50 / 2 = 75.
  info.slots[5] = {1, 0, 0, 2, 10.0};
  info.slots[4] = {1, 0, 0, 1, 50.0};
  r.Apply(info, 0, &follow);
  EXPECT_EQ(r.State(1).status, "전송중");
  // The selection goes to the row being downloaded, not to the one being extracted.
  EXPECT_EQ(follow, 1);
  EXPECT_EQ(r.State(0).status, "압축해제중");  // extraction runs after the download mark
  EXPECT_DOUBLE_EQ(r.State(0).progress, 75.0);
  info.slots[5].state = 0;
  // Extraction moving on to the second row is what completes the first. The second has its
  // download behind it and nothing extracted yet, so it stands at 50.
  info.slots[4] = {1, 0, 0, 2, 0.0};
  r.Apply(info, 0, &follow);
  EXPECT_EQ(r.State(0).status, "압축해제완료");
  EXPECT_DOUBLE_EQ(r.State(0).progress, 100.0);
  EXPECT_DOUBLE_EQ(r.State(1).progress, 50.0);
  // A failure reported by the agent survives the end of polling.
  r.Finish(1);
  r.Finish(0);
  EXPECT_EQ(r.State(0).status, "복원실패");
  EXPECT_EQ(r.State(1).status, "복원실패");
}

TEST(RestoreProgress, CancelFlagOnlyWhileRunning) {
  RestoreModel r;
  r.SetRows({H(1, 1, 1, 0, "a")});
  r.TickAll();
  EXPECT_FALSE(r.Cancel());  // no restore: no stray flag for the next one
  EXPECT_FALSE(r.CancelRequested());
  r.StartList();
  r.SetRunning(true);
  EXPECT_TRUE(r.Cancel());
  // The test plays the caller here: the model only keeps the flag, and whoever ends the run must
  // turn it into code 2.
  r.Finish(r.CancelRequested() ? 2 : 0);
  EXPECT_EQ(r.State(0).status, "복원취소");
  EXPECT_DOUBLE_EQ(r.State(0).progress, 0.0);
  // Finish clears the flag, so the second run below ends as completed and does not inherit the
  // cancel.
  EXPECT_FALSE(r.CancelRequested());
  r.StartList();
  r.SetRunning(true);
  r.Finish(r.CancelRequested() ? 2 : 0);
  EXPECT_EQ(r.State(0).status, "복원완료");
}

// Two archives from 16 December at 23:00 and one from 17 December at 01:00, so the day bounds are
// tested close to midnight.
TEST(RestoreQuery, BoundsSearchAndKindOnTheDatabase) {
  synctest::Machine m;
  m.AddJob(1, "회계", 0);
  m.AddDetail(1, 10, "C:\\a", "0001", "가나상사", 0);
  m.AddDetail(1, 11, "C:\\a", "0002", "다라_100%", 0);
  m.AddJob(2, "문서", 2);
  m.AddDetail(2, 20, "C:\\d", "", "", 0);
  consoletest::AddRunDetail(m, 1, "20261216230000", 1, 1, 10, 0, 10);
  consoletest::AddRunDetail(m, 1, "20261216230000", 2, 1, 11, 0, 10);
  consoletest::AddRunDetail(m, 2, "20261217010000", 3, 2, 20, 0, 10);
  VaultorySync::CVaultorySync db;
  RestoreModel r;
  // Both bounds are inclusive whole days. Kind -1 takes all kinds, and the search text is matched
  // against a part of the company name.
  const struct {
    HistoryQuery q;
    size_t rows;
  } cases[] = {
      {{20261216, 20261217, "", -1}, 3},
      {{20261217, 20261216, "", -1}, 0},  // from after to: nothing
      {{20261217, 20261217, "", -1}, 1},
      {{20261201, 20261231, "", 2}, 1},
      {{20261201, 20261231, "가나", -1}, 1},
      {{20261201, 20261231, "' or 1=1 --", -1}, 0},  // bound, never SQL
      {{20261201, 20261231, "_100", -1}, 1},
  };
  for (const auto& c : cases) {
    r.Query(db, c.q);
    EXPECT_EQ(static_cast<size_t>(r.Count()), c.rows) << c.q.from << "-" << c.q.to << " " << c.q.search;
  }
  // Each type that has a job is listed once, in ascending order; the restore page's kind entries
  // are built from such a list.
  EXPECT_EQ(db.LoadJobTypes(), (std::vector<int>{0, 2}));
}

// ---------------------------------------------------------------- folders

// Shown as this system names them, stored in Windows form; what no mapped drive reaches stays as
// it is either way.
TEST(Folders, ShownAsTheHostNamesThemStoredInWindowsForm) {
  synctest::Machine m;
  m.Folder("C:\\Work\\Docs");
  const std::string host = m.Host("C:\\Work\\Docs").string();
  // The host path must be an absolute path of this system; otherwise the comparisons below would
  // not tell the two forms apart.
  ASSERT_EQ(host.front(), '/');
  struct Case {
    std::string stored, shown;
  };
  // Letter case and a trailing backslash make no difference to the folder found, and the result is
  // the real path as it is spelled on disk. Q: is not mapped, so its path stays.
  const Case shown[] = {{"C:\\Work\\Docs", host}, {"c:\\work\\docs\\", host}, {"Q:\\x", "Q:\\x"}, {"", ""}};
  for (const auto& c : shown) EXPECT_EQ(ShownFolder(c.stored), c.shown) << c.stored;
  // The expected value comes first in each pair here. A trailing slash is dropped and blanks alone
  // become an empty folder.
  const Case stored[] = {{"C:\\Work\\Docs", host}, {"C:\\Work\\Docs", host + "/"}, {"D:\\typed", "D:\\typed"},
                         {"", "  "}, {"relative", "relative"}};
  for (const auto& c : stored) EXPECT_EQ(StoredFolder(c.shown), c.stored) << c.shown;
}

// ---------------------------------------------------------------- charts

TEST(ChartNumbers, GroupsCapacityAndFree) {
  // Groups are split at "*@" and fields at "#^": name, bytes, kind. A GB is 10^9 bytes, and a Free
  // group is appended with what is left of the capacity, here 45 - 10 - 5 = 30.
  auto groups = ParseGroupSizes("Ledgera#^10000000000#^0*@Folder#^5000000000#^2", 45);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].label, "Ledgera [10.00 GB]");
  EXPECT_DOUBLE_EQ(groups[1].gb, 5.0);
  EXPECT_EQ(groups[2].label, "Free [30.00 GB]");
  EXPECT_EQ(groups[2].kind, -1);
  // Above the quota: the free part is 0, never negative.
  groups = ParseGroupSizes("Ledgera#^50000000000#^0", 45);
  EXPECT_EQ(groups.back().label, "Free [0.00 GB]");
  EXPECT_DOUBLE_EQ(groups.back().gb, 0.0);
  // Sizes above 4 GB are read whole; a group without three fields is left out.
  groups = ParseGroupSizes("A#^6000000000#^1*@broken#^1*@", 100);
  // The two are A and Free; the broken group has just two fields.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_DOUBLE_EQ(groups[0].gb, 6.0);
  // Without a valid group there is no Free group either, so an empty answer from the agent does
  // not draw as an empty disk.
  EXPECT_TRUE(ParseGroupSizes("", 45).empty());
  // The agent ends each group with its separator ("name#^size#^kind#^*@"): still three fields.
  groups = ParseGroupSizes("장부 문서#^26531999#^2#^*@Ledgera#^1000000000#^0#^*@", 3);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].label, "장부 문서 [0.03 GB]");
  EXPECT_EQ(groups[0].kind, 2);
  EXPECT_EQ(groups[1].kind, 0);
  EXPECT_EQ(groups[2].label, "Free [1.97 GB]");
  // A fourth field is accepted only when it is empty, as in the text before; with content the
  // group is dropped.
  EXPECT_TRUE(ParseGroupSizes("A#^1#^2#^3*@", 45).empty()) << "four fields";
  // The free sector follows the capacity the hole shows: 100 GB less 60 leaves 40 (45 would leave none).
  groups = ParseGroupSizes("Folder#^60000000000#^2", CapacityGb("kim_0_100"));
  EXPECT_EQ(groups.back().label, "Free [40.00 GB]");
  // The capacity is the third part of the text between underscores. With fewer parts it falls back
  // to 45.
  EXPECT_EQ(CapacityText(""), "45 GB");
  EXPECT_EQ(CapacityText("kim_0_100"), "100 GB");
  EXPECT_DOUBLE_EQ(CapacityGb("kim_0_100"), 100.0);
  EXPECT_DOUBLE_EQ(CapacityGb("kim_0"), 45.0);
  // Shown sizes are 1.15 times the stored bytes in units of 10^6: 100 becomes 115 here, and the
  // 6000 stored on each day in the chart test below becomes 6900.
  EXPECT_EQ(ShownMb(100000000), 115);
  EXPECT_EQ(SummarySize(100000000), "115.00M");
  EXPECT_EQ(SummaryTime("20260305093015"), "2026-03-05 09:30");
  EXPECT_EQ(DayTitle("20251231", true), "2025년 12월 31일 백업실패 상세정보");
}

// Runs of ten days across New Year: each day three details, one failed; a day of cancelled runs
// only, and a running run today.
class ChartDb : public ::testing::Test {
 protected:
  // Result means different things in the two tables. On a run, -2 is cancelled and -1 still going
  // on; on a detail, -1 is failed. Runs 50 and 60 both have a detail with -1, so only the run's
  // own value keeps them out of the failures.
  void SetUp() override {
    m.AddJob(1, "회계", 0);
    m.AddDetail(1, 10, "C:\\a", "0001", "가나", 0);
    m.AddDetail(1, 11, "C:\\a", "0002", "다라", 0);
    m.AddDetail(1, 12, "C:\\a", "0003", "마바", 0);
    const char* days[] = {"20251226", "20251227", "20251228", "20251229", "20251230",
                          "20251231", "20260101", "20260102", "20260103", "20260104"};
    int run = 1, detail = 1;
    for (const char* day : days) {
      for (int i = 0; i < 3; ++i) {
        consoletest::AddRunDetail(m, run, std::string(day) + "120000", detail, 1, 10 + i, 0, 3000000000LL);
        // The third detail of each day, company 0003, is the one that fails. Its size stays in the
        // row, so sums must leave it out by result.
        if (i == 2) m.Db().Exec("update BACKUP_START_LOG_DETAIL set Result = -1 where Seq = ?", {int64_t{detail}});
        ++detail;
      }
      ++run;
    }
    // 5 January: only a cancelled run; 6 January: the run going on now.
    consoletest::AddRunDetail(m, 50, "20260105120000", 500, 1, 10, 0, 0);
    m.Db().Exec("update BACKUP_START_LOG set Result = -2 where Seq = 50");
    m.Db().Exec("update BACKUP_START_LOG_DETAIL set Result = -1 where Seq = 500");
    consoletest::AddRunDetail(m, 60, "20260106120000", 600, 1, 10, 0, 0);
    m.Db().Exec("update BACKUP_START_LOG set Result = -1 where Seq = 60");
    m.Db().Exec("update BACKUP_START_LOG_DETAIL set Result = -1 where Seq = 600");
  }
  synctest::Machine m;
  VaultorySync::CVaultorySync db;
};

TEST_F(ChartDb, TenDaysAcrossNewYearWithoutCancelledOrRunningRuns) {
  // No start day means the latest ten days that have a bar. The 60 is the number SetUp gives the
  // run still going on.
  auto days = MakeDays(db.LoadDailyCounts("", 60));
  ASSERT_EQ(days.size(), 10u);
  EXPECT_EQ(days.front().day, "20251226");  // oldest first
  EXPECT_EQ(days.back().day, "20260104");
  for (const ChartDay& d : days) {
    EXPECT_EQ(d.successes, 2) << d.day;
    EXPECT_EQ(d.failures, 1) << d.day;
    EXPECT_EQ(d.mb, 6900) << d.day;  // the two stored 3 GB archives (64-bit sums); the failed one's is not
  }
  // Labels are month and day without leading zeros or year. Index 6 is the first day of the new
  // year.
  EXPECT_EQ(days[6].label, "1.1");
  EXPECT_EQ(days[5].label, "12.31");
  // From a day on: the first ten days from it.
  days = MakeDays(db.LoadDailyCounts("20251230", 60));
  // 30 and 31 December and 1 to 4 January: fewer than ten are left, and the list is not filled up
  // with earlier days.
  ASSERT_EQ(days.size(), 6u);  // 5 January (cancelled only) and 6 January (running) have no bar
  EXPECT_EQ(days.front().day, "20251230");
  // A bar's day is its own date, whatever year a picker shows.
  auto failed = db.LoadDayCompanies(days[1].day, true, 60);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].CompCode, "0003");
  // With false the same query returns the companies that succeeded.
  EXPECT_EQ(db.LoadDayCompanies("20251231", false, 60).size(), 2u);
  EXPECT_TRUE(db.LoadDayCompanies("20260105", true, 60).empty());  // cancelled only
  EXPECT_TRUE(db.LoadDayCompanies("20260106", true, 60).empty());  // still running
}

TEST_F(ChartDb, DailySizesFoldPerJob) {
  m.AddJob(2, "문서", 2);
  m.AddDetail(2, 20, "C:\\d", "", "", 0);
  // A run of another kind, so that the two queries below show that sizes are chosen by kind.
  consoletest::AddRunDetail(m, 70, "20260107080000", 700, 2, 20, 0, 100000000);
  auto summary = FoldDailySizes(db.LoadDailySizes(0));
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].days, 10);
  // Ten days with two successful archives of 3 * 10^9 bytes each; the failed third of each day is
  // not in the sum.
  EXPECT_EQ(summary[0].bytes, 20 * 3000000000LL);
  EXPECT_EQ(summary[0].first.substr(0, 8), "20251226");
  EXPECT_EQ(summary[0].last.substr(0, 8), "20260104");
  summary = FoldDailySizes(db.LoadDailySizes(2));
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(SummarySize(summary[0].bytes), "115.00M");
  // -1 is the kind of the Free group in the capacity chart, which has no jobs behind it. This
  // query does not read it as "all kinds", unlike the history query.
  EXPECT_TRUE(db.LoadDailySizes(-1).empty());
}

// The map is keyed by the job's detail number, 10 and 11, and not by the log row's own number.
// That is the form in which BackupModel::Finish takes the results of a run.
TEST(RunResults, DetailResultsOfARun) {
  synctest::Machine m;
  consoletest::AddRunDetail(m, 5, "20261217100000", 1, 1, 10, 0, 1);
  consoletest::AddRunDetail(m, 5, "20261217100000", 2, 1, 11, 0, 1);
  m.Db().Exec("update BACKUP_START_LOG_DETAIL set Result = -1 where Seq = 2");
  VaultorySync::CVaultorySync db;
  EXPECT_EQ(db.LoadRunDetailResults(5), (std::map<int, int>{{10, 1}, {11, -1}}));
  m.Db().Exec("update BACKUP_START_LOG set Result = -2 where Seq = 5");
  // Cancelling the run turns a failed detail into a cancelled one, while a detail that was already
  // done keeps its 1.
  EXPECT_EQ(db.LoadRunDetailResults(5), (std::map<int, int>{{10, 1}, {11, -2}}));
  // Run number 0 matches no run and gives an empty map, which Finish reads as "no results known".
  EXPECT_TRUE(db.LoadRunDetailResults(0).empty());
  // An archive sent without some of its files carries the agent's note: shown as failed.
  m.Db().Exec("update BACKUP_START_LOG_DETAIL set Memo = '읽을 수 없는 파일·폴더 1개가 백업되지 않았습니다' where Seq = 1");
  // The stored result of detail 10 is still 1; it is the note alone that makes it count as failed.
  EXPECT_EQ(db.LoadRunDetailResults(5), (std::map<int, int>{{10, -1}, {11, -2}}));
}

}  // namespace
}  // namespace vaultory
