// The XSMP client against the session manager stand-in: what the program answers to the end of
// the session reaches the manager as a cancelled or a proceeding shutdown.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>

#include "platform/session.h"
#include "testing/sessionmanager/SessionManager.h"

namespace {

using namespace std::chrono_literals;

// The counters are atomic because the test polls them while the client's handlers change them.
// client is declared last and so destroyed first, while the counters its handlers refer to still
// exist.
struct Joined {
  std::atomic<int> queries{0}, refusable{0}, dies{0}, cancels{0};
  std::atomic<bool> allow{true};
  std::unique_ptr<plat::session::Client> client;
};

// The handlers keep a reference to j, so it must outlive the client. A failed ASSERT here leaves
// only this function, which is why callers check HasFatalFailure() afterwards.
void Join(testing_support::SessionManager& sm, Joined& j) {
  ::setenv("SESSION_MANAGER", sm.Address().c_str(), 1);
  ::setenv("ICEAUTHORITY", "/nonexistent/ICEauthority", 1);
  plat::session::Handlers h;
  // The answer is read from allow at the moment of asking, so a test can set it after joining.
  h.queryEnd = [&j](bool canRefuse) {
    ++j.queries;
    if (canRefuse) ++j.refusable;
    return j.allow.load();
  };
  h.die = [&j] { ++j.dies; };
  h.cancelled = [&j] { ++j.cancels; };
  std::string error;
  j.client = plat::session::JoinXsmp(h, &error);
  ASSERT_NE(j.client, nullptr) << error;
  EXPECT_FALSE(j.client->ClientId().empty());
  // Registered, and done with the first save the manager asks of every new client.
  ASSERT_GE(sm.WaitLine("save-yourself-done success=1", 10s), 0) << sm.Transcript();
}

TEST(XsmpClient, AnswersTheEndOfTheSession) {
  struct Case {
    const char* name;
    const char* command;
    bool allow;
    const char* result;  // what the manager concludes
    int queries, refusable;
    bool interacts;
  };
  // In the last row the program answers no, but logout-none allows no interaction: the query
  // arrives with canRefuse false, refusable stays 0 and the shutdown proceeds.
  const Case cases[] = {
      {"shutdown refused", "save-yourself shutdown", false, "cancelled", 1, 1, true},
      {"shutdown allowed", "save-yourself shutdown", true, "proceeding", 1, 1, true},
      {"shutdown without interaction cannot be refused", "save-yourself logout-none", false, "proceeding", 1, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::SessionManager sm;
    ASSERT_TRUE(sm.Started());
    Joined j;
    Join(sm, j);
    if (HasFatalFailure()) return;
    j.allow = c.allow;
    // Marks the end of the transcript so far, so lines from the first save cannot satisfy the
    // waits below.
    size_t from = sm.Lines().size();
    ASSERT_TRUE(sm.Send(c.command));
    EXPECT_EQ(sm.WaitResult(10s, from), c.result) << sm.Transcript();
    EXPECT_EQ(j.queries.load(), c.queries);
    EXPECT_EQ(j.refusable.load(), c.refusable);
    // No waiting is needed: the result is already in, so a request for interaction would have been
    // logged before it.
    EXPECT_EQ(sm.WaitLine("interact-request", 0ms, from) >= 0, c.interacts);
    if (std::string(c.result) == "cancelled") {
      // The cancel reaches the handler separately from the manager's result, so poll for up to 2
      // seconds (200 * 10 ms).
      for (int i = 0; i < 200 && j.cancels == 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(j.cancels.load(), 1);
    }
  }
}

TEST(XsmpClient, PlainSaveAsksNothingAndDieReachesTheProgram) {
  testing_support::SessionManager sm;
  ASSERT_TRUE(sm.Started());
  Joined j;
  Join(sm, j);
  if (HasFatalFailure()) return;
  // The manager never restarts the program: the logon entry starts it.
  EXPECT_GE(sm.WaitLine("property RestartStyleHint", 5s), 0) << sm.Transcript();
  size_t from = sm.Lines().size();
  ASSERT_TRUE(sm.Send("save-yourself plain"));
  ASSERT_GE(sm.WaitLine("save-yourself-done success=1", 10s, from), 0) << sm.Transcript();
  // Read only after the save is reported done, when a query would already have been counted.
  EXPECT_EQ(j.queries.load(), 0);
  ASSERT_TRUE(sm.Send("die"));
  for (int i = 0; i < 500 && j.dies == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(j.dies.load(), 1);
  // Leaving closes the connection properly.
  j.client.reset();
  EXPECT_GE(sm.WaitLine("closed", 10s, from), 0) << sm.Transcript();
}

TEST(XsmpClient, NoManagerNoClient) {
  ::unsetenv("SESSION_MANAGER");
  std::string error;
  // With no address set, joining gives a null client and an error text.
  EXPECT_EQ(plat::session::JoinXsmp({}, &error), nullptr);
  EXPECT_FALSE(error.empty());
  ::setenv("SESSION_MANAGER", "local/nohost:/nonexistent/socket", 1);
  // An address whose socket does not exist ends the same way, with a null client.
  EXPECT_EQ(plat::session::JoinXsmp({}, &error), nullptr);
}

}  // namespace
