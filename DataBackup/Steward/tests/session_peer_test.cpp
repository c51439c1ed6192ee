// The session against the fixture backup server and a blob service (Azurite) on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "DataBackup/Steward/QVAzure.h"
#include "DataBackup/Steward/engine/BackupEngine.h"
#include "DataBackup/Steward/engine/Reports.h"
#include "DataBackup/Steward/engine/RunLogs.h"
#include "DataBackup/Steward/session/AgentSession.h"
#include "DataBackup/Steward/tests/agent_env.h"
#include "DataBackup/Steward/tests/peer_env.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "testing/azurite/Azurite.h"
#include "testing/azurite/TestFiles.h"
#include "testing/backupserver/BackupServer.h"

namespace {

using backupserver::Fault;
using backupserver::FaultKind;
using namespace steward;

// The count is how many requests the fault spoils before the server answers normally again. With
// the default of 1 a call that asks twice still succeeds, so tests that want a lasting refusal
// pass a larger number.
Fault MakeFault(FaultKind k, const std::string& page, int count = 1) {
  Fault f;
  f.kind = k;
  f.page = page;
  f.count = count;
  return f;
}

// The server runs from construction to destruction of the fixture, so each test starts with a
// fresh one. Sessions made in a test body hold pointers to the fixture's clock and sleeper; being
// locals of the body, they are gone before the members they point to.
class SessionPeerTest : public ::testing::Test {
 protected:
  SessionPeerTest() : sleeper_(&clock_) { agenttest::StartBackupServer(server_); }
  ~SessionPeerTest() override { server_.Stop(); }

  // Pass false to get a session that has not logged in, for tests of refused logins.
  std::unique_ptr<AgentSession> MakeSession(bool login = true) {
    auto s = std::make_unique<AgentSession>(agenttest::FakeTimeSession(&clock_, &sleeper_));
    if (login) {
      // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
      // function that returns one.
      EXPECT_TRUE(agenttest::LogIn(*s));
    }
    return s;
  }

  // Only the tests that move files need the blob service, so it is started on request. It has to
  // run before the first transfer, since it is what points the agent's cloud settings at the local
  // service.
  void StartCloud() {
    azurite_ = std::make_unique<testing_support::Azurite>();
    ASSERT_TRUE(agenttest::UseCloud(azurite_->Account(), azurite_->Key(), azurite_->Endpoint()));
  }

  // Declaration order matters: the root exists before the others and outlives them, and the clock
  // comes before the sleeper that is given its address.
  agenttest::AgentRoot root_;
  plat::FakeClock clock_;
  plat::FakeSleeper sleeper_;
  backupserver::BackupServer server_;
  std::unique_ptr<testing_support::Azurite> azurite_;
};

TEST_F(SessionPeerTest, StartupReportsTheSchemaUpgradeResultAndLoginSetsTheIdentity) {
  auto s = MakeSession();
  EXPECT_TRUE(s->StartupResult().ok) << s->StartupResult().error;
  EXPECT_EQ(s->GetUserId(), "user01");
  EXPECT_FALSE(s->IsLoggedIn());  // no password set yet
  s->SetPassword("pw01");
  EXPECT_TRUE(s->IsLoggedIn());
  auto refused = MakeSession(false);
  // An accepted login answers with a text that begins with "L"; only that first character is
  // looked at.
  EXPECT_NE(refused->Login("user01", "wrong", "1").substr(0, 1), "L");
  refused->SetUserId("user01");
  refused->SetPassword("wrong");
  // Having both an ID and a password set is not enough, the pair must also be right.
  EXPECT_FALSE(refused->IsLoggedIn());
  EXPECT_EQ(s->m_nLoginLevel.load(), 20);
  EXPECT_EQ(s->m_strProductCode, "D");
}

TEST_F(SessionPeerTest, ServerTimeIsAskedTwiceThenFallsBackToTheLocalClock) {
  auto s = MakeSession();
  EXPECT_EQ(s->GetServerTime(), "20260105101500123");

  // One refusal uses up the first ask and the second gets the server's stamp, hence two requests
  // and no fallback.
  server_.AddFault(MakeFault(FaultKind::Code000, "DefDateTime.aspx", 1));
  server_.ClearRecorded();
  EXPECT_EQ(s->GetServerTime(), "20260105101500123");
  EXPECT_EQ(server_.RequestsFor("DefDateTime.aspx").size(), 2u);

  // Two refusals use up both asks. The count stays at two, which shows that there is no third ask
  // before the local clock steps in.
  server_.AddFault(MakeFault(FaultKind::Code000, "DefDateTime.aspx", 2));
  server_.ClearRecorded();
  EXPECT_EQ(s->GetServerTime(), clock_.Stamp17());
  EXPECT_EQ(server_.RequestsFor("DefDateTime.aspx").size(), 2u);
  // The faults are spent, so this is the server's time again, cut to 14 digits.
  EXPECT_EQ(s->GetServerTimeStamp(), "20260105101500");

  // An answer that is not a digit stamp never reaches a folder name: the local stamp stands in.
  // Only the stamp lengths are taken: 17 digits, or 14 without the milliseconds, of a real date.
  const std::string longDigits(300, '7');
  // The first text is exactly 17 characters long and would pass a check of length alone. The
  // stamps with month 13 and with 30 February have a valid length and only digits, so they fail
  // only when the date itself is checked.
  for (const std::string& hostile : {std::string("2026/../../x12345"), std::string("20260105\\1015001"),
                                     std::string("2026010510"), std::string("202601051015001"),
                                     std::string("2026010510150012"), std::string("202601051015001234"),
                                     std::string("20261317101500123"), std::string("20260230101500"),
                                     longDigits}) {
    server_.SetServerTime(hostile);
    EXPECT_EQ(s->GetServerTime(), clock_.Stamp17()) << hostile;
    // The label can end up in a path, so neither separators nor dots may come through from the
    // server's answer.
    EXPECT_EQ(s->GetServerTimeLabel().find_first_of("/\\."), std::string::npos) << hostile;
    // A stamp that is not accepted must not shift the agent's time either.
    EXPECT_FALSE(s->SyncLocalClock()) << hostile;
  }
  server_.SetServerTime("20260105101500");
  // A valid 14-digit answer is handed on as it came, without milliseconds being added.
  EXPECT_EQ(s->GetServerTime(), "20260105101500");
}

TEST_F(SessionPeerTest, SyncLocalClockMovesEveryAgentStampToServerTimeWithoutTouchingThePcClock) {
  auto s = MakeSession();
  auto before = clock_.Now();
  ASSERT_TRUE(s->SyncLocalClock());
  // Only an offset kept in the session changes, not the clock it reads.
  EXPECT_EQ(clock_.Now(), before);
  // Year to minute from the server (10:15), seconds and milliseconds from the local clock (09:00:00.000).
  EXPECT_EQ(s->GetTimeStamp(), "20260105101500");
  EXPECT_EQ(s->GetTimeStampMs(), "20260105101500000");
  clock_.AdvanceMs(61500);
  // 61.5 seconds after 10:15:00.000 gives 10:16:01.500, so the offset keeps running with the local
  // clock.
  EXPECT_EQ(s->GetTimeStampMs(), "20260105101601500");
  // The label asks the server, whose time in the fixture stands still, so it remains at 10:15:00
  // although the local clock has moved on.
  EXPECT_EQ(s->GetServerTimeLabel(), "2026년01월05일_10시15분00초");

  // An answer that begins with # is an error code, not a time.
  server_.SetServerTime("#120");
  EXPECT_FALSE(s->SyncLocalClock());
  EXPECT_EQ(s->GetTimeStamp(), "20260105101601");  // the offset stays
}

TEST_F(SessionPeerTest, CycleDaysAndScheduleHourKeepTheirDefaultsOnErrorsAndCacheAnswers) {
  struct Case {
    const char* reply;
    int32_t days;
    bool cached;
  };
  // Only a positive number replaces the default of 30 and is remembered. An error, a zero and a
  // text that is no number all give 30 for this call alone.
  for (const Case& c : {Case{"#000", 30, false}, Case{"0", 30, false}, Case{"abc", 30, false}, Case{"45", 45, true}}) {
    SCOPED_TRACE(c.reply);
    auto s = MakeSession();
    if (std::string(c.reply) == "#000") server_.AddFault(MakeFault(FaultKind::Code000, "DefCycleDays.aspx"));
    else server_.SetCycleDays("user01", "D", c.reply);
    EXPECT_EQ(s->GetCycleDays(), c.days);
    // Zero in the member means that no answer is held yet, so a default must not be stored there;
    // if it were, the real value would not be asked for again.
    EXPECT_EQ(s->m_nCycleDays.load(), c.cached ? c.days : 0);
    server_.ClearRecorded();
    s->GetCycleDays();
    // The second call shows the effect: no request once a value is held, one more request
    // otherwise.
    EXPECT_EQ(server_.RequestsFor("DefCycleDays.aspx").size(), c.cached ? 0u : 1u);
    server_.ClearFaults();
  }
  auto s = MakeSession();
  server_.AddFault(MakeFault(FaultKind::Code000, "DefCycleDays.aspx"));
  EXPECT_EQ(s->GetScheduleHour(), 6);
  // The schedule hour comes from the same page as the cycle days but under the product code "D1",
  // so the two values do not mix. The refusal before it gave the default of 6 and was not kept,
  // which is why 9 is seen now.
  server_.SetCycleDays("user01", "D1", "9");
  EXPECT_EQ(s->GetScheduleHour(), 9);
  auto asked = server_.RequestsFor("DefCycleDays.aspx");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().Field("productCode"), "D1");
}

// Rows read from a real service database reach the server table by table, columns in order.
TEST_F(SessionPeerTest, SyncRecordListsCarryTheTablesColumnsInOrder) {
  {
    // The inner block closes this connection before the session is made and the tables are read.
    auto db = root_.Open(LocalDb::Service);
    // The name holds an apostrophe and double quotes, so it also shows whether the text gets
    // through the request unharmed.
    db.Exec("insert into BACKUP_JOB (Seq,JobName,Type,Src_Ext,Src_No_Ext,UseYN,Del,LastDt) values "
            "(5,'O''Brien \"docs\"',2,'*.xls','*.tmp',1,0,'20260105090000000')");
    // The company code has 21 characters, one more than is sent. Each takes three bytes in UTF-8,
    // so a cut at 20 bytes would end inside the seventh character instead of after the twentieth.
    // The folder ends in a backslash, which would spoil a careless escape.
    db.Exec("insert into BACKUP_JOB_DETAIL (JobSeq,Seq,Dir,CompCode,CompName,UseYN,SchTime,SchType,Master,"
            "ForeverYN,Del,Memo,LastDt) values (5,7,'C:\\data\\','가나다라마바사아자차카타파하거너더러머버서','회사',1,'1830',2,1,0,"
            "0,'m','20260105090000001')");
  }
  auto s = MakeSession();
  auto db = root_.Open(LocalDb::Service);
  SQLite::Table jobs = db.Query("select * from BACKUP_JOB");
  // The row builders read the table's current row, so the table has to stand on one first.
  ASSERT_TRUE(jobs.GoFirst());
  SQLite::Table details = db.Query("select * from BACKUP_JOB_DETAIL");
  ASSERT_TRUE(details.GoFirst());
  EXPECT_EQ(s->SetSyncJob({SyncJobRowFrom(jobs, s->GetUserId())}), 1);
  EXPECT_EQ(s->SetSyncJobDetail({SyncJobDetailRowFrom(details, s->GetUserId())}), 1);
  // The size is larger than 32 bits can hold, so a narrowing anywhere on the way would show in the
  // check below.
  SyncDailyLogRow log{"user01", 5, "20260105", 1, 1, 3, 0, 5000000000LL, "20260105090000002", 11};
  EXPECT_EQ(s->SetSyncDailyLog({log}), 1);
  SyncDailySumRow sum{"user01", "20260105", "20260101", 1150000, 0, 1150000, 0, "스케줄_스케줄 백업 18:30"};
  EXPECT_EQ(s->SetSyncDailySum({sum}), 1);

  auto posts = server_.SyncPosts();
  ASSERT_EQ(posts.size(), 4u);
  struct Expect {
    const char* table;
    std::vector<std::string> columns;
  };
  // Listed in the order of the four calls above, because posts are compared by position. The order
  // of the columns counts as well: a reordered request fails even if each value is right.
  std::vector<Expect> expect = {
      {"BACKUP_JOB", {"Seq", "userId", "JobName", "Type", "Src_Ext", "Src_No_Ext", "UseYN", "Del", "LastDt"}},
      {"BACKUP_JOB_DETAIL",
       {"Seq", "userId", "JobSeq", "Dir", "CompCode", "CompName", "UseYN", "SchTime", "SchType", "Master",
        "ForeverYN", "Del", "LastDt"}},
      {"BACKUP_DAILY_LOG",
       {"userId", "JobSeq", "Time", "Type", "Result", "Succcess", "Fail", "ZipSize", "LastDt", "StartSeq"}},
      {"BACKUP_DAILY_SUM",
       {"userId", "Time", "RestoreDt", "TotUseSize", "TotFixSize", "DayUseSize", "DayFixSize", "GubunNm"}},
  };
  for (size_t i = 0; i < expect.size(); ++i) {
    SCOPED_TRACE(expect[i].table);
    EXPECT_EQ(posts[i].tblName, expect[i].table);
    ASSERT_EQ(posts[i].rows.size(), 1u);
    // The fixture files each row under the poster's ID first and its own LastDt last.
    std::vector<std::string> names;
    for (const auto& cell : posts[i].rows[0]) names.push_back(cell.name);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), "userId");
    EXPECT_EQ(names.back(), "LastDt");
    // Removes the two cells the fixture added itself, which leaves the columns as the agent sent
    // them.
    names = std::vector<std::string>(names.begin() + 1, names.end() - 1);
    EXPECT_EQ(names, expect[i].columns);
  }
  // Searches only between the fixture's first and last cell, since userId and LastDt can occur
  // twice in a row. A column that is missing comes back as an empty cell, so it shows up as a
  // failed comparison and not as a crash.
  auto cell = [&](size_t post, const std::string& name) {
    const auto& row = posts[post].rows[0];
    for (auto c = row.begin() + 1; c != row.end() - 1; ++c)
      if (c->name == name) return *c;
    return backupserver::Cell{};
  };
  EXPECT_EQ(cell(0, "Seq").value, "5");
  EXPECT_EQ(cell(0, "Seq").type, 1);
  EXPECT_EQ(cell(1, "CompName").value, "회사");
  EXPECT_EQ(cell(1, "Dir").value, "C:\\data\\");
  // A company code is sent as its first 20 characters.
  EXPECT_EQ(cell(1, "CompCode").value, "가나다라마바사아자차카타파하거너더러머버");
  // The run kind of a daily-log row is a number on the wire.
  EXPECT_EQ(cell(2, "Type").value, "1");
  EXPECT_EQ(cell(2, "Type").type, 1);
  EXPECT_EQ(cell(2, "ZipSize").value, "5000000000");
  // The archive size travels under another type code than Seq, which has 1.
  EXPECT_EQ(cell(2, "ZipSize").type, 3);
  EXPECT_EQ(cell(3, "GubunNm").value, "스케줄_스케줄 백업 18:30");

  // The server's mark of the last row, and "-1" when the server refuses.
  auto stored = server_.Records("user01", "BACKUP_JOB");
  ASSERT_FALSE(stored.empty());
  // The last cell of the last stored record is its LastDt, the mark the agent goes on from.
  EXPECT_EQ(s->GetSyncLastData("BACKUP_JOB"), stored.back().back().value);
  // A table the server has no rows for gives an empty text, which a caller can tell apart from the
  // "-1" of a refusal.
  EXPECT_EQ(s->GetSyncLastData("BACKUP_SCH_LOG"), "");
  server_.AddFault(MakeFault(FaultKind::Code000, "SyncLastDataGet.aspx", 10));
  EXPECT_EQ(s->GetSyncLastData("BACKUP_JOB"), "-1");
}

TEST_F(SessionPeerTest, UsageCommandPollAndEventLogCalls) {
  auto s = MakeSession();
  EXPECT_EQ(s->GetUsingSpace(), "10_3_2");
  // The two numbers are a job and one of its details; they must come back in the list below as
  // JobSeq and JobDetailSeq.
  server_.QueueCommand("user01", 4, 6);
  std::vector<STR_JOB_INFO> jobs;
  // The return value carries the head of the answer and the jobs go into the argument. A head that
  // starts with # is an error, so the caller has to look at it before using the list.
  std::string head = s->GetJobInfoList(jobs);
  EXPECT_EQ(head.size(), 4u);
  EXPECT_NE(head[0], '#');
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].JobSeq, 4);
  EXPECT_EQ(jobs[0].JobDetailSeq, 6);
  // Ten refusals are more than enough to cover repeated asks, so the call ends in failure.
  server_.AddFault(MakeFault(FaultKind::Code000, "JobListGetCheck.aspx", 10));
  EXPECT_EQ(s->GetJobInfoList(jobs), "#000");
  std::vector<STR_LOG_INFO> logs{MakeLogInfo("user01", "D", "20260105", 4, "hello", 0)};
  EXPECT_EQ(s->SetLogInfoList(logs), 1);
  server_.AddFault(MakeFault(FaultKind::Code000, "LogListSet.aspx", 10));
  EXPECT_EQ(s->SetLogInfoList(logs), 0);
}

TEST_F(SessionPeerTest, RefusedSyncKeepsTheServersAnswerInTheLastError) {
  auto s = MakeSession();
  server_.AddFault(MakeFault(FaultKind::Code000, "SyncDataSetJ.aspx", 10));
  SyncJobRow row;
  row.Seq = 1;
  EXPECT_EQ(s->SetSyncJob({row}), 0);
  // A result of 0 from rfind with start 0 means that the text begins with this prefix: the
  // server's code, then the table it refused.
  EXPECT_EQ(s->GetLastError().rfind("#000(BACKUP_JOB) GetErrInfo:", 0), 0u) << s->GetLastError();
}

// The archives differ only in Seq and file name, so expected sizes are simply n times size.
std::vector<RestoreItem> Items(int n, const char* type, int64_t size) {
  std::vector<RestoreItem> v;
  for (int i = 0; i < n; ++i) {
    RestoreItem r;
    r.Seq = 100 + i;
    r.StartSeq = 9;
    r.JobSeq = 2;
    r.JobDetailSeq = 3;
    r.ZipSize = size;
    r.Dir_PK = "20260101010101000";
    r.ZipFileName = "2_3_" + std::to_string(i) + ".7z";
    r.Type = type;
    v.push_back(r);
  }
  return v;
}

TEST_F(SessionPeerTest, FinishRestoreReportsInChunksOfHundredThenPostsTheRestoreLog) {
  auto s = MakeSession();
  ASSERT_EQ(s->FinishRestore(Items(250, "A", 1000)), 1);
  auto lists = server_.FileLists();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].entries.size(), 100u);
  EXPECT_EQ(lists[1].entries.size(), 100u);
  EXPECT_EQ(lists[2].entries.size(), 50u);
  // The server's stamp ends in 123, but the 250th entry ends in 250, and the restore log below
  // carries that same last stamp.
  EXPECT_EQ(lists[2].entries.back()["dnLoadDT"], "20260105101500250");
  // The upload time is taken from the archive's Dir_PK and, on the next line, gubun from its
  // StartSeq.
  EXPECT_EQ(lists[0].entries.front()["upLoadDT"], "20260101010101000");
  EXPECT_EQ(lists[0].entries.front()["gubun"], "9");
  auto posts = server_.RequestsFor("RestoreDailyLog.aspx");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Field("userId"), "user01");
  EXPECT_EQ(posts[0].Field("Time"), "20260105101500250");
  // 250 archives of 1000 bytes each. The size in this log is the plain sum, without the factor
  // applied to the daily sums.
  EXPECT_EQ(posts[0].Field("ZipSize"), "250000");
  EXPECT_TRUE(server_.Violations().empty()) << server_.Violations().front();

  // Only incremental archives: nothing to the finish page, the log still carries the size.
  server_.ClearRecorded();
  ASSERT_EQ(s->FinishRestore(Items(3, "P", 7)), 1);
  EXPECT_TRUE(server_.RequestsFor("FinishRestore.aspx").empty());
  posts = server_.RequestsFor("RestoreDailyLog.aspx");
  ASSERT_EQ(posts.size(), 1u);
  // Nothing was listed on the finish page, so the time here is the server's stamp as it came,
  // still ending in 123.
  EXPECT_EQ(posts[0].Field("Time"), "20260105101500123");
  EXPECT_EQ(posts[0].Field("ZipSize"), "21");

  // A refused chunk ends it: no further chunk, no post.
  server_.ClearRecorded();
  server_.AddFault(MakeFault(FaultKind::Code000, "FinishRestore.aspx", 10));
  // Taken before the call as a baseline, because the server already holds the lists filed earlier
  // in this test.
  const size_t filed = server_.FileLists().size();
  EXPECT_EQ(s->FinishRestore(Items(150, "M", 1)), 0);
  EXPECT_EQ(server_.FileLists().size(), filed);
  // The page was asked, so the empty result comes from the refusal and not from skipping these
  // archives as the incremental ones were.
  EXPECT_FALSE(server_.RequestsFor("FinishRestore.aspx").empty());
  EXPECT_TRUE(server_.RequestsFor("RestoreDailyLog.aspx").empty());
}

// Backup.log's bytes (the ANSI code page) as text.
std::string LogText(const std::string& bytes) { return plat::AnsiToUtf8(bytes).value_or(bytes); }

// A login and a restore-log post that fail leave their line in Backup.log, as every failed call
// does; a call the agent's own cancel stopped (its end) leaves none.
TEST_F(SessionPeerTest, FailedLoginAndRestoreLogPostAreLogged) {
  auto s = MakeSession();
  // Each call checks its own result too. FinishRestore returns 1 in both restore cases: the
  // archives were reported, and a restore log that cannot be posted does not turn that into a
  // failure.
  struct Case {
    const char* name;
    Fault fault;
    std::function<void()> call;
    const char* line;
  } cases[] = {
      {"login, the handshake failing", MakeFault(FaultKind::Drop, "", 100),
       [&] { EXPECT_EQ(s->LoginUser(agenttest::kTestUser, agenttest::kTestPassword).substr(0, 1), "#"); },
       "서버 요청 실패 Login: #"},
      {"restore log refused", MakeFault(FaultKind::Http500, "RestoreDailyLog.aspx", 1),
       [&] { EXPECT_EQ(s->FinishRestore(Items(2, "A", 5)), 1); }, "서버 요청 실패 RestoreDailyLog: HTTP 500"},
      {"restore log dropped", MakeFault(FaultKind::Drop, "RestoreDailyLog.aspx", 1),
       [&] { EXPECT_EQ(s->FinishRestore(Items(2, "A", 5)), 1); }, "서버 요청 실패 RestoreDailyLog: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults left over from the row before, such as the rest of the hundred drops, would otherwise
    // hit this call.
    server_.ClearFaults();
    server_.AddFault(c.fault);
    // The log only grows, so the text past this length is what the call added, and a line from an
    // earlier row cannot satisfy the check.
    const size_t before = root_.FileLog().size();
    c.call();
    const std::string added = LogText(root_.FileLog().substr(before));
    EXPECT_NE(added.find(c.line), std::string::npos) << added;
  }
  server_.ClearFaults();

  // Cancelled: the requests are not made, and no failure is logged for them.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto options = agenttest::FakeTimeSession(&clock_, &sleeper_);
  // The flag is already set before the session is made, so its first request is stopped as well.
  options.client.cancel = cancel;
  AgentSession ending(options);
  ending.SetUserId(agenttest::kTestUser);
  const size_t before = root_.FileLog().size();
  server_.ClearRecorded();
  // One row, even a blank one, gives the call something to send; with an empty list the missing
  // request would prove nothing.
  std::vector<STR_LOG_INFO> rows(1);
  ending.SetLogInfoList(rows);
  // The caller still gets an error text, so a cancelled login is not taken for a success; only the
  // log line is left out.
  EXPECT_EQ(ending.LoginUser(agenttest::kTestUser, agenttest::kTestPassword).substr(0, 1), "#");
  EXPECT_TRUE(server_.Requests().empty());
  const std::string added = LogText(root_.FileLog().substr(before));
  EXPECT_EQ(added.find("서버 요청 실패"), std::string::npos) << added;
}

// The event log: the newest 50 go; only the rows sent are deleted, so rows written while a send
// is under way (and rows beyond the 50) go with a later call.
TEST_F(SessionPeerTest, SendBackupLogsDeletesOnlyWhatWasSent) {
  auto s = MakeSession();
  {
    auto db = root_.Open(LocalDb::Service);
    // Times rise with the row number, so row 59 is the newest. The first call takes rows 59 down
    // to 10 and leaves ten for the second. The types alternate, and row 59, being odd, has type 4,
    // which is sent as "정보".
    for (int i = 0; i < 60; ++i)
      db.Exec("insert into BACKUP_LOG (Time,Type,Log,Error) values (?,?,?,0)",
              {fmt::format("2026010509{:07d}", i), int64_t{i % 2 == 0 ? 2 : 4}, "row " + std::to_string(i)});
  }
  SendBackupLogs(*s);
  auto logs = server_.Logs();
  ASSERT_EQ(logs.size(), 50u);
  EXPECT_EQ(logs.front()["context"], "row 59");
  EXPECT_EQ(logs.front()["gubunNm"], "정보");
  EXPECT_EQ(logs.back()["context"], "row 10");
  // The ten oldest rows were not part of the send and must survive it.
  EXPECT_EQ(root_.Open(LocalDb::Service).QueryScalar("select count(*) from BACKUP_LOG"), "10");
  SendBackupLogs(*s);
  // The server's list adds up over calls: 50 from the first and 10 from the second.
  ASSERT_EQ(server_.Logs().size(), 60u);
  EXPECT_EQ(server_.Logs().back()["context"], "row 0");
  EXPECT_EQ(root_.Open(LocalDb::Service).QueryScalar("select count(*) from BACKUP_LOG"), "0");

  // A writer keeps adding rows while logs are sent: each row ends on the server or in the table.
  root_.Open(LocalDb::Service).QueryScalar("PRAGMA journal_mode=WAL;");  // as a run leaves it
  const size_t before = server_.Logs().size();
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    auto db = root_.Open(LocalDb::Service);
    while (!stop) {
      // The number is taken before the insert, so written can be one ahead of the table while the
      // thread runs. The counts are therefore compared only after the join.
      int n = written++;
      db.Exec("insert into BACKUP_LOG (Time,Type,Log,Error) values (?,2,?,0)",
              {fmt::format("2026010510{:07d}", n), "w" + std::to_string(n)});
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  while (written.load() < 20) std::this_thread::yield();
  // Repeated sends give the writer many chances to add a row in the middle of one.
  for (int i = 0; i < 10; ++i) SendBackupLogs(*s);
  stop = true;
  writer.join();
  size_t sent = server_.Logs().size() - before;
  EXPECT_GT(sent, 0u);
  int left = std::stoi(root_.Open(LocalDb::Service).QueryScalar("select count(*) from BACKUP_LOG"));
  // A row deleted without being sent makes the sum too small, and a row sent but left in the table
  // makes it too large, so equality rules out both.
  EXPECT_EQ(static_cast<int>(sent) + left, written.load());
}

TEST_F(SessionPeerTest, DailySumIsSentAndStoredOnlyWhenAFullArchiveExists) {
  auto s = MakeSession();
  RecordingPoster window;
  BackupEngine engine(s.get(), &window);
  SendBackupDailySum(engine);
  EXPECT_TRUE(server_.SyncPosts().empty());
  auto db = root_.Open(LocalDb::Service);
  // With no archive at all the call leaves the settings alone as well, so no size of zero is
  // stored.
  EXPECT_EQ(db.QueryScalar("select count(*) from BACKUP_CONFIG where Key='TotSize'"), "0");

  db.Exec("insert into BACKUP_JOB (Seq,JobName,Type,UseYN,Del,LastDt) values (1,'Docs',2,1,0,'x')");
  db.Exec("insert into BACKUP_JOB_DETAIL (JobSeq,Seq,Dir,SchTime,SchType) values (1,1,'C:\\d\\','1830',2)");
  db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result,LastDt) values (4,'20260105080000000',0,1,'x')");
  db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,Dir_PK,"
          "Type,LastDt) values (1,4,1,1,1,0,1000000,'20260105080000000','A','20260105080100000')");
  SendBackupDailySum(engine);
  auto posts = server_.SyncPosts();
  ASSERT_EQ(posts.size(), 1u);
  ASSERT_EQ(posts[0].rows.size(), 1u);
  auto row = backupserver::Cells(posts[0].rows[0]);
  // The size reported is the archive's size times kReportedSizeFactor: 1000000 becomes 1150000.
  EXPECT_EQ(row["TotUseSize"], "1150000");
  EXPECT_EQ(row["DayUseSize"], "1150000");
  EXPECT_EQ(row["TotFixSize"], "0");
  EXPECT_EQ(row["RestoreDt"], "20260105080000000");
  EXPECT_EQ(row["GubunNm"], "스케줄_스케줄 백업 18:30");
  EXPECT_EQ(db.QueryScalar("select value from BACKUP_CONFIG where Key='TotSize'"), "1150000");
  EXPECT_EQ(db.QueryScalar("select value from BACKUP_CONFIG where Key='LastBackup'"), "0_20260105080000000");
  // Each group is written as name, scaled size and job type, with #^ after each part and *@
  // closing the group.
  EXPECT_EQ(db.QueryScalar("select value from BACKUP_CONFIG where Key='GroupTotSize'"), "Docs#^1150000#^2#^*@");

  // A kept incremental of the day before and a failed full archive: the sums take only what
  // succeeded, the restore point only a full archive.
  db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,Dir_PK,"
          "Type,LastDt) values (2,3,1,1,1,1,4000000,'20260104080000000','B','20260104080100000')");
  db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,Dir_PK,"
          "Type,LastDt) values (3,2,1,1,0,1,5000000,'20260101080000000','A','20260105090000000')");
  SendBackupDailySum(engine);
  posts = server_.SyncPosts();
  ASSERT_EQ(posts.size(), 2u);
  row = backupserver::Cells(posts[1].rows[0]);
  // (1000000 + 4000000) times the factor gives 5750000, and the kept archive alone gives 4600000.
  // The failed 5000000 appears in neither. The sums of the day stay as they were, since the kept
  // archive is dated the day before.
  EXPECT_EQ(row["TotUseSize"], "5750000");
  EXPECT_EQ(row["TotFixSize"], "4600000");
  EXPECT_EQ(row["DayUseSize"], "1150000");
  EXPECT_EQ(row["DayFixSize"], "0");
  // The failed archive of 1 January is older and of type A, and the incremental of 4 January is
  // older too, yet neither may become the restore point.
  EXPECT_EQ(row["RestoreDt"], "20260105080000000");
}

// Years of runs as the agent and the console leave them (jobs since deleted of the same kind, failed
// and cancelled details, archives without a type or folder, permanent ones, stamps of every length):
// what is sent and kept is what one pass over every row gives, with the sums' index or without it.
TEST_F(SessionPeerTest, DailySumsOverALongHistoryAreThoseOfEveryRow) {
  auto s = MakeSession();
  RecordingPoster window;
  BackupEngine engine(s.get(), &window);
  // The day is taken from the server's time, as the fixture's local clock need not agree with it,
  // and the stamps below are built on it so that some rows fall on that day.
  const std::string day = s->GetServerTime().substr(0, 8);
  auto db = root_.Open(LocalDb::Service);
  db.Exec("insert into BACKUP_JOB (Seq,JobName,Type,UseYN,Del,LastDt) values (1,'Docs',2,1,0,'x'),"
          "(2,'Ledger',0,1,2,'x'),(3,'Old docs',2,1,2,'x'),(4,'Scans',2,1,1,'x'),(5,'Books',0,1,0,'x')");
  db.Exec("insert into BACKUP_JOB_DETAIL (JobSeq,Seq,Dir,SchTime,SchType) values (1,1,'C:\\d\\','1830',2)");
  // Seven types and eight stamps have no common divisor, so within 56 consecutive numbers each
  // type meets each stamp. The stamp with only six digits of the day must not count for the day,
  // since its first eight characters differ from it.
  const std::vector<std::string> types = {"A", "P", "P", "", "M", "A", "P"};
  const std::vector<std::string> stamps = {day + "080100000", day + "0801", day,          day.substr(0, 6), "",
                                           "2025123123",       "20991231000000000", "20240101000000000"};
  // One transaction for the 400 runs and their 800 details; committing each insert by itself would
  // be far slower.
  SQLite::InTransaction(db, [&] {
    for (int r = 1; r <= 400; ++r) {
      db.Exec("insert into BACKUP_START_LOG (Seq,Time,Type,Result,LastDt) values (?,?,?,?,'x')",
              {int64_t{r}, fmt::format("2025{:02d}{:02d}0800{:02d}000", 1 + r % 12, 1 + r % 28, r % 60),
               int64_t{r % 9 == 0}, int64_t{r % 13 == 0 ? -1 : 1}});
      for (int d = 0; d < 1 + r % 3; ++d) {
        // Run r owns the numbers 3r to 3r+2 and has at most three details, so no Seq is used
        // twice.
        const int n = r * 3 + d;
        // The divisors used for these fields and for the result are different primes, so nulls,
        // empty texts and failures fall on different rows and also meet now and then.
        SQLite::Value forever = n % 11 == 0 ? SQLite::Value{} : SQLite::Value{int64_t{n % 7 == 0}};
        SQLite::Value size = n % 17 == 0 ? SQLite::Value{} : SQLite::Value{int64_t{1000 + n * 37}};
        SQLite::Value dir =
            n % 19 == 0 ? SQLite::Value{} : SQLite::Value{n % 23 == 0 ? std::string() : fmt::format("2025{:06d}", n)};
        db.Exec("insert into BACKUP_START_LOG_DETAIL (Seq,StartSeq,JobSeq,JobDetailSeq,Result,ForeverYN,ZipSize,Dir_PK,"
                "Type,LastDt) values (?,?,?,?,?,?,?,?,?,?)",
                {int64_t{n}, int64_t{r}, int64_t{1 + n % 5}, int64_t{1 + n % 4},
                 int64_t{n % 29 == 0 ? -1 : n % 31 == 0 ? -2 : 1}, forever, size, dir, types[n % types.size()],
                 stamps[n % stamps.size()]});
      }
    }
  });
  // What one pass over every row gives: the statements the sums were read with before their index.
  db.Exec("drop index BACKUP_START_LOG_DETAIL_Index5");
  // SQLite's total() skips nulls and gives 0.0 when nothing matches, where sum() would give null.
  // So each size column always holds a number to convert.
  SQLite::Table whole = db.Query(
      "select min(case when Type='A' and Dir_PK!='' then Dir_PK end),(Select max(Time) from BACKUP_START_LOG where "
      "Result=1 ), total(zipsize), total(case when ForeverYN=1 then zipsize end), total(case when substr(LastDt,1,8)=? "
      "then zipsize end), total(case when ForeverYN=1 and substr(LastDt,1,8)=? then zipsize end) from "
      "BACKUP_START_LOG_DETAIL where Result=1",
      {day, day});
  ASSERT_TRUE(whole.GoFirst());
  // Scales first and then cuts off the fraction. The order matters, because scaling archives one
  // by one would lose a fraction each time and end in another number.
  auto scaled = [](const std::string& t) {
    return std::to_string(static_cast<int64_t>(std::stod(t) * kReportedSizeFactor));
  };
  std::string group;
  // The condition on b.Result in the where clause drops jobs without a successful archive, in
  // spite of the outer join. The five jobs have two types and so give two groups; the name is not
  // part of the grouping, so SQLite takes it from one row of the group, and the stored text has to
  // show that same name.
  SQLite::Table g = db.Query(
      "select  a.JobName,total(b.Zipsize),a.type from BACKUP_JOB  a left outer join  BACKUP_START_LOG_DETAIL b on "
      "b.jobseq=a.Seq where b.Result=1  group by a.type ");
  for (bool ok = g.GoFirst(); ok; ok = g.GoNext())
    group += g.Get(0) + "#^" + scaled(g.Get(1)) + "#^" + g.Get(2) + "#^*@";
  ASSERT_NE(scaled(whole.Get(4)), "0");  // the day has sums
  // The run without the index comes first, as it was dropped above; the second pass creates it and
  // must give the same values.
  for (bool index : {false, true}) {
    SCOPED_TRACE(index ? "with the sums' index" : "without it");
    if (index) db.Exec(kDetailSumsIndex);
    const size_t before = server_.SyncPosts().size();
    SendBackupDailySum(engine);
    auto posts = server_.SyncPosts();
    ASSERT_EQ(posts.size(), before + 1);
    auto row = backupserver::Cells(posts.back().rows.at(0));
    EXPECT_EQ(row["RestoreDt"], whole.Get(0));
    EXPECT_EQ(row["Time"], whole.Get(1));
    EXPECT_EQ(row["TotUseSize"], scaled(whole.Get(2)));
    EXPECT_EQ(row["TotFixSize"], scaled(whole.Get(3)));
    EXPECT_EQ(row["DayUseSize"], scaled(whole.Get(4)));
    EXPECT_EQ(row["DayFixSize"], scaled(whole.Get(5)));
    EXPECT_EQ(db.QueryScalar("select value from BACKUP_CONFIG where Key='TotSize'"), scaled(whole.Get(2)));
    // Compared as one whole text, so the order of the groups and the chosen names must match too,
    // not only the sizes.
    EXPECT_EQ(db.QueryScalar("select value from BACKUP_CONFIG where Key='GroupTotSize'"), group);
  }
}

TEST_F(SessionPeerTest, ErrorLogGoesToTheLogContainerAndOnlyReadRowsAreDeleted) {
  StartCloud();
  auto s = MakeSession();
  RecordingPoster window;
  BackupEngine engine(s.get(), &window);
  {
    auto db = root_.Open(LocalDb::Service);
    db.Exec("insert into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values (3,7,'disk full','20240101093000000')");
    // This stamp has 13 digits, too few for a time, and is written as empty brackets; the row
    // itself is still sent.
    db.Exec("insert into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values (0,0,'short','2024010109300')");
    // The text has a bare line feed, which becomes a carriage return and line feed in the file,
    // and Korean letters that show the encoding.
    db.Exec("insert into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values (1,2,'전송 실패\n다시','20240101093100000')");
  }
  UpLoadErrorLog(engine);
  EXPECT_EQ(root_.Open(LocalDb::Service).QueryScalar("select count(*) from ERROR_LOG"), "0");
  // The file name holds the local clock's stamp. The fake clock stands still during the call, so
  // the name can be worked out here.
  std::string name = "user01_" + clock_.Stamp17() + "(5).log";
  auto local = root_.Root().Folder("down") / "err.log";
  QVAzure cloud;
  // Fetched back from the service, so the comparison is with what was stored there and not with
  // the agent's own copy.
  ASSERT_EQ(cloud.DownloadFile("log", "backuplog/" + name, local.string(), 0, {}), 1) << cloud.GetLastError();
  // In the ANSI code page, as Backup.log: one encoding for the agent's text files.
  EXPECT_EQ(testing_support::ReadFile(local),
            *plat::Utf8ToCodePage("[2024-01-01 09:30:00] JobSeq:3,JobSeqDetail:7,Erros:disk full\r\n"
                                  "[] JobSeq:0,JobSeqDetail:0,Erros:short\r\n"
                                  "[2024-01-01 09:31:00] JobSeq:1,JobSeqDetail:2,Erros:전송 실패\r\n다시\r\n",
                                  "CP949"));
  // The file under sync is only a step on the way and must not remain after the upload.
  EXPECT_FALSE(std::filesystem::exists(root_.InstallDir() / "sync" / name));

  // An empty table uploads nothing.
  UpLoadErrorLog(engine);
  clock_.AdvanceMs(1000);
  EXPECT_EQ(cloud.DownloadFile("log", "backuplog/user01_" + clock_.Stamp17() + "(5).log", local.string(), 0, {}), 0);
}

// A log file that cannot be written whole (a full disk) is neither sent nor taken as sent.
TEST_F(SessionPeerTest, AnErrorLogFileCutShortIsNotSentAndItsRowsStay) {
  StartCloud();
  auto s = MakeSession();
  RecordingPoster window;
  BackupEngine engine(s.get(), &window);
  root_.Open(LocalDb::Service)
      .Exec("insert into ERROR_LOG (JobSeq,JobDetailSeq,Error,Time) values (3,7,'x','20240101093000000')");
  std::string name = "user01_" + clock_.Stamp17() + "(5).log";
  // The folder is made in advance so that the link can be put where the agent will create its
  // file.
  std::filesystem::create_directories(root_.InstallDir() / "sync");
  // On Linux /dev/full can be opened, but writing to it fails with "no space left". The link has
  // the name the agent will choose, so opening succeeds and the failure comes only when the text
  // is written out.
  std::filesystem::create_symlink("/dev/full", root_.InstallDir() / "sync" / name);
  UpLoadErrorLog(engine);
  // The rows may go only after a successful upload; this one has to stay for a later call.
  EXPECT_EQ(root_.Open(LocalDb::Service).QueryScalar("select count(*) from ERROR_LOG"), "1");
  EXPECT_NE(root_.FileLog().find("UpLoadErrorLog: cannot write"), std::string::npos);
  // Offering the file to the service would leave this text in the log, so its absence shows that
  // the call stopped before the upload.
  EXPECT_EQ(root_.FileLog().find("QVAzure UploadFile"), std::string::npos) << "the cut file was offered for upload";
  QVAzure cloud;
  auto local = root_.Root().Folder("down") / "err.log";
  EXPECT_EQ(cloud.DownloadFile("log", "backuplog/" + name, local.string(), 0, {}), 0) << "a cut file was sent";
  // symlink_status looks at the link itself. Plain exists would follow it to /dev/full, which is
  // there in any case, and could not show that the link was removed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_.InstallDir() / "sync" / name)));
}

TEST_F(SessionPeerTest, CloudTransfersUseTheUsersContainer) {
  StartCloud();
  auto s = MakeSession();
  auto file = root_.Root().Folder("data") / "a.7z";
  testing_support::WriteFile(file, std::string(300000, 'x'));
  RecordingPoster window;
  ASSERT_EQ(s->UploadFile(file.string(), "20260105/a.7z", 42, &window), 1) << s->GetLastError();
  EXPECT_GT(window.Count(QVAzure::kUploadProgress), 0u);
  // The number given with the upload comes back in the messages, which lets the receiving window
  // match progress to its transfer.
  EXPECT_EQ(window.Messages().back().lParam, 42);
  auto back = root_.Root().Folder("data") / "b.7z";
  ASSERT_EQ(s->DownloadFile("20260105/a.7z", back.string(), 7, &window), 1);
  EXPECT_EQ(testing_support::ReadFile(back), std::string(300000, 'x'));
  // A client without the session, given the user's name as container, finds the same blob; this
  // shows where the session had put it.
  QVAzure direct;
  ASSERT_EQ(direct.DownloadFile("user01", "20260105/a.7z", back.string(), 0, {}), 1);  // "d-user01"
  EXPECT_EQ(s->DeleteBlob("20260105/a.7z"), 1);
  EXPECT_EQ(s->DeleteBlob("20260105/a.7z"), 1);  // already gone: still success
  // After the delete the blob cannot be fetched. No window is passed this time, so the failure
  // must be readable from the result and the last error alone.
  EXPECT_EQ(s->DownloadFile("20260105/a.7z", back.string(), 7, nullptr), 0);
  EXPECT_FALSE(s->GetLastError().empty());
}

}  // namespace
