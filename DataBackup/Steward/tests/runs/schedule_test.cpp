// Schedule matching and the pure pieces of the run control, on fixed time texts and time zones.
#include <gtest/gtest.h>

#include "common/RemoteControl.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "DataBackup/Steward/engine/ControlWorker.h"
#include "DataBackup/Steward/engine/RunLogSync.h"
#include "DataBackup/Steward/engine/Schedule.h"
#include "DataBackup/Steward/engine/ServerPoll.h"

namespace {

using namespace steward;

// TZ belongs to the whole process, so the zone set here holds for all code run until the object
// goes out of scope. Each test that turns time texts into time points makes one first, so its
// results do not depend on the machine's own zone.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The text is copied because the pointer getenv returns may no longer hold the old value once
    // setenv has run.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    // An unset TZ is not the same as an empty one, so the optional decides between putting the old
    // text back and removing the variable. The tzset afterwards makes the C library take up the
    // change.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// One row holds a full question and both answers expected for it, so rows can be added or
// reordered freely.
struct Case {
  const char* name;
  int32_t schType;
  const char* schTime;  // normalised
  const char* last;     // nullptr: never succeeded by a scheduled run
  const char* now;
  bool modeOn;
  const char* modeStart;
  bool due;
  bool doneToday;
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  ScheduleQuestion q;
  // Without a last success the field keeps its default, which is how the question says "never".
  if (c.last) q.lastSuccess = c.last;
  q.schType = c.schType;
  q.schTime = c.schTime;
  q.now = c.now;
  q.modeOn = c.modeOn;
  q.modeStart = c.modeStart ? c.modeStart : "";
  ScheduleAnswer a = MatchSchedule(q);
  EXPECT_EQ(a.due, c.due);
  EXPECT_EQ(a.doneToday, c.doneToday);
  // Rows run through here must use a time that a clock can reach; a text such as "1260" with type
  // 2 has its own test.
  EXPECT_FALSE(a.neverFires);
}

TEST(ScheduleMatch, CaseTable) {
  ScopedTz tz("Asia/Seoul");
  // The daily rows show that doneToday follows the current round, not the calendar date: at 02:00
  // a success from 23:00 the evening before still counts as done. In the mode rows the mode's
  // start replaces the usual rule: an interval of 60 minutes with a success at 09:30 is due at
  // 10:15, after only 45 minutes, because the mode began at 10:00.
  const Case cases[] = {
      // interval: hh hours and mm minutes after the last success
      {"interval, never succeeded", 1, "0060", nullptr, "20260105101500", false, nullptr, true, false},
      {"interval 60, 59 min", 1, "0060", "20260105100000", "20260105105900", false, nullptr, false, false},
      {"interval 60, 60 min", 1, "0060", "20260105100000", "20260105110000", false, nullptr, true, false},
      {"interval 120, 119 min", 1, "0200", "20260105100000", "20260105115900", false, nullptr, false, false},
      {"interval 120, 120 min", 1, "0200", "20260105100000", "20260105120000", false, nullptr, true, false},
      {"interval, success ahead of now", 1, "0060", "20260105130000", "20260105120000", false, nullptr, false, false},
      // daily at 18:00
      {"daily, yesterday 18:05, now 17:59", 2, "1800", "20260104180500", "20260105175900", false, nullptr, false, false},
      {"daily, yesterday 18:05, now 18:00", 2, "1800", "20260104180500", "20260105180000", false, nullptr, true, false},
      {"daily, today 18:10 done", 2, "1800", "20260105181000", "20260105200000", false, nullptr, false, true},
      {"daily, yesterday 23:00, now 02:00", 2, "1800", "20260104230000", "20260105020000", false, nullptr, false, true},
      {"daily, 32 h old, early now", 2, "1800", "20260103180000", "20260105020000", false, nullptr, true, false},
      {"daily, 20 h old, early now", 2, "1800", "20260104060000", "20260105020000", false, nullptr, false, true},
      {"daily, never, 03:00 (9 h after)", 2, "1800", nullptr, "20260105030000", false, nullptr, true, false},
      {"daily, never, 05:00 (11 h after)", 2, "1800", nullptr, "20260105050000", false, nullptr, false, false},
      {"daily, never, 17:59", 2, "1800", nullptr, "20260105175900", false, nullptr, false, false},
      {"daily, never, first of month 03:00", 2, "1800", nullptr, "20260201030000", false, nullptr, true, false},
      {"daily, never, first of month 05:00", 2, "1800", nullptr, "20260201050000", false, nullptr, false, false},
      // daily in the early window (00:00-06:59)
      {"early 03:00, missed, now 10:00", 2, "0300", nullptr, "20260105100000", false, nullptr, false, false},
      {"early 03:00, never, now 03:30", 2, "0300", nullptr, "20260105033000", false, nullptr, true, false},
      {"early 03:00, never, now 02:59", 2, "0300", nullptr, "20260105025900", false, nullptr, false, false},
      {"early 03:00, 2 days old, 03:00", 2, "0300", "20260103030000", "20260105030000", false, nullptr, true, false},
      {"hour 24 read as 00", 2, "0015", nullptr, "20260105001500", false, nullptr, true, false},
      // no schedule, no mode: never
      {"none without a mode", 0, "1800", nullptr, "20260105180000", false, nullptr, false, false},
      // a mode: every selected detail once, unless it succeeded after the mode started
      {"mode, none, never succeeded", 0, "1800", nullptr, "20260105101500", true, "20260105100000", true, false},
      {"mode, success before mode", 0, "1800", "20260105090000", "20260105101500", true, "20260105100000", true,
       false},
      {"mode, success after mode", 0, "1800", "20260105100500", "20260105101500", true, "20260105100000", false,
       true},
      {"mode, daily, success after mode", 2, "1800", "20260105100500", "20260105101500", true, "20260105100000",
       false, true},
      {"mode, interval, success before today's mode time", 1, "0060", "20260105093000", "20260105101500", true,
       "20260105100000", true, false},
      {"mode, interval, success after today's mode time", 1, "0060", "20260105100500", "20260105101500", true,
       "20260105100000", false, false},
  };
  for (const auto& c : cases) Check(c);
}

// In UTC the spring row runs from 00:30 to 01:00, and the autumn row from 16:00 to 02:30 the next
// day. Counting by wall time would make the first spring row due (90 minutes against 60) and the
// autumn row due too, since 9.5 hours is still in time for a catch-up, as the plain night shows,
// while 10.5 is not.
TEST(ScheduleMatch, DaylightSavingChangesCountRealMinutesAndHours) {
  ScopedTz tz("Europe/Berlin");
  // 2026-03-29 02:00 -> 03:00: from 01:30 to 03:00 the wall shows 90 minutes, 30 have passed.
  const Case cases[] = {
      {"interval over the spring change, 30 real min", 1, "0060", "20260329013000", "20260329030000", false, nullptr,
       false, false},
      {"interval over the spring change, 60 real min", 1, "0060", "20260329013000", "20260329033000", false, nullptr,
       true, false},
      // 2026-10-25 03:00 -> 02:00: from yesterday 18:00 to 03:30 the wall shows 9.5 h, 10.5 h have passed.
      {"catch-up over the autumn change", 2, "1800", nullptr, "20261025033000", false, nullptr, false, false},
      {"catch-up on a plain night", 2, "1800", nullptr, "20261026033000", false, nullptr, true, false},
  };
  for (const auto& c : cases) Check(c);
}

TEST(ScheduleMatch, TimesNoClockReachesAreReportedAndShortTimesFlagged) {
  ScopedTz tz("Asia/Seoul");
  ScheduleQuestion q;
  q.schType = 2;
  q.schTime = "1260";  // minute 60 survives the normalisation
  q.now = "20260105130000";
  ScheduleAnswer a = MatchSchedule(q);
  EXPECT_TRUE(a.neverFires);
  // A time that never comes is reported through neverFires and must not also start a run.
  EXPECT_FALSE(a.due);
  // The same text as an interval is 13 hours: fine.
  q.schType = 1;
  // As an interval the text means 12 hours plus 60 minutes, so a minute part of 60 is valid here
  // and only the daily reading rejects it.
  EXPECT_FALSE(MatchSchedule(q).neverFires);

  q.schType = 2;
  q.schTime = "1800";
  // Seven characters are too few even for a date, so the stamp cannot be read and the answer has
  // to say so.
  q.lastSuccess = "2026010";
  EXPECT_TRUE(MatchSchedule(q).timeError);
}

// A signed 64-bit count of nanoseconds reaches about 292 years either way. Subtracting these two
// points in that unit would overflow and could flip the sign, which would turn a long overdue
// backup into one that is not due.
TEST(ScheduleMatch, MinutesAndHoursBetweenDatesFarApartKeepTheirSign) {
  ScopedTz tz("Asia/Seoul");
  // Each date fits the time point; their difference (about 580 years) does not.
  const auto late = TimeTextToPoint("22600101000000");
  const auto early = TimeTextToPoint("16800101000000");
  // Leap days are left out of the bound, so the true number of minutes lies somewhat above it.
  EXPECT_GT(MinutesBetween(late, early), int64_t{580} * 365 * 24 * 60);
  EXPECT_LT(MinutesBetween(early, late), -int64_t{580} * 365 * 24 * 60);
  EXPECT_EQ(HoursBetween(late, early), MinutesBetween(late, early) / 60);
  // A damaged last success (year 0) lies at the clock's first edge: an interval is due.
  ScheduleQuestion q;
  q.schType = 1;
  q.schTime = "0100";
  q.now = "20260105130000";
  q.lastSuccess = "00000000000000";
  EXPECT_TRUE(MatchSchedule(q).due);
  // The opposite damage, a success far ahead of now, gives a negative elapsed time and so no run,
  // just as the table's success at 13:00 seen from 12:00 does.
  q.lastSuccess = "99991231235959";
  EXPECT_FALSE(MatchSchedule(q).due);
}

TEST(ScheduleMatch, SchTimeNormalisation) {
  struct N {
    const char* in;
    int32_t type;
    bool qor;
    const char* out;
    int32_t outType;
  };
  // A bad hour and a bad minute are mended separately: "2530" becomes 18:30 and "1075" becomes
  // 10:00. Hour 24 turns into 00, an interval below one hour is raised to 60 minutes, and a row
  // with qor set ignores its text and becomes a six-hour interval whatever its type was.
  const N cases[] = {
      {"", 2, false, "1800", 2},      {"2530", 2, false, "1830", 2}, {"1075", 2, false, "1000", 2},
      {"2415", 2, false, "0015", 2},  {"2400", 2, false, "0000", 2}, {"0030", 1, false, "0060", 1},
      {"0200", 1, false, "0200", 1},  {"1260", 2, false, "1260", 2}, {"0930", 2, true, "0600", 1},
      {"0930", 0, true, "0600", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The function rewrites the type through its argument, so each row hands it a copy and checks
    // that copy afterwards.
    int32_t type = c.type;
    EXPECT_EQ(NormaliseSchTime(c.in, type, c.qor, 6), c.out);
    EXPECT_EQ(type, c.outType);
  }
}

TEST(RunLogRows, DailyLogRowCountsSuccessAndFailureAndKeepsTheRunResultOnlyWhenSomethingFailed) {
  auto r = MakeDailyLogRow("u", 7, 3, 1, 300, "20260105101500123", 0, -1, "20260105102000000", 12);
  EXPECT_EQ(r.Succcess, 2);
  EXPECT_EQ(r.Fail, 1);
  // The run result of -1 passed in survives because one detail failed; the next row passes the
  // same -1 with no failure and gets 1.
  EXPECT_EQ(r.Result, -1);
  r = MakeDailyLogRow("u", 7, 3, 0, 300, "t", 0, -1, "l", 12);
  EXPECT_EQ(r.Result, 1);
  EXPECT_EQ(r.Succcess, 3);
  r = MakeDailyLogRow("u", 7, 1, 2, 0, "t", 0, 0, "l", 12);
  // Two failures out of one detail would give -1 successes, so the count stops at zero.
  EXPECT_EQ(r.Succcess, 0);

  std::vector<int> rows(250);
  auto chunks = Chunks(rows);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 100u);
  EXPECT_EQ(chunks[1].size(), 100u);
  EXPECT_EQ(chunks[2].size(), 50u);
  // An empty list gives no chunk at all rather than one empty chunk, so a loop over the chunks
  // makes no call.
  EXPECT_TRUE(Chunks(std::vector<int>{}).empty());
}

TEST(RemoteSupport, ProgramChoiceAndArguments) {
  struct P {
    bool is64;
    int major, minor;
    const char* program;
  };
  // 10.0 takes the newer program: versions compare as pairs, as the launcher compares them.
  for (const P& p : {P{true, 6, 2, "winvnc8_64.exe"}, P{true, 6, 1, "winvnc64.exe"}, P{true, 10, 0, "winvnc8_64.exe"},
                     P{false, 6, 3, "winvnc8.exe"}, P{false, 5, 1, "winvnc.exe"}, P{false, 6, 1, "winvnc.exe"},
                     P{false, 7, 0, "winvnc8.exe"}, P{true, 5, 2, "winvnc64.exe"}}) {
    SCOPED_TRACE(std::to_string(p.major) + "." + std::to_string(p.minor));
    // The choice is made in two places, the setting with its default and the launcher's own
    // function; both are held to the same expected name so that they cannot drift apart.
    EXPECT_EQ(RemoteControlDefault(RemoteControlServerSetting(p.is64, p.major, p.minor)), p.program);
    EXPECT_EQ(p.program, vo::VncServerProgram({p.is64, p.major, p.minor}));
  }
  EXPECT_EQ(RemoteControlServerArgs(1001, "10.0.0.5"),
            (std::vector<std::string>{"-sc_prompt", "-sc_exit", "-id:1001", "-connect", "10.0.0.5:5507", "-run"}));
  EXPECT_EQ(RemoteControlStopArgs(), (std::vector<std::string>{"-sc_prompt", "-sc_exit", "-kill", "-run"}));
}

TEST(ControlWorker, RunsRequestsInOrderAndDropsASecondQueuedTick) {
  ControlWorker w;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> ran;
  auto record = [&](const char* what) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(what);
  };
  // The first request holds the worker until released, so the rest queue up behind it.
  ASSERT_TRUE(w.Post([&] {
    // While it waits, the condition variable gives up mu, so the test thread can take the lock and
    // set release.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    ran.push_back("busy");
  }));
  EXPECT_TRUE(w.Post([&] { record("tick"); }, "tick"));
  // The first tick is still queued, so a second one under the same key is refused; the stop below
  // has no key and is accepted.
  EXPECT_FALSE(w.Post([&] { record("tick"); }, "tick"));
  EXPECT_TRUE(w.Post([&] { record("stop"); }));
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under mu so that the change cannot fall between the worker's check of the flag and its
    // going to sleep, which would lose the wake-up.
    release = true;
  }
  cv.notify_all();
  w.WaitIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"busy", "tick", "stop"}));
  EXPECT_TRUE(w.Post([&] { record("tick"); }, "tick"));  // a tick may queue again once the last has started
  w.WaitIdle();
  EXPECT_EQ(ran.size(), 4u);
}

}  // namespace
