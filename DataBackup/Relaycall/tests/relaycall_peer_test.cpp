// The client against the fixture backup server over real sockets on loopback.
#include "DataBackup/Relaycall/tests/fixture_env.h"

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "testing/sandbox/Sanitized.h"

namespace relaytest {
namespace {

using backupserver::Fault;
using backupserver::FaultKind;
using backupserver::Host;

// Describes a fault for the next `count` matching requests. An empty page matches any page and
// host -1 any host; tests of a server walk name a host so that only one stop of the walk goes
// wrong.
Fault MakeFault(FaultKind k, const std::string& page, int count = 1, int host = -1) {
  Fault f;
  f.kind = k;
  f.page = page;
  f.count = count;
  f.host = host;
  return f;
}

// ---- login flows ----

TEST_F(RelayPeerTest, CertificationLoginLogsInAndStoresTheAliasesInLowerCase) {
  auto c = Client();
  // The blanks around user ID and password must be gone before the request is built: the account
  // has none, and the user record and Update.ini are checked for the bare ID.
  std::string r = c->Login(" user01 ", " pw01 ", "D", "1");
  EXPECT_EQ(r, "L20_user01_1_2_3_4_5_홍길동_8_9_10_CertA_DbA");
  EXPECT_TRUE(c->IsLoggedIn());
  EXPECT_EQ(relaycall::GetText(c->GetUserInfo()->userId), "user01");
  auto qv = server_.RequestsFor("QvCert.aspx");
  ASSERT_EQ(qv.size(), 1u);
  EXPECT_EQ(qv[0].host, int(Host::Cert1));
  EXPECT_EQ(Count("DefVersion.aspx"), 1);
  EXPECT_EQ(plat::profile::GetString(install_.UpdateIni(), "SERVER", "UserId"), "user01");
  // The aliases are the last two of the 13 fields separated by underscores. The caller gets them
  // as the server wrote them, "CertA" and "DbA"; only the stored copies are in lower case.
  EXPECT_EQ(plat::profile::GetString(install_.UpdateIni(), "SERVER", "CertAlias"), "certa");
  EXPECT_EQ(plat::profile::GetString(install_.UpdateIni(), "SERVER", "DBAlias"), "dba");
  // Identity: version, address, computer and user, then the host stem of the page's host.
  std::string ip = qv[0].Field("ipAddr");
  // The install folder of this test has no version written to it, and the version part of the
  // identity is then ten zeros.
  EXPECT_EQ(ip.rfind("0000000000^192.168.0.10^", 0), 0u) << ip;
  // "^cert1.vaultory" is 15 characters long. The stem belongs to the host that is asked, so the
  // same client sends another ending to another host.
  EXPECT_EQ(ip.substr(ip.size() - 15), "^cert1.vaultory");
  EXPECT_EQ(qv[0].Field("macAddr"), "00-1A-2B-3C-4D-5E");
}

TEST_F(RelayPeerTest, CertificationLoginRetriesTheCertificationHostThenThePrimary) {
  server_.AddFault(MakeFault(FaultKind::Code000, "QvCert.aspx", 1));
  auto c = Client();
  EXPECT_EQ(c->Login("user01", "pw01", "D", "1").substr(0, 4), "L20_");
  auto qv = server_.RequestsFor("QvCert.aspx");
  ASSERT_EQ(qv.size(), 2u);
  EXPECT_EQ(qv[1].host, int(Host::Cert1));
  // The wait between the two tries goes through the fake sleeper, which records it as 2000 ms, so
  // the test can check the pause exactly.
  EXPECT_EQ(sleeper_.Sleeps(), std::vector<uint64_t>({2000}));

  server_.ClearRecorded();
  // Two bad answers use up both tries at the certification host, and the third request goes to the
  // primary. A new client is used so that nothing kept by the first one plays a part.
  server_.AddFault(MakeFault(FaultKind::Code000, "QvCert.aspx", 2));
  auto d = Client();
  EXPECT_EQ(d->Login("user01", "pw01", "D", "1").substr(0, 4), "L20_");
  qv = server_.RequestsFor("QvCert.aspx");
  ASSERT_EQ(qv.size(), 3u);
  EXPECT_EQ(qv[0].host, int(Host::Cert1));
  EXPECT_EQ(qv[1].host, int(Host::Cert1));
  EXPECT_EQ(qv[2].host, int(Host::Primary));
  std::string log = install_.ReadLog();
  EXPECT_NE(log.find("Cert - 로그인 실패 2"), std::string::npos);
  // The log holds a placeholder where the answer would be. A login answer carries the user's name
  // and aliases, so a change to this log line must not bring the text back.
  EXPECT_NE(log.find("Cert - L4 로그인 결과 : (login answer)"), std::string::npos);
  EXPECT_EQ(log.find("홍길동"), std::string::npos) << "the login answer is not logged";
}

TEST_F(RelayPeerTest, ResultsThatDoNotDecipherAreNoAnswer) {
  server_.AddFault(MakeFault(FaultKind::BadCipher, "QvCert.aspx", 1));
  auto c = Client();
  EXPECT_EQ(c->Login("user01", "pw01", "D", "1").substr(0, 4), "L20_");
  EXPECT_EQ(Count("QvCert.aspx"), 2) << "the first answer counted as none and was asked again";
  EXPECT_NE(install_.ReadLog().find("DecryptValue failed"), std::string::npos);
  // A poll answer that does not decipher leaves the stored aliases alone.
  server_.AddFault(MakeFault(FaultKind::BadCipher, "JobListGetCheck.aspx", 3));
  std::vector<STR_JOB_INFO> jobs;
  EXPECT_EQ(c->GetJobInfoList("user01", "D", &jobs), "#000");
  EXPECT_EQ(plat::profile::GetString(install_.UpdateIni(), "SERVER", "DBAlias"), "dba");
  server_.AddFault(MakeFault(FaultKind::BadCipher, "LogListSet.aspx", 3));
  std::vector<STR_LOG_INFO> logs(1);
  relaycall::ZeroRecord(logs[0]);
  relaycall::SetText(logs[0].userId, "user01");
  EXPECT_EQ(c->SetLogInfoList("user01", &logs), "#000");
}

TEST_F(RelayPeerTest, CertificationLoginAnsweredNoAnswerThreeTimesStaysLoggedOut) {
  // Three is the whole number of tries of this login, two at the certification host and one at the
  // primary, so no good answer is left for it.
  server_.AddFault(MakeFault(FaultKind::Code000, "QvCert.aspx", 3));
  auto c = Client();
  EXPECT_EQ(c->Login("user01", "pw01", "D", "1"), "#000");
  EXPECT_FALSE(c->IsLoggedIn());
  std::vector<STR_FILE_LIST> files(1);
  server_.ClearRecorded();
  // Calls that need a login answer "#001" on their own. The empty request list proves that the
  // check comes before anything is sent, the handshake included.
  EXPECT_EQ(c->FinishRestore(&files), "#001");
  EXPECT_TRUE(server_.Requests().empty());
  // "#000" is not cached: the next login asks the server again.
  EXPECT_EQ(c->Login("user01", "pw01", "D", "1").substr(0, 4), "L20_");
}

TEST_F(RelayPeerTest, LoginOnAnotherPcStillLogsTheClientIn) {
  backupserver::Account a;
  a.userId = "busy01";
  a.password = "pw";
  a.refusal = "#130";
  server_.AddAccount(a);
  auto c = Client();
  // A "#" answer does not by itself mean logged out: "#130" is handed to the caller and the client
  // still counts as logged in, unlike after "#000". Callers have to ask IsLoggedIn.
  EXPECT_EQ(c->Login("busy01", "pw", "D", "1"), "#130");
  EXPECT_TRUE(c->IsLoggedIn());
}

TEST_F(RelayPeerTest, LongUserIdIsCutToItsFieldInTheUserRecord) {
  std::string id(25, 'k');
  backupserver::Account a;
  a.userId = id;
  a.password = "pw";
  server_.AddAccount(a);
  auto c = Client();
  // The server knows the account by all 25 characters, so this login succeeds only if the full ID
  // is sent. The cut to 20 happens in the user record alone.
  EXPECT_EQ(c->Login(id, "pw", "D", "1").substr(0, 4), "L20_");
  EXPECT_EQ(relaycall::GetText(c->GetUserInfo()->userId), std::string(20, 'k'));
}

TEST_F(RelayPeerTest, CheckLoginUsesThePrimaryHostOnceWithoutRetry) {
  auto c = Client();
  // Log code "0" selects the check login. It goes to QvCheck.aspx on the primary host and leaves
  // the client logged out even when the account is accepted.
  EXPECT_EQ(c->Login("user01", "pw01", "D", "0").substr(0, 4), "L20_");
  EXPECT_FALSE(c->IsLoggedIn());
  auto qc = server_.RequestsFor("QvCheck.aspx");
  ASSERT_EQ(qc.size(), 1u);
  EXPECT_EQ(qc[0].host, int(Host::Primary));
  server_.AddFault(MakeFault(FaultKind::Code000, "QvCheck.aspx", 1));
  EXPECT_EQ(c->Login("user01", "pw01", "D", "0"), "#000");
  // The count includes the good check before, so the failed one sent a single request. No sleep
  // was recorded either, which shows that there was no pause for a second try.
  EXPECT_EQ(Count("QvCheck.aspx"), 2);
  EXPECT_TRUE(sleeper_.Sleeps().empty());
}

TEST_F(RelayPeerTest, CommonLoginWalksTheServerListAndStopsOnAStoppedService) {
  // The product code "X" below takes the common login page. The fault is tied to Cert1, the first
  // host of the walk, so the answer has to come from Cert2.
  server_.AddFault(MakeFault(FaultKind::Code000, "QvCommon.aspx", 1, int(Host::Cert1)));
  auto c = Client();
  EXPECT_EQ(c->Login("user01", "pw01", "X", "1").substr(0, 4), "L20_");
  auto qc = server_.RequestsFor("QvCommon.aspx");
  ASSERT_EQ(qc.size(), 2u);
  EXPECT_EQ(qc[0].host, int(Host::Cert1));
  EXPECT_EQ(qc[1].host, int(Host::Cert2));

  server_.ClearRecorded();
  server_.SetCommMode("#999");
  auto d = Client();
  // With "#999" the handshake itself succeeds but says that the service is stopped. The walk ends
  // there: one version request, no login page, and "#000" for the caller.
  EXPECT_EQ(d->Login("user01", "pw01", "X", "1"), "#000");
  EXPECT_EQ(Count("QvCommon.aspx"), 0);
  EXPECT_EQ(Count("DefVersion.aspx"), 1);
}

TEST_F(RelayPeerTest, RefusedLoginIsAnsweredFromTheCacheUntilItExpires) {
  auto c = Client();
  EXPECT_EQ(c->Login("user01", "wrong", "D", "1"), "#110");
  int asked = Count("QvCert.aspx");
  EXPECT_EQ(c->Login("user01", "wrong", "D", "1"), "#110");
  EXPECT_EQ(Count("QvCert.aspx"), asked) << "answered from the cache";
  // An answer from the cache is held back for 3000 ms on the sleeper, so a caller that repeats a
  // refused login in a loop is slowed down although no server is asked.
  EXPECT_EQ(sleeper_.Sleeps().back(), 3000u);
  // Another password goes to the server.
  EXPECT_EQ(c->Login("user01", "wrong2", "D", "1"), "#110");
  // The password is part of what the cache compares, so correcting a mistyped password takes
  // effect at once and need not wait for the old refusal to expire.
  EXPECT_EQ(Count("QvCert.aspx"), asked + 1);
  // After five minutes the refusal is asked again (the account may have been put right).
  server_.AddAccount({"user01", "wrong"});
  // Five minutes are 300000 ms, and the extra millisecond puts the clock just past the limit. The
  // account was given the password "wrong" first, so the same login now succeeds.
  clock_.AdvanceMs(5 * 60 * 1000 + 1);
  EXPECT_EQ(c->Login("user01", "wrong", "D", "1").substr(0, 4), "L20_");
  EXPECT_EQ(install_.ReadLog().find("wrong"), std::string::npos) << "no password in the log";
}

// The refusal expires: an agent that runs for weeks logs in once the account is put right on the
// server, without a restart; until then a retry is answered from the cache.
TEST_F(RelayPeerTest, ARefusalPutRightOnTheServerIsAskedAgainAfterFiveMinutes) {
  struct Case {
    const char* code;
    backupserver::Account before;  // userId empty: no account at all
    backupserver::Account after;
  } cases[] = {
      {"#100", {}, {"new01", "pw"}},
      {"#110", {"pwd01", "old"}, {"pwd01", "pw"}},
      {"#120", {"svc01", "pw", "#120"}, {"svc01", "pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The refusal cache belongs to the process and not to the client, so each case has to start
    // with it empty.
    relaycall::ResetProcessCachesForTest();
    if (!c.before.userId.empty()) server_.AddAccount(c.before);
    auto cl = Client();
    EXPECT_EQ(cl->Login(c.after.userId, "pw", "D", "1"), c.code);
    server_.AddAccount(c.after);
    int asked = Count("QvCert.aspx");
    // 299000 ms lie inside the five minutes and the 1001 ms added later pass them. The login in
    // between must not renew the entry: if it did, the last login would still get the old refusal.
    clock_.AdvanceMs(5 * 60 * 1000 - 1000);
    EXPECT_EQ(cl->Login(c.after.userId, "pw", "D", "1"), c.code) << "still answered from the cache";
    EXPECT_EQ(Count("QvCert.aspx"), asked);
    clock_.AdvanceMs(1001);
    EXPECT_EQ(cl->Login(c.after.userId, "pw", "D", "1").substr(0, 4), "L20_");
    EXPECT_TRUE(cl->IsLoggedIn());
  }
}

TEST_F(RelayPeerTest, EmptyProductOrUserIdIsAnsweredWithoutARequest) {
  auto c = Client();
  // The two missing values have different answers, "#000" for the product code and "#100" for the
  // user ID. Both are decided before the handshake, and neither leaves an error text behind.
  EXPECT_EQ(c->Login("user01", "pw01", "", "1"), "#000");
  EXPECT_EQ(c->Login("", "pw01", "D", "1"), "#100");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(c->GetErrInfo(), "");
}

// ---- communication modes ----

TEST_F(RelayPeerTest, EachCommunicationModeEnciphersWhatItShould) {
  // The two directions are set apart: "#200" enciphers requests and replies, "#220" replies only,
  // and the empty mode neither. A client that treated the mode as one switch would fail the middle
  // case.
  struct Case {
    std::string mode;
    bool requestEnciphered, replyEnciphered;
  } cases[] = {{"#200", true, true}, {"#220", false, true}, {"", false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE("mode " + k.mode);
    // The cached handshake holds the mode of the case before; without the reset the new client
    // could go on using it.
    relaycall::ResetProcessCachesForTest();
    server_.ClearRecorded();
    server_.SetCommMode(k.mode);
    auto c = Client();
    EXPECT_EQ(c->Login("user01", "pw01", "D", "1").substr(0, 4), "L20_");
    std::vector<STR_LOG_INFO> logs(1);
    relaycall::ZeroRecord(logs[0]);
    relaycall::SetText(logs[0].userId, "user01");
    relaycall::SetText(logs[0].context, "모드 시험");
    EXPECT_EQ(c->SetLogInfoList("user01", &logs), "OK");
    std::vector<STR_JOB_INFO> jobs;
    EXPECT_EQ(c->GetJobInfoList("user01", "D", &jobs).substr(0, 4), "L20_");
    auto qv = server_.RequestsFor("QvCert.aspx");
    ASSERT_FALSE(qv.empty());
    // Each comparison says "differs from the plain text exactly when enciphering is expected", so
    // one line checks both outcomes. The poll is checked as well, since it carries the password on
    // another page than the login.
    EXPECT_EQ(qv[0].Field("userId") != "user01", k.requestEnciphered);
    EXPECT_EQ(qv[0].Field("userPw") != "pw01", k.requestEnciphered);
    auto poll = server_.RequestsFor("JobListGetCheck.aspx");
    ASSERT_FALSE(poll.empty());
    EXPECT_EQ(poll[0].Field("userPw") != "pw01", k.requestEnciphered);
    EXPECT_TRUE(server_.Violations().empty()) << server_.Violations().front();
  }
}

// ---- handshake cache ----

TEST_F(RelayPeerTest, HandshakeIsKeptForTheDayAndRenewedAroundMidnight) {
  auto c = LoggedIn();
  // Sets the local time, sends one log upload as the gated request, and returns the number of
  // handshakes since the login. The results are running totals, so a repeated number means that
  // the kept handshake was used.
  auto at = [&](int day, int h, int m) {
    plat::LocalTime t;
    t.year = 2026;
    t.month = 1;
    t.day = day;
    t.hour = h;
    t.minute = m;
    clock_.SetLocal(t);
    std::vector<STR_LOG_INFO> logs(1);
    relaycall::ZeroRecord(logs[0]);
    relaycall::SetText(logs[0].userId, "user01");
    EXPECT_EQ(c->SetLogInfoList("user01", &logs), "OK");
    return Count("DefVersion.aspx");
  };
  int n = at(5, 10, 0);  // the login's handshake was made at 09:00 the same day
  EXPECT_EQ(n, 0);
  EXPECT_EQ(at(5, 23, 50), 0);
  // From 23:51 to 00:49 each gated request shakes hands anew, so a handshake cannot be carried
  // over the change of day when the two clocks differ a little. 23:50 and 00:50 lie just outside:
  // the total stays at 0 before and at 4 after.
  EXPECT_EQ(at(5, 23, 51), 1);
  EXPECT_EQ(at(5, 23, 59), 2);
  EXPECT_EQ(at(6, 0, 0), 3);
  EXPECT_EQ(at(6, 0, 49), 4);
  EXPECT_EQ(at(6, 0, 50), 4) << "the 00:49 handshake was made the same day";
  EXPECT_EQ(at(6, 15, 0), 4);
  EXPECT_EQ(at(7, 15, 0), 5) << "a new day";
  // "V999": used for the request at hand, asked again at the next one.
  server_.SetVersion("V999");
  clock_.SetLocal({2026, 1, 8, 10, 0, 0, 0, 0});
  EXPECT_EQ(at(8, 10, 0), 6);
  EXPECT_EQ(at(8, 10, 5), 7);
  // "V999" was not kept, so the first request after the change asks once more and brings the total
  // to 8. "V2015" is kept, and the request one minute later leaves it there.
  server_.SetVersion("V2015");
  EXPECT_EQ(at(8, 10, 6), 8);
  EXPECT_EQ(at(8, 10, 7), 8);
}

// A service stopped for a short while ("#999") is asked again at the next gated request of the
// same day, by the login gate and the data gate alike.
TEST_F(RelayPeerTest, StoppedServiceIsAskedAgainAtTheNextRequest) {
  clock_.SetLocal({2026, 1, 5, 10, 0, 0, 0, 0});
  auto c = LoggedIn();
  auto sendLog = [&] {
    std::vector<STR_LOG_INFO> logs(1);
    relaycall::ZeroRecord(logs[0]);
    relaycall::SetText(logs[0].userId, "user01");
    return c->SetLogInfoList("user01", &logs);
  };
  // One entry for each gate: the page that must not be reached while the service is stopped, the
  // call that leads to it, and the answer once the service is back. The login is cut to four
  // characters because the rest is account data.
  struct Gate {
    const char* name;
    const char* page;
    std::function<std::string()> call;
    std::string answer;
  } gates[] = {
      {"login", "QvCert.aspx", [&] { return c->Login("user01", "pw01", "D", "1").substr(0, 4); }, "L20_"},
      {"data", "LogListSet.aspx", sendLog, "OK"},
  };
  int day = 5;
  for (auto& g : gates) {
    SCOPED_TRACE(g.name);
    ++day;
    // The first gate ends with a good handshake that would serve the rest of its day. Moving to
    // the next day makes the second gate meet the stopped service instead of that kept handshake.
    clock_.SetLocal({2026, 1, day, 10, 0, 0, 0, 0});  // a new day: the next gate shakes hands
    server_.SetCommMode("#999");
    server_.ClearRecorded();
    EXPECT_EQ(g.call(), "#000") << "a stopped service reaches the caller as no answer";
    EXPECT_EQ(Count(g.page), 0) << "the stopped service is not sent the page";
    EXPECT_EQ(Count("DefVersion.aspx"), 1);
    server_.SetCommMode("#200");  // back after its maintenance, the same day
    clock_.SetLocal({2026, 1, day, 10, 1, 0, 0, 0});
    EXPECT_EQ(g.call(), g.answer);
    EXPECT_EQ(Count(g.page), 1);
    // The count was cleared while the service was stopped: one handshake found it stopped, the
    // second found it back. Had the "#999" been kept for the day, this would stay at 1 and the
    // page would not be sent.
    EXPECT_EQ(Count("DefVersion.aspx"), 2) << "asked again";
    EXPECT_EQ(g.call(), g.answer);
    EXPECT_EQ(Count("DefVersion.aspx"), 2) << "and kept again once the service answers";
  }
}

// A server that takes the connection and never answers: a cancel from another thread ends the
// request under way at once, on the socket and on the fallback alike, and nothing more is sent.
TEST_F(RelayPeerTest, CancelEndsAStalledRequestAtOnce) {
  struct Case {
    const char* name;
    bool dropFirst;  // the socket's try dropped: the fallback is the one that stalls
  } cases[] = {{"socket", false}, {"fallback", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    relaycall::ResetProcessCachesForTest();
    server_.ClearFaults();
    server_.ClearRecorded();
    // This fault comes before the general stall, so the first handshake request is dropped and the
    // fallback's request is the one that hangs.
    if (k.dropFirst) server_.AddFault(MakeFault(FaultKind::Drop, "DefVersion.aspx", 1));
    server_.AddFault(MakeFault(FaultKind::Stall, "", 100));
    auto options = options_;
    // With limits of 60 seconds on both paths, a return within 5 seconds cannot come from a
    // time-out; only the cancel explains it.
    options.receiveTimeout = std::chrono::milliseconds(60000);
    options.fallbackTimeout = std::chrono::milliseconds(60000);
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    CRelaycall c(options);
    std::thread closer([&] {
      // Waits up to 4 seconds for the request that is to hang, the second one when the first is
      // dropped, and then 200 ms more so that the client is inside its receive. Cancelling earlier
      // would test the check before sending instead.
      for (int i = 0; i < 400 && server_.RequestsFor("DefVersion.aspx").size() < (k.dropFirst ? 2u : 1u); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      options.cancel->store(true);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Login("user01", "pw01", "D", "1"), "#000");
    auto took = std::chrono::steady_clock::now() - start;
    // The thread uses the options and the server by reference, so it has to end before this pass
    // of the loop does.
    closer.join();
    EXPECT_LT(took, std::chrono::seconds(5)) << "the stall held the call (the server holds it 30 s)";
    size_t asked = server_.Requests().size();
    std::vector<STR_LOG_INFO> logs(1);
    relaycall::ZeroRecord(logs[0]);
    // The cancel flag is still set. A later call sees it before sending and gives "#000", so a
    // cancelled client stays silent until its owner clears the flag.
    EXPECT_EQ(c.SetLogInfoList("user01", &logs), "#000");
    EXPECT_EQ(server_.Requests().size(), asked) << "nothing is sent after the cancel";
  }
  server_.ClearFaults();
}

TEST_F(RelayPeerTest, FailedHandshakeStopsGatedPagesAndReportsWhy) {
  auto c = LoggedIn();
  // Ten is more than the calls below can use, so no handshake gets a good answer by running out of
  // faults.
  server_.AddFault(MakeFault(FaultKind::WrongHash, "DefVersion.aspx", 10));
  clock_.SetLocal({2026, 1, 6, 10, 0, 0, 0, 0});  // a new day: the handshake is renewed
  std::vector<STR_RECORD_INFO> cells;
  // A "#START" cell opens a row; the cells after it belong to that row until the next marker.
  c->SetVecRecData(&cells, "#START", "", 0);
  c->SetVecRecData(&cells, "BACKUP_JOB", "Seq", 1);
  EXPECT_EQ(c->SetSyncRecData("user01", "D", &cells, 0), "#000");
  EXPECT_EQ(c->GetErrInfo(), "GetVersion() Length < 1");
  // The upload is tried twice and each try makes its own three attempts at the handshake, 2 x 3 =
  // 6. The page itself is not sent, and the error text names the handshake as the cause.
  EXPECT_EQ(Count("DefVersion.aspx"), 6) << "two sends, each after three handshake tries";
  EXPECT_EQ(Count("SyncDataSetJ.aspx"), 0);
}

// ---- data pages and lists ----

TEST_F(RelayPeerTest, FixedSaltPagesCarryKoreanAndRetry) {
  auto c = LoggedIn();
  server_.Execute("account user01 pw01 cert=certa db=dba space=10_3_%EC%82%AC%EC%9A%A9%EB%9F%89");
  EXPECT_EQ(c->GetUsingSpace("user01", 3, 2), "10_3_사용량");
  auto rq = server_.RequestsFor("DefUsingSpace.aspx");
  ASSERT_EQ(rq.size(), 1u);
  EXPECT_EQ(rq[0].Field("gb"), "3");
  EXPECT_EQ(c->GetUsingSpace("", 3, 2), "#001");
  server_.SetServerTime("2026-01-05 오전 09:00:00");
  // Two answers with a wrong hash are thrown away and the third is taken, so the page is asked
  // three times in all. The three faults further down use up the tries, and the caller gets
  // "#000".
  server_.AddFault(MakeFault(FaultKind::WrongHash, "DefDateTime.aspx", 2));
  EXPECT_EQ(c->GetDateTime(), "2026-01-05 오전 09:00:00");
  EXPECT_EQ(Count("DefDateTime.aspx"), 3);
  server_.AddFault(MakeFault(FaultKind::MissingElement, "DefDateTime.aspx", 3));
  EXPECT_EQ(c->GetDateTime(), "#000");
  EXPECT_EQ(c->GetCycleDays("user01", "D"), "30");
  server_.SetCycleDays("user01", "D1", "4");
  EXPECT_EQ(c->GetCycleDays("user01", "D1"), "4");
}

TEST_F(RelayPeerTest, UsagePageNeedsStoredAliases) {
  auto c = Client();
  // The usage page takes its aliases from Update.ini. This user has not logged in on this machine
  // root, so there is nothing to build a request from, and the reason goes to the log.
  EXPECT_EQ(c->GetUsingSpace("nobody", 3, 2), "#000");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_NE(install_.ReadLog().find("GetUsingSpace[Err] : GetIniServerInfo == FALSE"), std::string::npos);
}

TEST_F(RelayPeerTest, RunStartAndEndPages) {
  auto c = LoggedIn();
  EXPECT_EQ(c->StartBackup("user01", "D"), "OK");
  EXPECT_EQ(server_.RequestsFor("CreateAccount.aspx")[0].host, int(Host::Cert1));
  EXPECT_EQ(c->FinishBackup("user01", "D"), "OK");
  // The end of a run waits one second on the sleeper. Whoever removes or moves that pause will see
  // it here.
  EXPECT_EQ(sleeper_.Sleeps().back(), 1000u);
  server_.ClearRecorded();
  server_.AddFault(MakeFault(FaultKind::Code000, "CreateAccount.aspx", 2));  // not an "@" answer
  // The run pages stop after two tries, fewer than the three of the pages above; both faults are
  // needed to reach "#000".
  EXPECT_EQ(c->StartBackup("user01", "D"), "#000");
  EXPECT_EQ(Count("CreateAccount.aspx"), 2);
  auto fresh = Client();
  // The aliases are in Update.ini from the first client's login, but the login state belongs to
  // each client object, so a new one is refused with "#001".
  EXPECT_EQ(fresh->StartBackup("user01", "D"), "#001");
}

// Makes an entry whose numbers follow from `seq`, so that mixed-up entries show: seq 3 gives
// jobSeq 13 and jobDetailSeq 23. The record is zeroed first, so fields not set here have a known
// value.
STR_FILE_LIST FileEntry(int seq, const std::string& up) {
  STR_FILE_LIST f;
  relaycall::ZeroRecord(f);
  f.Seq = seq;
  f.jobSeq = 10 + seq;
  f.jobDetailSeq = 20 + seq;
  f.gubun = 1;
  relaycall::SetText(f.upLoadDT, up);
  relaycall::SetText(f.dnLoadDT, "20260105090000");
  relaycall::SetText(f.fileName, "급여.7z");
  f.fileSize = 12345;
  return f;
}

TEST_F(RelayPeerTest, FileListsCarryTheIdentityAndTheirGubun) {
  auto c = LoggedIn();
  // The first date holds "]]>", which would end a CDATA section early. It has to be split on the
  // way out and arrive whole at the server.
  std::vector<STR_FILE_LIST> files = {FileEntry(1, "2026-01-05 ]]> 오전"), FileEntry(2, "b"), FileEntry(3, "c")};
  EXPECT_EQ(c->FinishRestore(&files), "OK");
  EXPECT_EQ(c->SetForeverList("", "", &files), "OK");
  auto posts = server_.FileLists();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].page, "FinishRestore.aspx");
  EXPECT_EQ(posts[0].gubun, 999);
  EXPECT_EQ(posts[0].pkCode, "");
  EXPECT_EQ(posts[0].count, 3);
  ASSERT_EQ(posts[0].entries.size(), 3u);
  EXPECT_EQ(posts[0].entries[0].at("upLoadDT"), "2026-01-05 ]]> 오전");
  // The client replaces the file name in each entry it sends with its own identity text; the name
  // set in FileEntry does not reach the server.
  EXPECT_EQ(posts[0].entries[0].at("fileName"), c->GetIP());
  EXPECT_EQ(posts[0].entries[2].at("jobDetailSeq"), "23");
  EXPECT_EQ(posts[1].gubun, 0);
  std::vector<STR_FILE_LIST> none;
  // An empty list is refused with "#003" without a request, which keeps it apart from the "#001"
  // of a client that is not logged in.
  EXPECT_EQ(c->FinishRestore(&none), "#003");
}

TEST_F(RelayPeerTest, DeletedDataListsBothWays) {
  auto c = LoggedIn();
  server_.AddDelListEntry("user01", {{"Seq", "7"}, {"ZipFileName", "회계_20260105.7z"}, {"JobSeq", "3"}, {"Other", "x"}});
  server_.AddDelListEntry("user01", {{"Seq", "8"}});
  // The vector starts with five records and must end with two: the call replaces the contents and
  // does not append to them. Its answer is the number of entries as text.
  std::vector<STR_BK_ST_LOG_DETAIL> list(5);
  EXPECT_EQ(c->GetDelDataList("user01", "D", &list, 20260101, 20260131, ""), "2");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(int32_t{list[0].Seq}, 7);
  EXPECT_EQ(relaycall::GetText(list[0].ZipFileName), "회계_20260105.7z");
  EXPECT_EQ(int32_t{list[0].JobSeq}, 3);
  // The second entry came without a JobSeq. A field missing from the reply reads as 0, and unknown
  // ones such as "Other" are passed over.
  EXPECT_EQ(int32_t{list[1].JobSeq}, 0);
  EXPECT_EQ(server_.RequestsFor("DataDelListGet.aspx")[0].host, int(Host::Cert2)) << "last to first";
  // A missing answer element makes the walk go on to the next server.
  server_.ClearRecorded();
  server_.AddFault(MakeFault(FaultKind::MissingElement, "DataDelListGet.aspx", 1));
  EXPECT_EQ(c->GetDelDataList("user01", "D", &list, 0, 0, ""), "2");
  EXPECT_EQ(server_.RequestsFor("DataDelListGet.aspx").back().host, int(Host::Cert1));
  // The last argument turns the call around: "ServerDelList" sends the list held by the caller to
  // the server, which then has the sequence numbers 7 and 8 of the entries read before.
  EXPECT_EQ(c->GetDelDataList("user01", "D", &list, 0, 0, "ServerDelList"), "OK");
  EXPECT_EQ(server_.DeletedSeqs(), std::vector<int>({7, 8}));
}

TEST_F(RelayPeerTest, CommandPollCarriesTheCommandPairAndRefusals) {
  auto c = LoggedIn();
  // The queued pair comes back as JobSeq 0 and JobDetailSeq 6. The next poll finds no command and
  // has to empty the vector, or the caller would run the same command twice.
  server_.QueueCommand("user01", 0, 6);
  std::vector<STR_JOB_INFO> jobs;
  std::string r = c->GetJobInfoList("user01", "D", &jobs);
  EXPECT_EQ(r.substr(0, 4), "L20_");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(int32_t{jobs[0].JobSeq}, 0);
  EXPECT_EQ(jobs[0].JobDetailSeq, 6);
  EXPECT_EQ(relaycall::GetText(jobs[0].userId), "user01");
  auto poll = server_.RequestsFor("JobListGetCheck.aspx");
  // The poll reuses the login fields with log code "0", the code that the check login also uses.
  EXPECT_EQ(poll[0].Field("logCode"), "0");
  EXPECT_EQ(c->GetJobInfoList("user01", "D", &jobs).substr(0, 4), "L20_");
  EXPECT_TRUE(jobs.empty());
  server_.Execute("account user01 pw01 cert=certa db=dba pollrefusal=#130");
  EXPECT_EQ(c->GetJobInfoList("user01", "D", &jobs), "#130");
  server_.ClearRecorded();
  server_.Execute("account user01 pw01 cert=certa db=dba");
  server_.AddFault(MakeFault(FaultKind::Code000, "JobListGetCheck.aspx", 1));
  EXPECT_EQ(c->GetJobInfoList("user01", "D", &jobs), "#000");
  // A deciphered "#" result is an answer and ends the tries, while a reply that fails its checks
  // is asked again. That is why one fault is enough here and other tests need three.
  EXPECT_EQ(Count("JobListGetCheck.aspx"), 1) << "a \"#\" answer ends the tries";
}

TEST_F(RelayPeerTest, EventLogsArriveExactlyWithKoreanAndCdataEnds) {
  auto c = LoggedIn();
  std::vector<STR_LOG_INFO> logs(2);
  for (auto& l : logs) relaycall::ZeroRecord(l);
  relaycall::SetText(logs[0].userId, "user01");
  relaycall::SetText(logs[0].productCode, "D");
  relaycall::SetText(logs[0].processDate, "20260105090000");
  logs[0].gubun = 1;
  relaycall::SetText(logs[0].gubunNm, "시스템");
  // Quotes, markup signs and the CDATA end all have to arrive unchanged. Event logs differ in this
  // from record uploads, where quotes are replaced by similar characters.
  relaycall::SetText(logs[0].context, "백업 ]]> 완료 'quoted' \"dq\" <tag> & more");
  logs[0].errCode = 7;
  relaycall::SetText(logs[1].userId, "user01");
  relaycall::SetText(logs[1].productCode, "D");
  EXPECT_EQ(c->SetLogInfoList("user01", &logs), "OK");
  auto got = server_.Logs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("context"), "백업 ]]> 완료 'quoted' \"dq\" <tag> & more");
  EXPECT_EQ(got[0].at("gubunNm"), "시스템");
  EXPECT_EQ(got[0].at("errCode"), "7");
  // The two refusals made on the client's side: an empty user ID gives "#001" and an empty list
  // "#003".
  EXPECT_EQ(c->SetLogInfoList("", &logs), "#001");
  std::vector<STR_LOG_INFO> none;
  EXPECT_EQ(c->SetLogInfoList("user01", &none), "#003");
}

// ---- record synchronisation ----

TEST_F(RelayPeerTest, RecordUploadIsRetriedWhenBusyAndReadBack) {
  auto c = LoggedIn();
  std::vector<STR_RECORD_INFO> cells;
  // Two rows are built, the first with three values and the second with two. The two markers count
  // as cells too, which makes the 7 that the server reports below.
  c->SetVecRecData(&cells, "#START", "", 0);
  c->SetVecRecData(&cells, "BACKUP_JOB", "Seq", 5);
  c->SetVecRecData(&cells, "BACKUP_JOB", "JobName", std::string("급여 A'B \"C\""));
  c->SetVecRecData(&cells, "BACKUP_JOB", "Size", uint64_t(5000000000ULL));
  c->SetVecRecData(&cells, "#START", "", 0);
  c->SetVecRecData(&cells, "BACKUP_JOB", "Seq", 6);
  c->SetVecRecData(&cells, "BACKUP_JOB", "JobName", std::string("둘째"));
  server_.AddFault(MakeFault(FaultKind::Busy250, "SyncDataSetJ.aspx", 1));
  EXPECT_EQ(c->SetSyncRecData("user01", "D", &cells, 3), "OK");
  EXPECT_EQ(Count("SyncDataSetJ.aspx"), 2);
  // The first wait follows the busy answer. The second follows the successful upload and grows
  // with its size, 2 ms for each cell: 2 x 7 = 14 ms.
  EXPECT_EQ(sleeper_.Sleeps(), std::vector<uint64_t>({2000, 2 * cells.size()}));
  auto posts = server_.SyncPosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].tblName, "BACKUP_JOB");
  EXPECT_EQ(posts[0].gubun, 3);
  EXPECT_EQ(posts[0].count, 7);
  ASSERT_EQ(posts[0].rows.size(), 2u);
  // Column 0 is the user ID that the upload adds, so JobName is at index 2. The single quote
  // became U+2032 and the double quotes U+02DD, so a text read back is not byte for byte the one
  // that was set.
  EXPECT_EQ(posts[0].rows[0][2].value, "급여 A\u2032B \u02DDC\u02DD");
  // 5000000000 does not fit in 32 bits; this shows that the size stays a 64-bit value up to the
  // server.
  EXPECT_EQ(posts[0].rows[0][3].value, "5000000000");

  // The last row read back, as cells.
  std::vector<STR_RECORD_INFO> back(3);
  // The answer counts rows, not cells: one row gives "1" and four cells. The three records already
  // in the vector are replaced.
  EXPECT_EQ(c->GetSyncLastData("user01", "D", &back, "BACKUP_JOB", "0", "99999999999999999"), "1");
  ASSERT_EQ(back.size(), 4u);  // userId, Seq, JobName, LastDt
  std::string name, value;
  ASSERT_EQ(c->GetRecData(back[1], name, value), 1);
  EXPECT_EQ(name, "Seq");
  EXPECT_EQ(value, "6");
  EXPECT_EQ(relaycall::GetText(back[1].userId), "user01");
  EXPECT_EQ(relaycall::GetText(back[2].strValue), "둘째");
  // Values that describe the row are filled in as they are met. The user ID comes first and is
  // found in the Seq cell too, but LastDt is the last column, so cells before it have it empty.
  EXPECT_EQ(relaycall::GetText(back[1].LastDt), "") << "LastDt comes after";
  EXPECT_TRUE(std::regex_match(relaycall::GetText(back[3].LastDt), std::regex(R"(\d{17})")));
  // All rows, and the data field travels percent-encoded.
  EXPECT_EQ(c->GetSyncRecData("user01", "D", &back, "BACKUP_JOB", "0", "99999999999999999"), "2");
  EXPECT_EQ(back.size(), 9u);  // 5 cells of the first row, 4 of the second
  EXPECT_EQ(server_.RequestsFor("SyncDataGet.aspx")[0].host, int(Host::Cert2));
}

TEST_F(RelayPeerTest, RecordUploadBusyTwiceOrTooShort) {
  auto c = LoggedIn();
  std::vector<STR_RECORD_INFO> cells;
  c->SetVecRecData(&cells, "#START", "", 0);
  // A marker alone holds no data, so the upload is refused with "#003" before any request. It
  // takes at least one value cell to be sent.
  EXPECT_EQ(c->SetSyncRecData("user01", "D", &cells, 0), "#003");
  c->SetVecRecData(&cells, "DAILY", "Total", 2.5);
  server_.AddFault(MakeFault(FaultKind::Busy250, "SyncDataSetJ.aspx", 2));
  EXPECT_EQ(c->SetSyncRecData("user01", "D", &cells, 0), "#250");
  // The wait doubles from 2000 to 4000 ms, and after the second busy answer the caller gets "#250"
  // and can tell a busy server from a failed one, "#000".
  EXPECT_EQ(sleeper_.Sleeps(), std::vector<uint64_t>({2000, 4000}));
  EXPECT_TRUE(server_.SyncPosts().empty());
  auto fresh = Client();
  EXPECT_EQ(fresh->SetSyncRecData("user01", "D", &cells, 0), "#001");
}

TEST_F(RelayPeerTest, RecordUploadTooLargeToPackIsRefusedWithoutARequest) {
  auto c = LoggedIn();
  std::vector<STR_RECORD_INFO> cells;
  // A fixed seed makes the noise the same on each run. 600 rows of 255 characters are 153000 units
  // of text with little repetition, so that packing cannot bring it under the limit.
  uint32_t seed = 12345;
  for (int row = 0; row < 600; ++row) {
    c->SetVecRecData(&cells, "#START", "", 0);
    std::u16string noise;
    for (int i = 0; i < 255; ++i) {
      seed = seed * 1103515245u + 12345u;
      // The highest value is 0xAC00 + 10999 = 0xD6F7, inside the Hangul syllables and below the
      // surrogates at 0xD800, so each unit is a whole character and converts to UTF-8.
      noise.push_back(char16_t(0xAC00 + (seed >> 8) % 11000));
    }
    c->SetVecRecData(&cells, "BACKUP_JOB", "Memo", plat::Utf16ToUtf8(noise));
  }
  EXPECT_EQ(c->SetSyncRecData("user01", "D", &cells, 0), "#000");
  EXPECT_EQ(c->GetErrInfo(), "packed text does not fit 200000 units");
  EXPECT_EQ(Count("SyncDataSetJ.aspx"), 0);
}

TEST_F(RelayPeerTest, RecordPagesDecodeTypedCells) {
  auto c = LoggedIn();
  // The last member of each cell is its type: 0 text, 1 integer, 2 floating point, 3 unsigned
  // 64-bit. The type decides which value field is filled; the Big cell holds the highest 64-bit
  // number, which a signed or floating-point step would spoil.
  server_.AddRecordRow("user01", "DAILY", {{"userId", "user01", 0}, {"Seq", "7", 1}, {"Avg", "12.5", 2},
                                           {"Big", "18446744073709551615", 3}, {"LastDt", "20260105", 0}});
  std::vector<STR_RECORD_INFO> cells;
  EXPECT_EQ(c->GetSyncRecData("user01", "D", &cells, "DAILY", "0", "9"), "1");
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(int32_t{cells[1].nValue}, 7);
  EXPECT_DOUBLE_EQ(double{cells[2].dValue}, 12.5);
  EXPECT_EQ(uint64_t{cells[3].ulValue}, 18446744073709551615ULL);
  EXPECT_EQ(relaycall::GetText(cells[4].LastDt), "20260105");
  EXPECT_EQ(relaycall::GetText(cells[4].userId), "user01");
  server_.AddFault(MakeFault(FaultKind::WrongHash, "SyncDataGet.aspx", 2));
  EXPECT_EQ(c->GetSyncRecData("user01", "D", &cells, "DAILY", "0", "9"), "#000");
  // The five cells of the good read are gone. The output is cleared even when the call fails, so a
  // caller cannot take old rows for new ones.
  EXPECT_TRUE(cells.empty());
}

TEST_F(RelayPeerTest, RecordReplyWithAnotherKindOfResultEndsTheWalk) {
  auto c = LoggedIn();
  server_.AddRecordRow("user01", "DAILY", {{"Seq", "7", 1}});
  server_.AddFault(MakeFault(FaultKind::PlainResult, "SyncDataGet.aspx", 1));
  std::vector<STR_RECORD_INFO> cells;
  EXPECT_EQ(c->GetSyncRecData("user01", "D", &cells, "DAILY", "0", "9"), "#000");
  EXPECT_TRUE(cells.empty());
  // A reply that passes its checks but has a result of neither kind ends the walk at the first
  // server. This is unlike a missing element or a wrong hash, after which the next server is
  // asked.
  EXPECT_EQ(Count("SyncDataGet.aspx"), 1);
  EXPECT_NE(install_.ReadLog().find("\n sResult.Left(1) != L"), std::string::npos);
}

TEST_F(RelayPeerTest, DecipheredValueEndsAtItsFirstZero) {
  const std::string fields = "L20_user02_1_2_3_4_5_n_8_9_10_certa_dba";
  backupserver::Account a;
  a.userId = "user02";
  a.password = "pw02";
  // The length is given because a string made from the bare literal would end at the zero: one
  // zero byte and six letters make 7.
  a.loginText = fields + std::string("\0hidden", 7);
  server_.AddAccount(a);
  auto c = Client();
  EXPECT_EQ(c->Login("user02", "pw02", "D", "1"), fields);
  // The alias is the last field, so without the cut at the zero the hidden bytes would end up in
  // the stored alias.
  EXPECT_EQ(plat::profile::GetString(install_.UpdateIni(), "SERVER", "DBAlias"), "dba");
}

TEST_F(RelayPeerTest, TokenSlicesCountUtf16Units) {
  // Each token cuts a pair above U+FFFF in one of its slices: the reply key (units 2-5), the hash
  // suffix (units 2-4) or the request key (units 1-3).
  for (const char* token : {"a😀bcdefghi", "abc😀defghi", "ab😀cdefghi"}) {
    SCOPED_TRACE(token);
    relaycall::ResetProcessCachesForTest();
    // The emoji is one character, two UTF-16 units and four UTF-8 bytes. A client that cut the
    // token by characters or bytes would get other keys than the server, and the login would fail.
    server_.SetToken(token);
    auto c = Client();
    EXPECT_EQ(c->Login("user01", "pw01", "D", "1").substr(0, 4), "L20_");
    std::vector<STR_RECORD_INFO> cells;
    // "0" means that a reply passed its checks and held no rows; wrong keys or a wrong hash would
    // give "#000".
    EXPECT_EQ(c->GetSyncRecData("user01", "D", &cells, "NONE", "0", "9"), "0");
  }
}

// ---- transport ----

TEST_F(RelayPeerTest, FailedSocketPathFallsBackWithTheSameBody) {
  auto c = LoggedIn();
  // Three ways for the socket path to fail: a status other than 200, a dropped connection, and
  // silence until the receive time-out. Each must lead to exactly one request on the fallback.
  for (FaultKind k : {FaultKind::Http500, FaultKind::Drop, FaultKind::Stall}) {
    server_.ClearRecorded();
    server_.AddFault(MakeFault(k, "LogListSet.aspx", 1));
    std::vector<STR_LOG_INFO> logs(1);
    relaycall::ZeroRecord(logs[0]);
    relaycall::SetText(logs[0].userId, "user01");
    relaycall::SetText(logs[0].context, "대체 경로");
    EXPECT_EQ(c->SetLogInfoList("user01", &logs), "OK");
    auto rq = server_.RequestsFor("LogListSet.aspx");
    ASSERT_EQ(rq.size(), 2u);
    EXPECT_EQ(rq[0].body, rq[1].body);
    // The user agent tells the two paths apart, since the fallback uses a name of its own. Other
    // tests rely on this to prove that the fallback was not used.
    EXPECT_NE(rq[0].headers.at("user-agent"), "HOLLIN_BACKUP");
    EXPECT_EQ(rq[1].headers.at("user-agent"), "HOLLIN_BACKUP");
  }
  // 404 on both paths is no answer; the sender tries again.
  server_.ClearRecorded();
  // The first try meets 404 on the socket and again on the fallback, which uses up both faults.
  // The second try succeeds on the socket, so three requests are counted.
  server_.AddFault(MakeFault(FaultKind::Http404, "LogListSet.aspx", 2));
  std::vector<STR_LOG_INFO> logs(1);
  relaycall::ZeroRecord(logs[0]);
  relaycall::SetText(logs[0].userId, "user01");
  EXPECT_EQ(c->SetLogInfoList("user01", &logs), "OK");
  EXPECT_EQ(Count("LogListSet.aspx"), 3);
  std::string log = install_.ReadLog();
  EXPECT_NE(log.find("==========Socket Connect Fail SendRequest2 연결 시도2"), std::string::npos);
  EXPECT_NE(log.find("nStatusCode == 404"), std::string::npos);
}

TEST_F(RelayPeerTest, ChunkedAndSplitRepliesKeepKoreanWhole) {
  auto c = LoggedIn();
  // Six syllables of three bytes each. A chunk or packet border can fall inside a syllable, so the
  // bytes have to be joined before they are read as text.
  server_.Execute("account user01 pw01 cert=certa db=dba space=%EA%B0%80%EB%82%98%EB%8B%A4%EB%9D%BC%EB%A7%88%EB%B0%94");
  for (FaultKind k : {FaultKind::Chunked, FaultKind::Split}) {
    server_.AddFault(MakeFault(k, "DefUsingSpace.aspx", 1));
    EXPECT_EQ(c->GetUsingSpace("user01", 3, 2), "가나다라마바");
  }
  // A list page through the fallback: its body starts with "<?xml" and parses.
  server_.ClearRecorded();
  server_.QueueCommand("user01", 0, 3);
  server_.AddFault(MakeFault(FaultKind::Http500, "JobListGetCheck.aspx", 1));
  std::vector<STR_JOB_INFO> jobs;
  EXPECT_EQ(c->GetJobInfoList("user01", "D", &jobs).substr(0, 4), "L20_");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].JobDetailSeq, 3);
  // The failed first request did not use up the queued command: the fallback's request, the second
  // one, still brought it.
  EXPECT_EQ(Count("JobListGetCheck.aspx"), 2);
}

TEST_F(RelayPeerTest, FallbackSendsAContentTypeOnlyWithABody) {
  auto c = LoggedIn();
  server_.AddFault(MakeFault(FaultKind::Http500, "DefDateTime.aspx", 1));
  c->GetDateTime();
  auto rq = server_.RequestsFor("DefDateTime.aspx");
  // The checks below read the second request, so the test has to stop here if the fallback did not
  // run. The date page is sent without a body, which is the case wanted.
  ASSERT_GE(rq.size(), 2u);
  EXPECT_EQ(rq[1].headers.at("user-agent"), "HOLLIN_BACKUP");
  EXPECT_TRUE(rq[1].body.empty());
  EXPECT_EQ(rq[1].headers.count("content-type"), 0u) << rq[1].headers["content-type"];
  // With a body the fallback names the form type (the fixture records a violation otherwise).
  server_.AddFault(MakeFault(FaultKind::Http500, "LogListSet.aspx", 1));
  std::vector<STR_LOG_INFO> logs(1);
  relaycall::ZeroRecord(logs[0]);
  relaycall::SetText(logs[0].userId, "user01");
  EXPECT_EQ(c->SetLogInfoList("user01", &logs), "OK");
}

TEST_F(RelayPeerTest, RepliesCutAfterTheirStatusAreReadToTheCloseAndNeverSentAgain) {
  auto c = LoggedIn();
  server_.Execute("account user01 pw01 cert=certa db=dba space=%EA%B0%80%EB%82%98%EB%8B%A4%EB%9D%BC%EB%A7%88%EB%B0%94");
  for (FaultKind k : {FaultKind::CutChunked, FaultKind::ShortBody, FaultKind::CharLength}) {
    SCOPED_TRACE(int(k));
    server_.ClearRecorded();
    server_.AddFault(MakeFault(k, "DefUsingSpace.aspx", 1));
    EXPECT_EQ(c->GetUsingSpace("user01", 3, 2), "가나다라마바");
    // Once a 200 status has arrived, the request counts as carried out, even if the rest is cut.
    // Asking again would be harmless here but not for the upload below, which would be stored
    // twice.
    EXPECT_EQ(Count("DefUsingSpace.aspx"), 1);
    // An upload whose answer is cut is stored once and reported as done.
    server_.AddFault(MakeFault(k, "LogListSet.aspx", 1));
    std::vector<STR_LOG_INFO> logs(1);
    relaycall::ZeroRecord(logs[0]);
    relaycall::SetText(logs[0].userId, "user01");
    relaycall::SetText(logs[0].context, "한 번만");
    // The logs stored by the server grow over the three kinds of cut, so each pass compares with
    // the count before it.
    size_t before = server_.Logs().size();
    EXPECT_EQ(c->SetLogInfoList("user01", &logs), "OK");
    EXPECT_EQ(server_.Logs().size(), before + 1);
    EXPECT_EQ(Count("LogListSet.aspx"), 1);
  }
}

// On Linux this is the highest resident size so far, in KiB. It does not go down again, so the
// test takes the difference around the call.
long PeakRssKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST_F(RelayPeerTest, ReplyIsBoundedInSizeAndInTime) {
  auto c = LoggedIn();
  // A 64 MiB answer is read no further than the bound, and a 200 is not asked again.
  long before = PeakRssKiB();
  server_.AddFault(MakeFault(FaultKind::Huge, "SyncDataGet.aspx", 1, int(Host::Cert2)));
  std::vector<STR_RECORD_INFO> cells;
  EXPECT_EQ(c->GetSyncRecData("user01", "D", &cells, "DAILY", "0", "9"), "0");
  // Sanitizers use much memory of their own, so the limit is checked only without them. Holding
  // the whole 64 MiB answer would pass the 48 MiB allowed.
  if (!testing_support::kSanitized) {
    EXPECT_LT(PeakRssKiB() - before, 48 * 1024) << "KiB";
  }
  auto rq = server_.RequestsFor("SyncDataGet.aspx");
  ASSERT_EQ(rq.size(), 2u) << "the walk goes on to the next server";
  for (const auto& r : rq) EXPECT_NE(r.headers.at("user-agent"), "HOLLIN_BACKUP");
  // One byte every 100 ms: the receive time-out (1.5 s here) ends the whole reply.
  server_.ClearRecorded();
  // Each byte arrives well within 1.5 seconds, so a limit on single receives would not end this
  // reply. The time-out has to cover the reply as a whole.
  server_.AddFault(MakeFault(FaultKind::Drip, "SyncDataGet.aspx", 1, int(Host::Cert2)));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->GetSyncRecData("user01", "D", &cells, "DAILY", "0", "9"), "0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(Count("SyncDataGet.aspx"), 2);
}

TEST_F(RelayPeerTest, FailedReplyIsLoggedAsABoundedMaskedHead) {
  auto c = LoggedIn();
  server_.AddFault(MakeFault(FaultKind::Http500Large, "DefDateTime.aspx", 1));
  c->GetDateTime();
  std::string log = install_.ReadLog();
  // The server's answer is large, and the log may take only the head of it. The words looked for
  // below are values of Result and Hash, which the mask has to remove even from that head.
  EXPECT_LT(log.size(), 64u * 1024);
  EXPECT_NE(log.find("]==========Socket Connect Fail SendRequest2 연결 시도2"), std::string::npos);
  EXPECT_NE(log.find("HTTP/1.1 500"), std::string::npos) << "the head is logged";
  EXPECT_EQ(log.find("SECRETRESULT"), std::string::npos);
  EXPECT_EQ(log.find("SECRETHASH"), std::string::npos);
}

TEST_F(RelayPeerTest, ErrorLinesMaskHashAndResult) {
  auto c = LoggedIn();
  server_.AddRecordRow("user01", "DAILY", {{"Seq", "7", 1}});
  // The record walk asks two servers, and both have to fail before the error is returned.
  server_.AddFault(MakeFault(FaultKind::WrongHash, "SyncDataGet.aspx", 2));
  std::vector<STR_RECORD_INFO> cells;
  EXPECT_EQ(c->GetSyncRecData("user01", "D", &cells, "DAILY", "0", "9"), "#000");
  std::string log = install_.ReadLog();
  auto err = log.find("GetRecordData[Err]-");
  ASSERT_NE(err, std::string::npos);
  // Takes only the part between the error mark and the "_com_error" text, which is the logged
  // reply, so that other log lines cannot satisfy or spoil the checks. A result starting with "@"
  // would be the enciphered value left in the open.
  std::string line = log.substr(err, log.find("_com_error", err) - err);
  EXPECT_NE(line.find("Result=\"****\""), std::string::npos) << line;
  EXPECT_NE(line.find("Hash=\"****\""), std::string::npos) << line;
  EXPECT_EQ(line.find("Result=\"@"), std::string::npos) << line;
}

TEST_F(RelayPeerTest, AnInjectedResolverReplacesTheHostMap) {
  // Answers from a fixed table and notes each host asked for. An unknown host gives nullopt, so a
  // login that needs a host outside the table fails.
  struct MapResolver : relaycall::Resolver {
    std::map<std::string, relaycall::Endpoint> map;
    std::vector<std::string> asked;
    std::optional<relaycall::Endpoint> Resolve(const std::string& host, uint16_t) override {
      asked.push_back(host);
      auto it = map.find(host);
      if (it == map.end()) return std::nullopt;
      return it->second;
    }
  };
  auto r = std::make_shared<MapResolver>();
  for (Host h : {Host::Primary, Host::Cert1, Host::Cert2})
    r->map[server_.HostName(h)] = {server_.Address(h), server_.Port(h)};
  // The fixture has already installed its host map. Emptying the setting leaves the injected
  // resolver as the way to the loopback server, so a good login proves that it was used.
  plat::SetSetting(relaycall::kHostMapSetting, "");
  options_.resolver = r;
  auto c = Client();
  EXPECT_EQ(c->Login("user01", "pw01", "D", "1").substr(0, 4), "L20_");
  // The handshake goes to the primary host, so that name is looked up first; the certification
  // host follows for the login page.
  EXPECT_EQ(r->asked.front(), "svc.vaultory.co.kr");
  EXPECT_NE(std::find(r->asked.begin(), r->asked.end(), "cert1.vaultory.co.kr"), r->asked.end());
}

TEST_F(RelayPeerTest, UnreachableServiceGivesNoAnswer) {
  auto c = LoggedIn();
  // The fixture's destructor stops the server once more, so Stop has to bear a second call. The
  // move to the next day makes the upload start with a handshake, which fails as well.
  server_.Stop();
  clock_.SetLocal({2026, 1, 6, 10, 0, 0, 0, 0});
  std::vector<STR_LOG_INFO> logs(1);
  relaycall::ZeroRecord(logs[0]);
  relaycall::SetText(logs[0].userId, "user01");
  EXPECT_EQ(c->SetLogInfoList("user01", &logs), "#000");
  EXPECT_EQ(c->GetDateTime(), "#000");
}

// ---- log ----

TEST_F(RelayPeerTest, RequestLogLinesAreStampedKeptAndFreeOfSecrets) {
  auto c = LoggedIn();
  // The wrong hash is there to bring an error entry into the log, whose parts are among the texts
  // searched for below.
  server_.AddFault(MakeFault(FaultKind::WrongHash, "DefDateTime.aspx", 1));
  c->GetDateTime();
  std::string log = install_.ReadLog();
  EXPECT_EQ(log.rfind("[2026-01-05 09:00:00:000]", 0), 0u) << log.substr(0, 80);
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3}\][^\r\n]*\r\n)");
  EXPECT_TRUE(std::regex_search(log, line));
  // Checks the first line end: the first LF must come directly after the first CR. Error entries
  // also contain a bare LF inside their text, so this would not hold for the whole file.
  EXPECT_EQ(log.find("\n", 0), log.find("\r\n", 0) + 1) << "CR LF line ends";
  for (const char* l : {"]GetVersion-Start\r\n", "]CXmlComponent::SendRequest-socket.Connect-3\r\n",
                        "]CXmlComponent::SendRequest-200 OK\r\n", "]GetWebServiceFunc-Start-QvCert.aspx\r\n",
                        "]GetDateTime-Start-0\r\n", "]GetDateTime[Err]-", "\n sOrgHash != sHash"})
    EXPECT_NE(log.find(l), std::string::npos) << l;
  EXPECT_EQ(log.find("Tk7QmZx2Lp9R"), std::string::npos) << "token masked";
  EXPECT_NE(log.find("Token=\"****\""), std::string::npos);
  EXPECT_EQ(log.find("pw01"), std::string::npos);
  // A new client keeps the lines of the earlier ones.
  size_t before = log.size();
  auto other = Client();
  other->GetDateTime();
  EXPECT_GT(install_.ReadLog().size(), before);
  // The old content must still be the unchanged start of the file, which shows that a new client
  // appends and does not truncate.
  EXPECT_EQ(install_.ReadLog().compare(0, before, log), 0);
}

TEST_F(RelayPeerTest, TokenAndLoginTextStayOutOfErrorTextAndLog) {
  server_.SetCommMode("");  // plain: the login text travels in the clear
  auto c = LoggedIn();
  // The record upload hands its last reply to the caller as error text, which the agent logs.
  std::vector<STR_RECORD_INFO> cells;
  c->SetVecRecData(&cells, "#START", "", 0);
  c->SetVecRecData(&cells, "BACKUP_JOB", "Seq", 1);
  // The error text is filled even after a good upload: it holds the last reply, token attribute
  // included, and must be masked before the caller can read it.
  EXPECT_EQ(c->SetSyncRecData("user01", "D", &cells, 0), "OK");
  EXPECT_EQ(c->GetErrInfo().find("Tk7QmZx2Lp9R"), std::string::npos) << c->GetErrInfo();
  EXPECT_NE(c->GetErrInfo().find("Token=\"****\""), std::string::npos) << c->GetErrInfo();
  // A command poll answer that fails its checks is logged without its login text.
  server_.AddFault(MakeFault(FaultKind::WrongHash, "JobListGetCheck.aspx", 3));
  std::vector<STR_JOB_INFO> jobs;
  EXPECT_EQ(c->GetJobInfoList("user01", "D", &jobs), "#000");
  std::string log = install_.ReadLog();
  EXPECT_NE(log.find("GetJobInfoList[Err]-"), std::string::npos);
  EXPECT_EQ(log.find("홍길동"), std::string::npos) << "the login text is not logged";
  EXPECT_EQ(log.find("Tk7QmZx2Lp9R"), std::string::npos);
}

TEST_F(RelayPeerTest, AliasesThatAreNotHostLabelsAreRefused) {
  backupserver::Account a;
  a.userId = "evil";
  a.password = "pw";
  // The aliases here are "x]y" and "db=1". Both hold characters that are not allowed in a host
  // label, and such text could also upset the section and key syntax of Update.ini.
  a.loginText = "L20_evil_1_2_3_4_5_n_8_9_10_x]y_db=1";
  server_.AddAccount(a);
  auto c = LoggedIn();
  // The login still succeeds and hands back the text as it came; only the storing is refused. The
  // entry of user01 from the earlier login stays in place.
  EXPECT_EQ(c->Login("evil", "pw", "D", "1"), a.loginText);
  EXPECT_EQ(plat::profile::GetString(install_.UpdateIni(), "SERVER", "UserId"), "user01") << "kept";
  EXPECT_EQ(plat::profile::GetString(install_.UpdateIni(), "SERVER", "DBAlias"), "dba");
  // Fewer than 13 fields store empty aliases; the data pages then send nothing.
  a.userId = "short";
  a.loginText = "L20_short_x";
  server_.AddAccount(a);
  EXPECT_EQ(c->Login("short", "pw", "D", "1"), "L20_short_x");
  EXPECT_EQ(plat::profile::GetString(install_.UpdateIni(), "SERVER", "UserId"), "short");
  // Unlike a refused alias, a missing one is stored: the entry now belongs to "short" with empty
  // aliases, and that of user01 is gone. The usage page finds no aliases and answers "#000" on its
  // own.
  EXPECT_EQ(plat::profile::GetString(install_.UpdateIni(), "SERVER", "CertAlias"), "");
  server_.ClearRecorded();
  EXPECT_EQ(c->GetUsingSpace("short", 3, 2), "#000");
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace relaytest
