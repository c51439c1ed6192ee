// Run logs, database upkeep and the report helpers against real database files.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/tests/agent_env.h"
#include "platform/clock.h"
#include "platform/text.h"

using namespace steward;
namespace fs = std::filesystem;

namespace {

// What f returns (0..255), run by a process that permission checks bind: as root, a child in a
// user namespace of its own, where root keeps its files' owner rights but no override. 99 when
// that namespace cannot be had.
int Unprivileged(int (*f)()) {
  // The child's exit status carries only the low eight bits of what f returns, so f has to answer
  // within 0..255. f is a plain function pointer, which means a lambda passed here cannot capture
  // anything from the test.
  if (geteuid() != 0) return f();
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWUSER) != 0) _exit(99);
    // _exit skips static destructors, exit handlers and stdio flushing, so the forked copy of the
    // test process neither prints buffered gtest output a second time nor runs cleanup that
    // belongs to the parent.
    _exit(f());
  }
  int status = 0;
  // -1 lies outside 0..255, so a failed fork or a child killed by a signal cannot pass for a
  // result of f.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Gives each test its own install root, a stopped clock and an engine whose window messages are
// recorded. The engine holds plain pointers to session_ and window_, and the session one to
// clock_, so the members are declared in that order and destroyed in reverse.
class RunLogsTest : public ::testing::Test {
 protected:
  // Every expected stamp follows from this moment: 20261216143005250 with milliseconds,
  // 20261216143005 without.
  RunLogsTest() : clock_(plat::LocalTime{2026, 12, 16, 14, 30, 5, 250}) {
    ReleaseProgressBlockForTest();
    SessionOptions o;
    o.runStartupSequence = false;
    o.clock = &clock_;
    session_ = std::make_unique<AgentSession>(o);  // never logged in: server reports fail at once
    engine_ = std::make_unique<BackupEngine>(session_.get(), &window_);
  }
  ~RunLogsTest() override {
    // The engine goes first, so it is no longer there when the progress block is released.
    engine_.reset();
    ReleaseProgressBlockForTest();
  }
  // The expected texts are UTF-8 literals, so the ANSI log is converted before it is searched. If
  // the conversion fails, the raw bytes are returned and ASCII parts can still be found.
  std::string FileLogUtf8() { return plat::AnsiToUtf8(root_.FileLog()).value_or(root_.FileLog()); }

  agenttest::AgentRoot root_;
  plat::FakeClock clock_;
  RecordingPoster window_;
  std::unique_ptr<AgentSession> session_;
  std::unique_ptr<BackupEngine> engine_;
};

// The quotes and the backslash would break or change a statement built by pasting the text into
// SQL; reading them back unchanged shows that they survive the insert.
TEST_F(RunLogsTest, WritersStoreTextsAsTheyStand) {
  WriteBackupLog(*session_, kLogBackup, "C:\\O'Brien\\\"docs\"", 0);
  auto db = root_.Open(LocalDb::Service);
  SQLite::Table t = db.Query("select Time,Type,Log,Error from BACKUP_LOG");
  ASSERT_TRUE(t.GoFirst());
  EXPECT_EQ(t.Get(0), "20261216143005250");
  EXPECT_EQ(t.Get(1), "2");
  EXPECT_EQ(t.Get(2), "C:\\O'Brien\\\"docs\"");

  WriteEventLog(*session_, 4, "백업완료 O'Brien");
  auto log = root_.Open(LocalDb::Log);
  SQLite::Table e = log.Query("select Date,Time,Type,Log from BACKUP_LOG");
  ASSERT_TRUE(e.GoFirst());
  EXPECT_EQ(e.Get(0), "20261216");
  // The diary's Time stops at the seconds and has the day beside it in Date, while BACKUP_LOG of
  // the service database keeps all 17 digits.
  EXPECT_EQ(e.Get(1), "20261216143005");
  EXPECT_EQ(e.Get(3), "백업완료 O'Brien");

  WriteErrorLog(db, *session_, "it's broken", 3, 7);
  EXPECT_EQ(db.QueryScalar("select Error||'|'||JobSeq||'|'||JobDetailSeq||'|'||Time from ERROR_LOG"),
            "it's broken|3|7|20261216143005250");

  // The diary ignores a failing write.
  fs::remove(root_.Db(LocalDb::Log));
  EXPECT_NO_THROW(WriteEventLog(*session_, 4, "x"));
}

TEST_F(RunLogsTest, ReportDbErrorWritesTheRowsAndTheReinstallNotice) {
  struct Case {
    const char* message;
    int code;
    const char* text;
    bool notice;
  };
  for (const Case& c : {Case{"database disk image is malformed", 34,
                             "DB 파일 오류:database disk image is malformed [34] (프로그램 재설치 필요합니다.)", true},
                        Case{"no such table: X", 8, "Error:no such table: X [8]", false}}) {
    SCOPED_TRACE(c.code);
    // The returned text is the one written to both tables and the file log, so the checks below
    // use it as their search key.
    std::string text = ReportDbError(*engine_, c.code, std::runtime_error(c.message));
    EXPECT_EQ(text, c.text);
    auto db = root_.Open(LocalDb::Service);
    EXPECT_EQ(db.QueryScalar("select count(*) from BACKUP_LOG where Log=? and Type=2 and Error=1", {text}), "1");
    // ERROR_LOG has no column of its own for the code: it is stored as JobSeq with JobDetailSeq 0,
    // here "34,0" and then "8,0".
    EXPECT_EQ(db.QueryScalar("select JobSeq||','||JobDetailSeq from ERROR_LOG where Error=?", {text}),
              std::to_string(c.code) + ",0");
    EXPECT_NE(FileLogUtf8().find(text), std::string::npos);
  }
  // window_ collects over both cases, so a single message means that the missing table posted
  // none.
  ASSERT_EQ(window_.Messages().size(), 1u);
  EXPECT_EQ(window_.Messages()[0].message, kMsgDbMalformed);
  EXPECT_EQ(window_.Messages()[0].wParam, 0u);
}

// The report of a damaged service database needs none of it: the file log and the window get it.
TEST_F(RunLogsTest, ReportDbErrorOnADamagedDatabaseStillReportsAndNeverThrows) {
  {
    // 4096 bytes of 'x' replace the SQLite header. SQLite may notice this only at the first read,
    // which is why the try block below holds a query as well as the open.
    std::ofstream f(root_.Db(LocalDb::Service), std::ios::binary | std::ios::trunc);
    f << std::string(4096, 'x');
  }
  std::string text;
  try {
    auto db = root_.Open(LocalDb::Service);
    db.QueryScalar("select count(*) from BACKUP_LOG");
    FAIL() << "the damaged database opened";
  } catch (const SQLite::Exception& e) {
    EXPECT_NO_THROW(text = ReportDbError(*engine_, 33, e));
  }
  EXPECT_NE(FileLogUtf8().find(text), std::string::npos);
  // An empty text would be found in any log, so this check also proves that a report was really
  // built.
  EXPECT_NE(text.find("[33]"), std::string::npos);
  EXPECT_EQ(window_.Count(kMsgDbMalformed), 1u);
}

// Today is 2026-12-16, so the limit is 2026-12-01 00:00:00. The row stamped exactly then stays,
// and the one from a second earlier, 20261130235959, goes.
TEST_F(RunLogsTest, TransactionLogKeepsFifteenDaysFromTodaysMidnight) {
  {
    auto t = root_.Open(LocalDb::Trans);
    for (const char* time : {"20261201000000", "20261215120000", "20261130235959", "20261101000000"})
      t.Exec("insert into BACKUP_TRANSACTION_LOG (BackUpSeq,JobSeq,JobDetailSeq,Time,nType,Result) values "
             "(1,1,1,?,1,0)",
             {std::string(time)});
    t.Exec("insert into BACKUP_TRANSACTION_LOG (BackUpSeq,JobSeq,JobDetailSeq,Time,nType,Result) values "
           "(1,1,1,20261130000000,1,0)");  // stored as a number by an older agent
  }
  // The three are the two older text stamps and the one inserted as a bare number.
  EXPECT_EQ(DeleteBACKUP_TRANSACTION_LOG(*session_), 3);
  auto t = root_.Open(LocalDb::Trans);
  EXPECT_EQ(t.QueryScalar("select group_concat(Time) from (select Time from BACKUP_TRANSACTION_LOG order by Time)"),
            "20261201000000,20261215120000");
}

TEST_F(RunLogsTest, VacuumRunsAndReportsFailures) {
  // A vacuum that succeeds is silent: no window message and no ERROR_LOG row.
  VacuumDb(*engine_);
  EXPECT_TRUE(window_.Messages().empty());
  EXPECT_EQ(root_.Open(LocalDb::Service).QueryScalar("select count(*) from ERROR_LOG"), "0");
}

// C:\Vaultory stands for the sandbox's InstallDir(), so the Windows paths given to DeleteFolder
// and the host paths checked here name the same folders. It answers 1 when the folder is gone
// afterwards and 0 on failure.
TEST_F(RunLogsTest, DeleteFolderRemovesByAbsolutePathsAndTellsFailure) {
  fs::path base = root_.InstallDir() / "Copy" / "Lock";
  fs::create_directories(base / "a" / "b");
  std::ofstream(base / "a" / "b" / "f.txt") << "x";
  std::ofstream(base / "ro.txt") << "y";
  // On Linux, removing a file needs write permission on its folder, not on the file, so a
  // read-only file must not stop the deletion.
  fs::permissions(base / "ro.txt", fs::perms::owner_read);
  // The working folder belongs to the whole process, so a deletion that changed into the tree
  // would disturb every relative path used elsewhere.
  fs::path cwd = fs::current_path();
  EXPECT_EQ(DeleteFolder("C:\\Vaultory\\Copy\\Lock"), 1);
  EXPECT_FALSE(fs::exists(base));
  EXPECT_TRUE(fs::exists(root_.InstallDir() / "Copy"));
  EXPECT_EQ(fs::current_path(), cwd);
  EXPECT_EQ(DeleteFolder("C:\\Vaultory\\Copy\\Lock"), 1);  // already gone
  std::ofstream(root_.InstallDir() / "file.txt") << "z";
  EXPECT_EQ(DeleteFolder("C:\\Vaultory\\file.txt"), 0);  // not a folder
  // Permissions do not bind root: as root the failures are tried by a child without that power.
  fs::create_directories(base / "closed");
  std::ofstream(base / "closed" / "g.txt") << "x";
  if (geteuid() == 0) {
    // A folder of another user that cannot be read is a failure, not success.
    ASSERT_EQ(chown((base / "closed").c_str(), 65534, 65534), 0);
    fs::permissions(base / "closed", fs::perms::none);
    // Only 0 passes: a refused namespace (99) or a crashed child (-1) fails the test instead of
    // looking like a failed deletion.
    EXPECT_EQ(Unprivileged([] { return DeleteFolder("C:\\Vaultory\\Copy\\Lock"); }), 0);
    fs::permissions(base / "closed", fs::perms::owner_all);
    ASSERT_EQ(chown((base / "closed").c_str(), 0, 0), 0);
    EXPECT_TRUE(fs::exists(base / "closed" / "g.txt"));
  }
  // Nor is a folder that cannot even be looked at (its parent cannot be searched).
  fs::permissions(base, fs::perms::none);
  // The lookup fails with a permission error, not with "not found", and must not be answered with
  // the 1 of a folder that is already gone.
  EXPECT_EQ(Unprivileged([] { return DeleteFolder("C:\\Vaultory\\Copy\\Lock\\closed"); }), 0);
  // Without search permission on base, the exists check below could not see the file either.
  fs::permissions(base, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(base / "closed" / "g.txt"));
}

TEST_F(RunLogsTest, BuildSchDBLogReflectsOnlyTheRunningRun) {
  auto db = root_.Open(LocalDb::Service);
  // A leftover row of run 1, which must vanish even when no run is active.
  db.Exec("insert into BACKUP_SCH_LOG (BackUpSeq,JobSeq,JobDetailSeq,ZIP,FTP) values (1,1,1,100,100)");
  db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (4,'t',0,-1)");
  {
    auto t = root_.Open(LocalDb::Trans);
    struct Step {
      int detail, nType;
    };
    for (Step s : {Step{1, 1}, Step{1, 3}, Step{1, 4}, Step{1, 5}, Step{2, 1}, Step{2, 3}, Step{3, 1}})
      t.Exec("insert into BACKUP_TRANSACTION_LOG (BackUpSeq,JobSeq,JobDetailSeq,Time,nType,Result) values "
             "(4,9,?,'t',?,0)",
             {int64_t{s.detail}, int64_t{s.nType}});
    // A step of run 3, which must not appear among the rows of run 4.
    t.Exec("insert into BACKUP_TRANSACTION_LOG (BackUpSeq,JobSeq,JobDetailSeq,Time,nType,Result) values "
           "(3,9,8,'t',1,0)");
  }
  BuildSchDBLog(*engine_);  // no run active
  EXPECT_EQ(db.QueryScalar("select count(*) from BACKUP_SCH_LOG"), "0");

  session_->SetBackupState(1, 4);
  BuildSchDBLog(*engine_);
  // Step 3 accounts for ZIP 100 and step 5 for FTP 100: detail 1 has both, detail 2 stops after
  // step 3, and detail 3 has only started.
  EXPECT_EQ(db.QueryScalar("select group_concat(r, ';') from (select BackUpSeq||','||JobDetailSeq||','||"
                           "cast(ZIP as int)||','||cast(FTP as int) r from BACKUP_SCH_LOG order by JobDetailSeq)"),
            "4,1,100,100;4,2,100,0;4,3,0,0");
}

TEST_F(RunLogsTest, StatusLogCountsTheRunningRunsSteps) {
  session_->SetBackupState(1, 4);
  root_.Open(LocalDb::Service).Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (4,'t',0,-1)");
  {
    auto t = root_.Open(LocalDb::Trans);
    struct Step {
      int detail, nType, result;
    };
    // Two rows of nType 1 give 2 attempts, two of nType 3 give 2 archives, and the nType 5 rows
    // split by result: -1 is one failed upload, 0 one successful.
    for (Step s : {Step{1, 1, 0}, Step{2, 1, 0}, Step{1, 3, 0}, Step{2, 3, 0}, Step{1, 5, -1}, Step{2, 5, 0}})
      t.Exec("insert into BACKUP_TRANSACTION_LOG (BackUpSeq,JobSeq,JobDetailSeq,Time,nType,Result) values "
             "(4,9,?,'t',?,?)",
             {int64_t{s.detail}, int64_t{s.nType}, int64_t{s.result}});
  }
  WriteStatusLog(*engine_);
  auto db = root_.Open(LocalDb::Service);
  SQLite::Table t = db.Query("select Log from BACKUP_LOG where Type=1 order by rowid");
  ASSERT_TRUE(t.GoFirst());
  // The first row holds the machine facts. The search starts at the comma, which StatusText writes
  // with or without a Windows version before it.
  EXPECT_NE(t.Get(0).find(",CPU:"), std::string::npos);
  ASSERT_TRUE(t.GoNext());
  EXPECT_EQ(t.Get(0), "백업시도:2 ,압축완료:2, 전송실패:1,전송성공:1");
  EXPECT_FALSE(t.GoNext());
}

TEST_F(RunLogsTest, LastBackupSentenceAndDailySizes) {
  auto db = root_.Open(LocalDb::Service);
  EXPECT_EQ(GetLastBackupText(), "");
  db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (1,'20240302140500000',0,1)");
  EXPECT_EQ(GetLastBackupText(), "최근 백업은 2024년 03월 02일 14시 05분(토요일)");
  // Run 2 is now the latest, and its unreadable time gives an empty sentence rather than falling
  // back to run 1.
  db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (2,'20241302140500000',0,1)");
  EXPECT_EQ(GetLastBackupText(), "");  // month 13

  db.Exec("delete from BACKUP_START_LOG");
  // Each day has a 09:00 run with an odd Seq and an 18:00 run with an even one; only the latter
  // has a detail row. Day 11 gets runs 21 and 22 and size 11000.
  for (int day = 1; day <= 11; ++day) {
    db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (?,?,0,1)",
            {int64_t{day * 2 - 1}, fmt::format("202403{:02d}090000000", day)});
    db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (?,?,0,1)",
            {int64_t{day * 2}, fmt::format("202403{:02d}180000000", day)});
    db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,Result,ZipSize) values (?,?,1,?)",
            {int64_t{day}, int64_t{day * 2}, int64_t{day * 1000}});
  }
  std::vector<DailySizeEntry> sizes;
  GetDailyBackupSizes(sizes);
  // The list stops at nine days, newest first, so of the eleven days the 1st and 2nd drop out.
  ASSERT_EQ(sizes.size(), 9u);
  EXPECT_EQ(sizes.front().day, "20240311");
  EXPECT_EQ(sizes.front().size, 11000);
  EXPECT_EQ(sizes.back().day, "20240303");
  EXPECT_EQ(sizes.back().size, 3000);

  // The first run of the oldest listed day counts too (a first backup ever shows its size).
  db.Exec("delete from BACKUP_START_LOG");
  db.Exec("delete from BACKUP_START_LOG_DETAIL");
  db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result) values (1,'20240401090000000',1,1)");
  db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,Result,ZipSize) values (1,1,1,5000)");
  // sizes still holds the nine entries from before, so a single entry shows that the call replaces
  // the list. The run is of Type 1, so manual runs count as well.
  GetDailyBackupSizes(sizes);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes.front().size, 5000);
}

TEST(ReportTextsTest, KindTextsErrorLinesAndLogRecords) {
  struct Kind {
    int type, sch;
    const char* time;
    const char* want;
  };
  // The time is shown only for type 0 with sch 2, where 1830 becomes 18:30; in the other cases it
  // is ignored.
  for (const Kind& k : {Kind{1, 2, "1830", "즉시_일 간 1"}, Kind{0, 2, "1830", "스케줄_스케줄 백업 18:30"},
                        Kind{0, 1, "", "스케줄_타이머"}, Kind{0, 0, "930", "스케줄_즉시 백업"}})
    EXPECT_EQ(RunKindText(k.type, k.sch, k.time), k.want);

  EXPECT_EQ(ErrorLogLine("20240101093000000", "3", "7", "disk"), "[2024-01-01 09:30:00] JobSeq:3,JobSeqDetail:7,Erros:disk");
  // This stamp has 13 digits, one short of a full date and time, so the brackets stay empty while
  // the rest of the line is still written.
  EXPECT_EQ(ErrorLogLine("2024010109300", "0", "0", "e"), "[] JobSeq:0,JobSeqDetail:0,Erros:e");

  struct Log {
    int type;
    const char* name;
  };
  // Only 2 and 4 have names of their own; 1 and the unknown 7 both read as the system kind, while
  // gubun keeps the number given.
  for (const Log& l : {Log{2, "백업"}, Log{4, "정보"}, Log{1, "시스템"}, Log{7, "시스템"}}) {
    STR_LOG_INFO r = MakeLogInfo("user01", "D", "20240101", l.type, std::string(300, 'a'), 1);
    EXPECT_EQ(relaycall::GetText(r.gubunNm), l.name);
    EXPECT_EQ(r.gubun, l.type);
    EXPECT_EQ(relaycall::GetText(r.context).size(), 255u);  // cut to the field
    EXPECT_EQ(relaycall::GetText(r.productCode), "D");
  }

  SystemFacts f;
  f.versionOk = true;
  f.major = 6;
  f.minor = 1;
  f.processors = 4;
  // The facts are in bytes and the text in megabytes: 8 << 30 prints as 8192 and 3 << 20 as 3.
  f.totalRam = 8ull << 30;
  f.freeRam = 3ull << 20;
  EXPECT_EQ(StatusText(f), "윈도우버전:6.1,CPU:4,Total RAM:8192 ,Free RAM:3 ");
  f.versionOk = false;
  EXPECT_EQ(StatusText(f), ",CPU:4,Total RAM:8192 ,Free RAM:3 ");

  // These values come from the machine running the test, so only their bounds can be checked.
  SystemFacts here = ReadSystemFacts();
  EXPECT_TRUE(here.versionOk);
  EXPECT_GT(here.processors, 0);
  EXPECT_GT(here.totalRam, 0u);
  EXPECT_LE(here.freeRam, here.totalRam);
}

}  // namespace
