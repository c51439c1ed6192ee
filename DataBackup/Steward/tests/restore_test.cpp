// The restore request without the network: the chain of archives, the run row, the refusals and
// the stop; and the two upkeep steps after login (file-history move, mirror-driver marker).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/VoZipArchive.h"
#include "DataBackup/Steward/restore/LoginUpkeep.h"
#include "DataBackup/Steward/restore/RestoreManager.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/tests/agent_env.h"
#include "platform/clock.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace {

using namespace steward;

// One row for BACKUP_START_LOG_DETAIL. `result` defaults to 1, so a test row names a result only
// when the backup failed.
struct Row {
  int seq;
  int detail;
  const char* type;
  const char* dirPk;
  int result = 1;
};

// Supplies a database with two jobs and three details, plus a clock and sleeper that tests
// control. `clock_` is declared before `sleeper_` because the sleeper is built with the clock's
// address; swapping the two would hand over the address of an object not yet constructed.
class RestoreRequestTest : public ::testing::Test {
 protected:
  RestoreRequestTest() : sleeper_(&clock_) {
    auto db = root_.Open(LocalDb::Service);
    // The types 0 and 4 differ so that the `JobType` of a chain item tells which job it came from.
    // In the same way details 1 and 2 share job 1 but lie on drives C and D.
    db.Exec("insert into BACKUP_JOB (Seq,JobName,Type) values (1,'장부',0),(2,'dump',4)");
    db.Exec("insert into BACKUP_JOB_DETAIL (Seq,JobSeq,Dir) values (1,1,'C:\\data\\'),(2,1,'D:\\more\\'),(3,2,'E:\\db')");
  }

  void AddRows(const std::vector<Row>& rows) {
    auto db = root_.Open(LocalDb::Service);
    for (const Row& r : rows) {
      // Must agree with the details inserted by the constructor, where only detail 3 belongs to
      // job 2.
      int job = r.detail == 3 ? 2 : 1;
      // Run number and size are derived from the row number, so a value taken from the wrong row
      // shows: row 5 gets StartSeq 105 and ZipSize 1005. Row 1 gets the name
      // 1_1_20260101000000000_000001A.7z. An empty type still gets a name, just without the
      // letter.
      db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,Type,Dir_PK,ZipFileName,"
              "ZipSize) values (?,?,?,?,?,?,?,?,?)",
              {int64_t{r.seq}, int64_t{r.seq + 100}, int64_t{job}, int64_t{r.detail}, int64_t{r.result},
               std::string(r.type), std::string(r.dirPk),
               std::string(*r.type == 'M' ? "" : fmt::format("{}_{}_{}_000001{}.7z", job, r.detail, r.dirPk, r.type)),
               int64_t{1000 + r.seq}});
    }
  }

  // The session is given the addresses of the fixture's clock and sleeper, so it must be destroyed
  // before the fixture is. Tests keep it in a local variable for that reason.
  std::unique_ptr<AgentSession> MakeSession() {
    SessionOptions o;
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    o.runStartupSequence = false;
    return std::make_unique<AgentSession>(o);
  }

  // Backup.log is written in the ANSI code page.
  std::string Log() const { return plat::AnsiToUtf8(root_.FileLog()).value_or(""); }

  agenttest::AgentRoot root_;
  plat::FakeClock clock_;
  plat::FakeSleeper sleeper_;
};

// Archive rows, numbered in the order they were made: detail 1 has the chain 1 A, 2 P, 4 P, 5 P,
// then 7 A, 8 (no type); 9 failed; detail 2 has 3 A, 10 P, 11 M (no name), 12 P; 6 is a dump.
const std::vector<Row> kRuns = {
    {1, 1, "A", "20260101000000000"}, {2, 1, "P", "20260102000000000"}, {3, 2, "A", "20260102100000000"},
    {4, 1, "P", "20260103000000000"}, {5, 1, "P", "20260104000000000"}, {6, 3, "A", "20260104100000000"},
    {7, 1, "A", "20260105000000000"}, {8, 1, "", "20260106000000000"},  {9, 1, "P", "20260107000000000", 0},
    {10, 2, "P", "20260108000000000"}, {11, 2, "M", "20260109000000000"}, {12, 2, "P", "20260110000000000"},
};

TEST_F(RestoreRequestTest, ChainOrderCaseTable) {
  AddRows(kRuns);
  struct Case {
    const char* name;
    std::vector<uint32_t> ticked;
    std::vector<int> archives;
  };
  // Each ticked row walks back through successful rows of its own detail to the nearest full
  // archive. Row 8 passes to 7, which is an A, and stops there, so 1 is not reached. For {4, 5}
  // the walks are joined without removing repeats: 4, 2, 1 and then 5, 4, 2, 1.
  const std::vector<Case> cases = {
      {"one full archive", {1}, {1}},
      {"incremental back to its full archive", {5}, {5, 4, 2, 1}},
      {"two incrementals of one chain repeat the shared archives", {4, 5}, {4, 2, 1, 5, 4, 2, 1}},
      {"only back to the newest full archive", {8}, {8, 7}},
      {"a row without a type counts as incremental", {8, 1}, {8, 7, 1}},
      {"failed rows and unknown numbers contribute nothing", {9, 99}, {}},
      {"details never mix", {10}, {10, 3}},
      {"a marker row is taken without a name", {11}, {11}},
      {"the chain passes over a marker row", {12}, {12, 11, 10, 3}},
      {"a dump archive", {6}, {6}},
      {"the order of the request holds", {6, 1, 10}, {6, 1, 10, 3}},
  };
  auto db = root_.Open(LocalDb::Service);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = BuildRestoreChain(db, 7, c.ticked);
    std::vector<int> got;
    for (const auto& item : chain) got.push_back(item.Seq);
    EXPECT_EQ(got, c.archives);
  }
  // The pulled-in archives carry the ticked row's run, detail, drive and kind.
  auto chain = BuildRestoreChain(db, 7, {5});
  // Must end the test on a mismatch, since `chain[3]` is read below.
  ASSERT_EQ(chain.size(), 4u);
  for (const auto& item : chain) {
    EXPECT_EQ(item.RestoreSeq, 7);
    // 105 is the run of ticked row 5 (5 + 100). Archive 1 was made in run 101, yet its item
    // carries 105 too.
    EXPECT_EQ(item.StartSeq, 105);
    EXPECT_EQ(item.TickedSeq, 5);
    EXPECT_EQ(item.Drive, "C");
    EXPECT_EQ(item.JobType, 0);
  }
  // Type, name, key and size stay those of the archive itself: the last item is row 1, so its size
  // is 1000 + 1.
  EXPECT_EQ(chain[3].Type, "A");
  EXPECT_EQ(chain[3].ZipFileName, "1_1_20260101000000000_000001A.7z");
  EXPECT_EQ(chain[3].Dir_PK, "20260101000000000");
  EXPECT_EQ(chain[3].ZipSize, 1001);
  EXPECT_EQ(BuildRestoreChain(db, 7, {6}).at(0).JobType, 4);
  EXPECT_EQ(BuildRestoreChain(db, 7, {10}).at(0).Drive, "D");
}

TEST_F(RestoreRequestTest, EmptyRequestsRecordTheRunStartNoWorkerAndLeaveTheStateAtZero) {
  AddRows(kRuns);
  auto session = MakeSession();
  RecordingPoster window, console;
  RestoreManager manager;
  // This refusal comes before a run row is written: the next two requests get the numbers 1 and 2.
  EXPECT_EQ(manager.StartRestore({1}), RestoreStart::NotReady) << "no session yet";
  manager.SetSession(session.get());
  manager.SetWindows(&window, &console);
  // Row 9 failed and 99 does not exist, so the chain is empty. The request still leaves a run row
  // with result -1, as does the one with no numbers at all.
  EXPECT_EQ(manager.StartRestore({9, 99}), RestoreStart::Nothing);
  EXPECT_EQ(manager.StartRestore({}), RestoreStart::Nothing);
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(session->IsRestoreing(), 0);
  auto db = root_.Open(LocalDb::Service);
  EXPECT_EQ(db.QueryScalar("select group_concat(Seq||':'||Result) from RESTORE_START_LOG"), "1:-1,2:-1");
  EXPECT_EQ(manager.RestoreSeq(), 2);
  EXPECT_TRUE(window.Messages().empty());
  EXPECT_TRUE(console.Messages().empty());
  EXPECT_NE(Log().find("복원할 항목이 없습니다."), std::string::npos);

  // A stop with nothing running writes its line and changes no row.
  manager.StopRestore();
  EXPECT_EQ(db.QueryScalar("select group_concat(Seq||':'||Result) from RESTORE_START_LOG"), "1:-1,2:-1");
  EXPECT_NE(Log().find("values ( 2,0,0,'',"), std::string::npos);

  // A request that cannot be read is reported and starts nothing.
  db.Exec("drop table BACKUP_START_LOG_DETAIL");
  // Without the table the chain cannot be read. The count below must still be 2, so a run row may
  // not outlive a request that ended in a database error.
  EXPECT_EQ(manager.StartRestore({1}), RestoreStart::DbError);
  EXPECT_EQ(session->IsRestoreing(), 0);
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(db.QueryScalar("select count(*) from RESTORE_START_LOG"), "2") << "the run row is rolled back";
}

TEST_F(RestoreRequestTest, FileHistoryMovesOnceFromTheOlderStateAndAFailedMoveIsTriedAgain) {
  auto session = MakeSession();
  RecordingPoster window;
  BackupEngine engine(session.get(), &window);
  auto service = root_.Open(LocalDb::Service);
  auto history = root_.Open(LocalDb::FileHistory);
  // Puts the table and its recorded version back to the installed state together, so that the step
  // finds a move to make.
  for (const auto& sql : ServiceTableDdl("BACKUP_FILE_HISTORY", version::kInstalled)) service.Exec(sql);
  SetTableVersion(service, "BACKUP_FILE_HISTORY", version::kInstalled);
  // One transaction for the 1000 inserts avoids a separate commit for each.
  SQLite::InTransaction(service, [&] {
    for (int i = 0; i < 1000; ++i)
      service.Exec("insert into BACKUP_FILE_HISTORY (BackUpSeq,JobSeq,JobDetailSeq,Path,AccessTime,Time,Type,FILE_SIZE) "
                   "values (?,1,1,?,?,'20260101',0,?)",
                   {int64_t{i}, fmt::format("C:\\data\\파일{}.txt", i), int64_t{132000000000000000LL + i},
                    int64_t{5000000000LL + i}});
  });

  // The history database cannot take the rows: reported, the version stays, nothing half-moved.
  history.Exec("alter table BACKUP_FILE_HISTORY rename to SOMETHING_ELSE");
  // A failed move must leave the version where it was, because that is what lets the next call try
  // again.
  Check_BACKUP_FILE_HISTORY(engine);
  EXPECT_EQ(GetTableVersion(service, "BACKUP_FILE_HISTORY"), version::kInstalled);
  EXPECT_NE(Log().find("[36]"), std::string::npos);
  history.Exec("alter table SOMETHING_ELSE rename to BACKUP_FILE_HISTORY");

  Check_BACKUP_FILE_HISTORY(engine);
  EXPECT_EQ(GetTableVersion(service, "BACKUP_FILE_HISTORY"), version::kFileHistory);
  EXPECT_EQ(history.QueryScalar("select count(*) from BACKUP_FILE_HISTORY"), "1000");
  // Both numbers exceed 32 bits, and the access time also exceeds what a double holds exactly, so
  // a narrowing or a detour through floating point would change the last digits.
  EXPECT_EQ(history.QueryScalar("select AccessTime||'/'||FILE_SIZE from BACKUP_FILE_HISTORY where Path=?",
                                {std::string("C:\\data\\파일999.txt")}),
            "132000000000000999/5000000999");

  // The second login changes nothing, whatever happened to either table since.
  history.Exec("update BACKUP_FILE_HISTORY set Time='20270101' where BackUpSeq=5");
  // Each table is altered so that a second copy would show: it would bring back the old Time for
  // row 5 or alter the count of 1000.
  service.Exec("delete from BACKUP_FILE_HISTORY where BackUpSeq<10");
  Check_BACKUP_FILE_HISTORY(engine);
  EXPECT_EQ(history.QueryScalar("select count(*) from BACKUP_FILE_HISTORY"), "1000");
  EXPECT_EQ(history.QueryScalar("select Time from BACKUP_FILE_HISTORY where BackUpSeq=5"), "20270101");
  EXPECT_EQ(service.QueryScalar("select count(*) from BACKUP_FILE_HISTORY"), "990") << "the source rows stay";
}

TEST_F(RestoreRequestTest, MirrorDriverStepOnlyMarksItselfDone) {
  const auto ini = root_.InstallDir() / "Update.ini";
  struct Case {
    const char* before;  // nullptr: no Mirror key
    const char* after;
  };
  // An absent, empty or lower value becomes 3. The value 03 stays as written, so the check cannot
  // be a plain text comparison with "3".
  for (const Case& c : {Case{nullptr, "3"}, Case{"", "3"}, Case{"2", "3"}, Case{"3", "3"}, Case{"03", "03"}}) {
    SCOPED_TRACE(c.before ? c.before : "absent");
    // Removes the key left by the previous case; otherwise the absent case would depend on its
    // place in the list.
    std::filesystem::remove(ini);
    // An unrelated section, checked again at the end to show that the step changes its own key
    // without disturbing the rest of the file.
    ASSERT_TRUE(plat::profile::WriteString(ini, "VERSION", "Steward", "1.0"));
    if (c.before) {
      ASSERT_TRUE(plat::profile::WriteString(ini, "VNC", "Mirror", c.before));
    }
    CheckMirrorDriver();
    EXPECT_EQ(plat::profile::GetString(ini, "VNC", "Mirror"), c.after);
    EXPECT_EQ(plat::profile::GetString(ini, "VERSION", "Steward"), "1.0");
  }
}

}  // namespace
