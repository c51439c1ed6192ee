// The event loop: timers on the injected clock, message maps, posts from workers, close, quit.
#include "platform/loop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <map>
#include <thread>

#include "platform/clock.h"
#include "testing/sandbox/Sandbox.h"
#include "testing/sandbox/Sanitized.h"

namespace {

using plat::FakeClock;
using plat::Loop;
using plat::Window;

// ---- timer semantics as a table ----

struct Step {
  // Set and Kill use the id; Advance ignores it, which is why the table passes 0 there.
  enum Op { Set, Kill, Advance, DestroyWindow } op;
  uint32_t id = 0;
  // The period for Set, the distance the fake clock moves for Advance.
  uint64_t ms = 0;
  std::vector<uint32_t> fired = {};  // for Advance: the timer ids that fired, in order
};

// One row of the timer table: the steps run in order against a fresh loop and window, and the
// behaviour map makes chosen timers act from inside their own handler.
struct TimerCase {
  const char* name;
  std::map<uint32_t, std::string> behaviour;  // what a timer's handler does besides recording
  std::vector<Step> steps;
};

class TimerTable : public ::testing::TestWithParam<TimerCase> {};

// Plays the steps of one case. Time passes only through the fake clock, so each expected tick is
// exact and nothing sleeps. Timers that fire are recorded by the handler, and every Advance step
// compares that record with its own list.
TEST_P(TimerTable, FiresAsWindowsTimersDo) {
  const TimerCase& c = GetParam();
  FakeClock clock;
  Loop loop(&clock);
  Window w(loop, "");
  std::vector<uint32_t> fired;
  w.OnTimer([&](uint32_t id) {
    fired.push_back(id);
    auto it = c.behaviour.find(id);
    if (it == c.behaviour.end()) return;
    // The kill must return true: a timer still exists while its own handler runs.
    if (it->second == "kill-self") {
      EXPECT_TRUE(w.KillTimer(id));
    } else if (it->second == "kill-2") {
      w.KillTimer(2);
    } else if (it->second == "rearm-self") {  // kill first, work, set again (the schedule check)
      // The new period counts from the moment of setting, after the work. Fired at 100 and set
      // again at 107, the timer is next due at 207.
      w.KillTimer(id);
      clock.AdvanceMs(7);  // the work takes a while
      w.SetTimer(id, 100);
    } else if (it->second == "set-3") {
      w.SetTimer(3, 10);
    }
  });
  int stepNo = 0;
  for (const auto& s : c.steps) {
    ++stepNo;
    switch (s.op) {
      case Step::Set:
        ASSERT_TRUE(w.SetTimer(s.id, static_cast<uint32_t>(s.ms)));
        break;
      case Step::Kill:
        w.KillTimer(s.id);
        break;
      case Step::DestroyWindow:
        w.Destroy();
        break;
      case Step::Advance:
        // Cleared before each move, so a step sees only its own ticks.
        fired.clear();
        clock.AdvanceMs(s.ms);
        loop.RunUntilIdle();
        EXPECT_EQ(fired, s.fired) << c.name << ", step " << stepNo;
        break;
    }
  }
}

// In the first case the timer fires at 100 and 200, then time jumps to 550. That gives one tick,
// and the next comes at 650 and not at 600: the period starts anew when a late tick is handled. In
// the ordering case timer 2 is due at 20 and goes first, while 1 and 4 are both due at 30 and keep
// the order in which they were set. A timer killed by an earlier handler in the same pass must not
// fire, even though it was already due.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimerTable,
    ::testing::Values(
        TimerCase{"repeats_and_coalesces",
                  {},
                  {{Step::Set, 1, 100},
                   {Step::Advance, 0, 99, {}},
                   {Step::Advance, 0, 1, {1}},
                   {Step::Advance, 0, 100, {1}},
                   {Step::Advance, 0, 350, {1}},  // three periods late: one tick
                   {Step::Advance, 0, 99, {}},
                   {Step::Advance, 0, 1, {1}}}},
        TimerCase{"set_again_restarts_the_period",
                  {},
                  {{Step::Set, 1, 100},
                   {Step::Advance, 0, 60, {}},
                   {Step::Set, 1, 100},
                   {Step::Advance, 0, 60, {}},
                   {Step::Advance, 0, 40, {1}}}},
        TimerCase{"set_again_changes_the_period",
                  {},
                  {{Step::Set, 1, 100}, {Step::Set, 1, 10}, {Step::Advance, 0, 10, {1}}, {Step::Advance, 0, 10, {1}}}},
        TimerCase{"kill_stops",
                  {},
                  {{Step::Set, 1, 100}, {Step::Advance, 0, 100, {1}}, {Step::Kill, 1}, {Step::Advance, 0, 1000, {}}}},
        TimerCase{"one_shot_killed_by_its_own_handler",
                  {{5, "kill-self"}},
                  {{Step::Set, 5, 50}, {Step::Advance, 0, 50, {5}}, {Step::Advance, 0, 500, {}}}},
        TimerCase{"due_order_then_set_order",
                  {},
                  {{Step::Set, 1, 30}, {Step::Set, 2, 20}, {Step::Set, 4, 30}, {Step::Advance, 0, 30, {2, 1, 4}}}},
        TimerCase{"handler_kills_another_due_timer",
                  {{1, "kill-2"}},
                  {{Step::Set, 1, 10}, {Step::Set, 2, 10}, {Step::Advance, 0, 10, {1}}, {Step::Advance, 0, 100, {1}}}},
        TimerCase{"handler_rearms_itself_after_work",
                  {{1, "rearm-self"}},
                  {{Step::Set, 1, 100},
                   {Step::Advance, 0, 100, {1}},  // fires at 100, re-set at 107
                   {Step::Advance, 0, 99, {}},
                   {Step::Advance, 0, 1, {1}}}},
        TimerCase{"timer_set_by_a_handler_waits_its_period",
                  {{1, "set-3"}},
                  {{Step::Set, 1, 50}, {Step::Advance, 0, 50, {1}}, {Step::Advance, 0, 9, {}}, {Step::Advance, 0, 1, {3}}}},
        TimerCase{"destroyed_window_has_no_timers",
                  {},
                  {{Step::Set, 1, 10}, {Step::DestroyWindow}, {Step::Advance, 0, 100, {}}}}),
    [](const ::testing::TestParamInfo<TimerCase>& info) { return std::string(info.param.name); });

TEST(Loop, TimerQueriesAndKillOfUnknownId) {
  FakeClock clock;
  Loop loop(&clock);
  Window w(loop, "");
  // -1 means that no timer is set, which a caller must tell apart from 0, due now.
  EXPECT_EQ(loop.NextTimerDueMs(), -1);
  EXPECT_FALSE(w.KillTimer(9));
  w.SetTimer(9, 250);
  EXPECT_TRUE(w.HasTimer(9));
  EXPECT_EQ(loop.NextTimerDueMs(), 250);
  clock.AdvanceMs(300);
  // The timer is 50 ms late, and the answer stops at 0 so that it cannot be mistaken for the -1
  // above.
  EXPECT_EQ(loop.NextTimerDueMs(), 0);
  EXPECT_TRUE(w.KillTimer(9));
  EXPECT_FALSE(w.HasTimer(9));
}

// Moving the fake clock does not by itself end a wait in the loop, so the mover has to call Wake
// for the loop to look at its timers again.
TEST(Loop, WakeAfterTheFakeClockMovedFiresTheTimerFromAnotherThread) {
  FakeClock clock;
  Loop loop(&clock);
  Window w(loop, "");
  int ticks = 0;
  w.OnTimer([&](uint32_t) {
    ++ticks;
    loop.Quit(0);
  });
  w.SetTimer(1, 120000);  // two minutes on the fake clock, not in real time
  // Declared after the loop and the clock, so it is joined before either of them is destroyed.
  std::jthread mover([&] {
    clock.AdvanceMs(120000);
    loop.Wake();
  });
  auto start = std::chrono::steady_clock::now();
  loop.Run();
  EXPECT_EQ(ticks, 1);
  // Real time is measured here: the two fake minutes must not be waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- messages ----

TEST(Loop, WorkerPostsRunOnTheLoopThreadInEachWorkersOrder) {
  Loop loop;
  Window w(loop, "");
  const auto loopThread = std::this_thread::get_id();
  // 2000 posts in all; the handler quits the loop at the last one.
  constexpr int kWorkers = 4, kEach = 500;
  std::map<uint64_t, std::vector<int64_t>> seen;
  int total = 0;
  bool offThread = false;
  // The map and the counter have no lock, which is right only because handlers run on the loop's
  // thread. The thread check verifies just that.
  w.On(plat::kMsgUser + 1, [&](uint64_t worker, int64_t n) -> int64_t {
    if (std::this_thread::get_id() != loopThread) offThread = true;
    seen[worker].push_back(n);
    if (++total == kWorkers * kEach) loop.Quit(0);
    return 0;
  });
  // Workers get copies of the handle and never touch the Window itself.
  auto handle = w.Handle();
  std::vector<std::jthread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([handle, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(handle.Post(plat::kMsgUser + 1, t, i));
    });
  }
  loop.Run();
  EXPECT_FALSE(offThread);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kWorkers));
  for (auto& [worker, ns] : seen) {
    ASSERT_EQ(ns.size(), static_cast<size_t>(kEach));
    // Posts of different workers may mix, but those of one worker must arrive in the order 0, 1, 2
    // and so on.
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(ns[i], i);
  }
}

TEST(Loop, AWorkerSendWaitsForTheHandlersResultFromTheLoopThread) {
  Loop loop;
  Window w(loop, "");
  const auto loopThread = std::this_thread::get_id();
  bool offThread = false;
  w.On(6025, [&](uint64_t size, int64_t done) -> int64_t {
    if (std::this_thread::get_id() != loopThread) offThread = true;
    // A percentage: 50 of 200 gives 25, and the direct send at the end gives 5 of 10, which is 50.
    return done * 100 / static_cast<int64_t>(size);
  });
  std::optional<int64_t> result;
  std::jthread worker([&, h = w.Handle()] {
    // The worker blocks until the loop thread has run the handler. It quits the loop only after
    // that, so Run cannot end before the answer is there.
    result = h.Send(6025, 200, 50, std::chrono::seconds(10));
    loop.Quit(0);
  });
  loop.Run();
  // After the join the worker has finished, so its result can be read without a lock.
  worker.join();
  EXPECT_FALSE(offThread);
  EXPECT_EQ(result, 25);
  // On the loop thread the handler runs directly.
  EXPECT_EQ(w.Handle().Send(6025, 10, 5), 50);
}

// Covers three ways for a send to get no answer: nobody runs the loop, the window is destroyed
// while the send is queued, and the loop itself is gone. Each must give an empty result.
TEST(Loop, AWorkerSendNeverHangsOnAWindowThatGoesAway) {
  plat::WindowHandle handle;
  // All start with a value, so an empty result can only come from Send. The 1 also differs from
  // the handler's answer, 7.
  std::optional<int64_t> timedOut = 1, onDestroyed = 1, afterLoop = 1;
  {
    Loop loop;
    auto w = std::make_unique<Window>(loop, "");
    w->On(1, [](uint64_t, int64_t) -> int64_t { return 7; });
    handle = w->Handle();
    // Nobody runs the loop: the time-out ends the wait.
    std::jthread([&] { timedOut = handle.Send(1, 0, 0, std::chrono::milliseconds(50)); }).join();
    loop.RunUntilIdle();  // the late send is handled; nobody is told any more
    // Queued, then the window is destroyed before the loop gets to it: the sender hears at once.
    std::jthread waiter([&] { onDestroyed = handle.Send(1, 0, 0, std::chrono::seconds(30)); });
    pollfd p{loop.Fd(), POLLIN, 0};
    // Waits until the send is really queued. If the window were destroyed earlier, this would only
    // test a send to a dead window.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);  // the send is queued
    w->Destroy();
    loop.RunUntilIdle();
    waiter.join();
  }
  // The handle was declared outside the block, so it is still usable when window and loop are
  // gone.
  std::jthread([&] { afterLoop = handle.Send(1, 0, 0, std::chrono::seconds(30)); }).join();
  EXPECT_EQ(timedOut, std::nullopt);
  EXPECT_EQ(onDestroyed, std::nullopt);
  EXPECT_EQ(afterLoop, std::nullopt);
}

// The descriptor lets an outer poll watch the loop. It must be readable while a post waits, and
// quiet both before and after.
TEST(Loop, FdIsReadableWhenAPostWaits) {
  Loop loop;
  Window w(loop, "");
  int got = 0;
  w.On(plat::kMsgUser, [&](uint64_t, int64_t) -> int64_t { return ++got; });
  pollfd p{loop.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  // The temporary thread is joined at the end of the statement, so the post has been made before
  // the poll.
  std::jthread([h = w.Handle()] { h.Post(plat::kMsgUser); }).join();
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
  loop.RunUntilIdle();
  EXPECT_EQ(got, 1);
  // Were the descriptor still readable after the queue was emptied, an outer poll would return at
  // once again and again.
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST(Loop, UnmappedMessagesAnswerZeroAndLaterOnReplaces) {
  Loop loop;
  Window w(loop, "");
  EXPECT_EQ(w.Dispatch(8024, 1, 2), 0);
  w.On(8024, [](uint64_t, int64_t) -> int64_t { return 1; });
  w.On(8024, [](uint64_t a, int64_t b) -> int64_t { return static_cast<int64_t>(a) * 10 + b; });
  // 4 * 10 + 2 is 42; the handler registered first would have answered 1.
  EXPECT_EQ(w.Dispatch(8024, 4, 2), 42);
}

TEST(Loop, CloseWithoutHandlerDestroysAndPostsAfterwardsAreRefused) {
  Loop loop;
  auto w = std::make_unique<Window>(loop, "");
  bool destroyed = false;
  w->OnDestroy([&] { destroyed = true; });
  auto handle = w->Handle();
  ASSERT_TRUE(handle.Post(plat::kMsgClose));
  ASSERT_TRUE(handle.Post(plat::kMsgUser));  // queued before the close ran: dropped with the window
  loop.RunUntilIdle();
  EXPECT_TRUE(destroyed);
  // The Window object still exists at this point and only its window is destroyed. Resetting the
  // pointer below then checks the handle with the object gone as well.
  EXPECT_FALSE(w->Alive());
  EXPECT_FALSE(handle.Post(plat::kMsgUser));
  w.reset();
  EXPECT_FALSE(handle.Post(plat::kMsgUser));
}

// With a close handler set, the close message only asks. The window stays until the handler itself
// destroys it.
TEST(Loop, CloseHandlerDecides) {
  Loop loop;
  Window w(loop, "");
  int asked = 0;
  w.OnClose([&] { ++asked; });
  w.Post(plat::kMsgClose);
  loop.RunUntilIdle();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(w.Alive());
}

TEST(Loop, WindowDestroyedByItsOwnHandlerIsSafe) {
  Loop loop;
  auto w = std::make_unique<Window>(loop, "");
  // The reset destroys the Window, and with it the handler registered there, while that handler is
  // still running. After it returns, the loop must not touch either of them.
  w->On(plat::kMsgUser, [&](uint64_t, int64_t) -> int64_t {
    w.reset();  // the owner drops the window from inside its handler
    return 0;
  });
  w->Post(plat::kMsgUser);
  loop.RunUntilIdle();
  EXPECT_EQ(w, nullptr);
}

TEST(Loop, QuitMessageEndsRunWithItsCode) {
  Loop loop;
  Window w(loop, "");
  int quitSeen = -1;
  loop.SetQuitHandler([&](int code) { quitSeen = code; });
  // The first parameter of the quit message is the exit code. It reaches both the quit handler and
  // the result of Run.
  w.Post(plat::kMsgQuit, 7);
  EXPECT_EQ(loop.Run(), 7);
  EXPECT_EQ(quitSeen, 7);
}

TEST(Loop, QuitFromAnotherThreadEndsRun) {
  Loop loop;
  // The thread may call Quit before Run has started, so an early quit has to be remembered and not
  // lost.
  std::jthread t([&] { loop.Quit(3); });
  EXPECT_EQ(loop.Run(), 3);
}

TEST(Loop, HandleOutlivesTheLoop) {
  plat::WindowHandle handle;
  {
    Loop loop;
    Window w(loop, "");
    handle = w.Handle();
  }
  EXPECT_FALSE(handle.Post(plat::kMsgUser));
  EXPECT_FALSE(handle.Alive());
}

// ---- the bus inside one process ----

TEST(Loop, BusToAWindowOfThisProcessNeitherBlocksNorDeadlocks) {
  // The scoped root gives the test its own runtime folder, so the window names cannot clash with
  // those of other processes.
  testing_support::ScopedMachineRoot root;
  Loop loop;
  Window w(loop, "Self", "SelfClass");
  // Create makes the window findable by title and class. Windows in the tests above skip it, since
  // handles and posts inside the process work without it.
  ASSERT_TRUE(w.Create());
  std::vector<int64_t> posted;
  w.On(plat::kMsgUser + 1, [&](uint64_t, int64_t l) -> int64_t {
    posted.push_back(l);
    return 0;
  });
  w.On(plat::kMsgUser + 2, [](uint64_t a, int64_t b) -> int64_t { return static_cast<int64_t>(a) + b; });
  auto byTitle = plat::bus::FindByTitle("Self");
  auto byClass = plat::bus::FindByClass("SelfClass");
  ASSERT_TRUE(byTitle && byClass);
  // Many posts to ourselves before the loop reads any: they queue, never block on a socket.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(plat::bus::Post(*byTitle, plat::kMsgUser + 1, 0, i));
  // A send from the loop thread runs the handler directly.
  auto r = plat::bus::Send(*byClass, plat::kMsgUser + 2, 40, 2, std::chrono::milliseconds(200));
  // No one else runs the loop, so a send that was queued would use up its 200 ms and fail here.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 42);
  loop.RunUntilIdle();
  ASSERT_EQ(posted.size(), 20000u);
  EXPECT_EQ(posted.back(), 19999);
  // A second window cannot take a name that a live window holds.
  Window twin(loop, "Self");
  EXPECT_FALSE(twin.Create());
  // After the holder is destroyed the name is free and its socket file is gone.
  auto path = plat::bus::EndpointPath(plat::bus::NameKind::Title, "Self");
  w.Destroy();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(plat::bus::FindByTitle("Self"));
  Window again(loop, "Self");
  EXPECT_TRUE(again.Create());
}

TEST(Loop, WithoutAUsableRuntimeFolderTheBusFailsQuietlyAndRecovers) {
  testing_support::ScopedMachineRoot root;
  std::vector<std::string> log;
  // The sink stays installed beyond this scope and refers to the local log, so it has to be reset
  // before the test ends.
  plat::bus::SetLogSink([&](std::string_view line) { log.emplace_back(line); });
  // The runtime folder's place is taken by a file: there is no folder to put sockets in.
  auto run = root.Path() / "run";
  std::ofstream(run) << "x";
  Loop loop;
  Window w(loop, "Steward", "Vaultory20120201");
  int got = 0;
  w.On(plat::kMsgUser, [&](uint64_t, int64_t) -> int64_t { return ++got; });
  EXPECT_FALSE(w.Create());
  EXPECT_FALSE(plat::bus::FindByTitle("Steward"));
  EXPECT_FALSE(plat::bus::FindByClass("Vaultory20120201"));
  EXPECT_FALSE(plat::bus::PostToTitle("Warden", plat::kMsgClose));
  EXPECT_TRUE(plat::bus::EndpointPath(plat::bus::NameKind::Title, "Steward").empty());
  // A reference made by hand from the empty path, as a caller might hold one that ignored the
  // failure. Send and Post must refuse it.
  plat::bus::WindowRef nowhere{plat::bus::EndpointPath(plat::bus::NameKind::Title, "Steward"), "Steward"};
  EXPECT_EQ(plat::bus::Send(nowhere, plat::kMsgUser).status, plat::bus::SendStatus::NoWindow);
  EXPECT_FALSE(plat::bus::Post(nowhere, plat::kMsgUser));
  // With an empty folder in front, the socket name would turn into a relative path, and the file
  // would appear wherever the process happens to run.
  EXPECT_FALSE(std::filesystem::exists("t-Steward"));  // nothing was made in the current folder
  // The window still works inside the process.
  EXPECT_TRUE(w.Post(plat::kMsgUser));
  loop.RunUntilIdle();
  EXPECT_EQ(got, 1);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.front().find("runtime folder"), std::string::npos) << log.front();
  // Once the folder can be made, windows are created and found again.
  std::filesystem::remove(run);
  // The first window failed to create, so it does not hold the title and this one can take it.
  Window later(loop, "Steward");
  EXPECT_TRUE(later.Create());
  EXPECT_TRUE(plat::bus::FindByTitle("Steward"));
  plat::bus::SetLogSink(nullptr);
}

// Connects a raw socket to a window's name (no shortcut for windows of this process).
int RawConnect(const std::filesystem::path& path) {
  // Returns a connected descriptor that the caller must close, or -1. Going through the socket
  // makes the window accept, read and decode as it would for another process.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and at most one byte less than the field is copied, so the path always
  // ends in a zero byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Loop, AConnectionArrivingWithoutFreeDescriptorsIsDroppedNotSpunOn) {
  // The sanitizer's own checks open a pipe to probe memory; with no descriptor free they fail.
  if (testing_support::kSanitized) GTEST_SKIP() << "needs free descriptors under the sanitizer";
  testing_support::ScopedMachineRoot root;
  std::vector<std::string> log;
  plat::bus::SetLogSink([&](std::string_view line) { log.emplace_back(line); });
  Loop loop;
  Window w(loop, "Full");
  ASSERT_TRUE(w.Create());
  int got = 0;
  w.On(plat::kMsgUser, [&](uint64_t, int64_t) -> int64_t { return ++got; });
  auto path = plat::bus::EndpointPath(plat::bus::NameKind::Title, "Full");
  // The connect succeeds although the loop has not run: the kernel completes it and keeps it
  // waiting until the window accepts.
  int client = RawConnect(path);
  ASSERT_GE(client, 0);
  // No descriptor is free from here on: the window cannot take the connection.
  int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // open returns the lowest free number, so every number below it is in use.
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  // The limit is one above the highest number allowed. With 0 to 11 open, the lowest free one is
  // 12 and a limit of 12 leaves nothing for accept, while descriptors already open go on working.
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  int rounds = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // A loop that really waits makes about 6 rounds of 50 ms in this time. One that keeps waking for
  // the waiting connection runs through hundreds, and the 1000 stops it.
  while (std::chrono::steady_clock::now() < end && rounds < 1000) {
    loop.RunOnce(std::chrono::milliseconds(50));
    ++rounds;
  }
  // Restored before the checks below, which need new descriptors themselves.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_LT(rounds, 100) << "the loop spun on a connection it could not take";
  // The sender was told (its connection ended) and the window serves new connections.
  pollfd p{client, POLLIN, 0};
  // The end of the connection makes the client's socket ready. Nothing was sent to it, so a
  // connection still held open would run into the time-out.
  EXPECT_EQ(::poll(&p, 1, 1000), 1);
  ::close(client);
  auto post = plat::bus::EncodeFrame(plat::bus::Frame{plat::bus::FrameKind::Post, 0, plat::kMsgUser, 0, 0, {}});
  int again = RawConnect(path);
  ASSERT_GE(again, 0);
  ASSERT_EQ(::send(again, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
  // Gives the window up to 100 rounds of 20 ms, about two seconds, and leaves as soon as the post
  // is handled.
  for (int i = 0; i < 100 && got == 0; ++i) loop.RunOnce(std::chrono::milliseconds(20));
  ::close(again);
  EXPECT_EQ(got, 1);
  bool logged = false;
  for (const auto& l : log) logged = logged || l.find("descriptors") != std::string::npos;
  EXPECT_TRUE(logged);
  plat::bus::SetLogSink(nullptr);
}

// Sends everything, going on after partial writes. False means that the connection no longer takes
// data, which the flood test reads as having been dropped.
bool SendAllRaw(int fd, const std::vector<uint8_t>& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

TEST(Loop, AThrowingHandlerIsLoggedAndItsConnectionKeepsBeingServed) {
  testing_support::ScopedMachineRoot root;
  std::vector<std::string> log;
  plat::bus::SetLogSink([&](std::string_view line) { log.emplace_back(line); });
  Loop loop;
  Window w(loop, "Thrower");
  ASSERT_TRUE(w.Create());
  std::vector<int64_t> got;
  // Value 1 throws an exception with a text and value 2 a plain int, so the loop must catch more
  // than std::exception. Anything else is recorded and answered with ten times its value.
  w.On(plat::kMsgUser, [&](uint64_t, int64_t l) -> int64_t {
    if (l == 1) throw std::runtime_error("bad input 1");
    if (l == 2) throw 7;
    got.push_back(l);
    return l * 10;
  });
  int client = RawConnect(plat::bus::EndpointPath(plat::bus::NameKind::Title, "Thrower"));
  ASSERT_GE(client, 0);
  // Posts 1 (throws), 2 (throws a non-exception), 3; then a send that throws and one that answers.
  for (int64_t l : {1, 2, 3}) {
    auto post = plat::bus::EncodeFrame(plat::bus::Frame{plat::bus::FrameKind::Post, 0, plat::kMsgUser, 0, l, {}});
    ASSERT_TRUE(SendAllRaw(client, post));
  }
  for (int64_t l : {1, 4}) {
    // The sequence number is the value sent, so each reply can be matched to its send further
    // down.
    auto send = plat::bus::EncodeFrame(
        plat::bus::Frame{plat::bus::FrameKind::Send, uint32_t(l), plat::kMsgUser, 0, l, {}});
    ASSERT_TRUE(SendAllRaw(client, send));
  }
  // Ends when 3 and 4 have both arrived. They come after the throwing messages on the same
  // connection, so they arrive only if it survived.
  for (int i = 0; i < 100 && got.size() < 2; ++i) {
    try {
      loop.RunOnce(std::chrono::milliseconds(20));
    } catch (...) {
      // a loop that lets the throw out still gets its chance to go on
    }
  }
  EXPECT_EQ(got, (std::vector<int64_t>{3, 4}));
  // Both sends are answered: the one whose handler threw with 0.
  std::vector<uint8_t> replies;
  for (int i = 0; i < 50; ++i) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[256];
    ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) replies.insert(replies.end(), buf, buf + n);
    size_t count = 0;
    // Replies may come in pieces or together, so the bytes are collected and counted again from
    // the start after every read. Two complete frames end the wait.
    for (size_t off = 0;;) {
      auto d = plat::bus::DecodeFrame(std::span<const uint8_t>(replies).subspan(off));
      if (d.status != plat::bus::DecodeStatus::Ok) break;
      off += d.consumed;
      ++count;
    }
    if (count == 2) break;
  }
  std::vector<std::pair<uint32_t, int64_t>> answers;
  for (size_t off = 0;;) {
    auto d = plat::bus::DecodeFrame(std::span<const uint8_t>(replies).subspan(off));
    if (d.status != plat::bus::DecodeStatus::Ok) break;
    off += d.consumed;
    answers.emplace_back(d.frame.seq, d.frame.lParam);
  }
  // Send 1 threw and gets 0; send 4 gets 4 * 10. Without an answer to the first, its sender would
  // wait until its time-out.
  EXPECT_EQ(answers, (std::vector<std::pair<uint32_t, int64_t>>{{1, 0}, {4, 40}}));
  ::close(client);
  size_t threw = 0;
  for (const auto& l : log) threw += l.find("threw") != std::string::npos;
  // Two posts and one send threw, and each must leave its own line.
  EXPECT_EQ(threw, 3u);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find("bad input 1") != std::string::npos && l.find("Thrower") != std::string::npos;
  }));
  plat::bus::SetLogSink(nullptr);
}

TEST(Loop, ASenderThatFloodsABusyWindowIsDropped) {
  testing_support::ScopedMachineRoot root;
  std::vector<std::string> log;
  plat::bus::SetLogSink([&](std::string_view line) { log.emplace_back(line); });
  Loop loop;
  Window w(loop, "Modal");
  ASSERT_TRUE(w.Create());
  // Shared between the sender thread and the loop thread, so it is atomic. The plain variables
  // sent and refused are read here only after the join.
  std::atomic<bool> senderDone{false};
  size_t handled = 0;
  // The first message opens a "modal box": a nested loop that runs while the sender floods.
  w.On(plat::kMsgUser, [&](uint64_t, int64_t) -> int64_t {
    // The five seconds bound the nested loop, so the test goes on even if the sender gets stuck.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!senderDone.load() && std::chrono::steady_clock::now() < end) loop.RunOnce(std::chrono::milliseconds(5));
    return 0;
  });
  w.On(plat::kMsgUser + 1, [&](uint64_t, int64_t) -> int64_t { return int64_t(++handled); });
  int client = RawConnect(plat::bus::EndpointPath(plat::bus::NameKind::Title, "Modal"));
  ASSERT_GE(client, 0);
  size_t sent = 0;
  bool refused = false;
  std::thread sender([&] {
    auto open = plat::bus::EncodeFrame(plat::bus::Frame{plat::bus::FrameKind::Post, 0, plat::kMsgUser, 0, 0, {}});
    auto post = plat::bus::EncodeFrame(plat::bus::Frame{plat::bus::FrameKind::Post, 0, plat::kMsgUser + 1, 0, 0, {}});
    // The opening message must go first on the connection, so that the flood behind it arrives
    // while the handler is still busy.
    refused = !SendAllRaw(client, open);
    std::vector<uint8_t> batch;
    for (int i = 0; i < 100; ++i) batch.insert(batch.end(), post.begin(), post.end());
    // Ends at the first failed batch or after 2000 batches of 100. Reaching the 200000 means that
    // the window never dropped the sender.
    while (!refused && sent < 200000) {
      refused = !SendAllRaw(client, batch);
      if (!refused) sent += 100;
    }
    // Set last, because it ends both the nested loop and the outer one.
    senderDone = true;
  });
  while (!senderDone.load()) loop.RunOnce(std::chrono::milliseconds(5));
  sender.join();
  ::close(client);
  loop.RunUntilIdle();
  EXPECT_TRUE(refused) << "sent " << sent << " messages without being dropped";
  // What was not handled went with the connection; a window that worked through the whole flood
  // would reach the full count.
  EXPECT_LT(handled, 200000u);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("connection dropped") != std::string::npos; }));
  // The window serves a new connection.
  int again = RawConnect(plat::bus::EndpointPath(plat::bus::NameKind::Title, "Modal"));
  ASSERT_GE(again, 0);
  // Counted from here, since part of the flood may already have been handled.
  size_t before = handled;
  ASSERT_TRUE(SendAllRaw(again, plat::bus::EncodeFrame(
                                    plat::bus::Frame{plat::bus::FrameKind::Post, 0, plat::kMsgUser + 1, 0, 0, {}})));
  for (int i = 0; i < 100 && handled == before; ++i) loop.RunOnce(std::chrono::milliseconds(20));
  ::close(again);
  EXPECT_EQ(handled, before + 1);
  plat::bus::SetLogSink(nullptr);
}

TEST(Loop, EndpointNamesStayInsideTheBusFolder) {
  testing_support::ScopedMachineRoot root;
  auto dir = plat::bus::BusDir();
  // Names with path parts, a non-ASCII name and one of 300 characters: whatever the window is
  // called, its socket must be a direct child of the bus folder.
  for (const std::string& name : std::vector<std::string>{"../../etc/passwd", "a/b", "Steward", "Vaultory20120201", "백업서비스", std::string(300, 'x')}) {
    auto p = plat::bus::EndpointPath(plat::bus::NameKind::Title, name);
    EXPECT_EQ(p.parent_path(), dir) << name;
    // A Unix socket address holds 108 bytes on Linux including the closing zero, so a longer path
    // could not be bound or connected.
    EXPECT_LT(p.string().size(), 108u) << name;
  }
  // A title and a class may share the same text without sharing a socket.
  EXPECT_NE(plat::bus::EndpointPath(plat::bus::NameKind::Title, "X"),
            plat::bus::EndpointPath(plat::bus::NameKind::Class, "X"));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the owner may enter the folder, which keeps other users away from the sockets in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
