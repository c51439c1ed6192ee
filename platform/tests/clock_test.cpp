/*
 * Checks local time handling: a fake clock moved by hand, the conversions between calendar fields
 * and time points, and the parsing of digit stamps. Every test runs on a fixture that first pins
 * the time zone to Seoul, because expected values such as the epoch seconds depend on it. The fake
 * clocks are locals of their tests. The last test also installs one, with a fake sleeper, as the
 * process-wide default and has to take both out again before they go out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/clock.h"

namespace {

class ClockTest : public ::testing::Test {
 protected:
  // The zone is set for the whole process and replaces any value already there. The C library
  // takes up the change with tzset.
  void SetUp() override {
    ::setenv("TZ", "Asia/Seoul", 1);
    ::tzset();
  }
};

TEST_F(ClockTest, FakeClockStartsAtItsLocalTimeAndMovesOnlyWhenTold) {
  plat::FakeClock clock;
  plat::LocalTime t = clock.Local();
  EXPECT_EQ(t.year, 2026);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 5);
  EXPECT_EQ(t.hour, 9);
  EXPECT_EQ(t.dayOfWeek, 1);  // a Monday
  EXPECT_EQ(clock.Stamp17(), "20260105090000000");
  uint64_t tick = clock.TickMs();
  // One day plus 1.234 seconds: the stamp moves from the 5th at 09:00:00.000 to the 6th at
  // 09:00:01.234.
  clock.AdvanceMs(86400000ull + 1234);
  EXPECT_EQ(clock.Stamp17(), "20260106090001234");
  EXPECT_EQ(clock.Stamp14(), "20260106090001");
  EXPECT_EQ(clock.TickMs(), tick + 86400000ull + 1234);
}

TEST_F(ClockTest, SetLocalKeepsTheTickMonotonic) {
  plat::FakeClock clock;
  uint64_t tick = clock.TickMs();
  // Ten seconds after the fake clock's start, so the tick must grow by 10000.
  plat::LocalTime later{2026, 1, 5, 9, 0, 10, 0};
  clock.SetLocal(later);
  EXPECT_EQ(clock.TickMs(), tick + 10000);
  plat::LocalTime earlier{2025, 12, 31, 23, 59, 59, 999};
  // Local time may jump back, but the tick stays where it was; code measuring spans with it never
  // sees a negative one.
  clock.SetLocal(earlier);
  EXPECT_EQ(clock.TickMs(), tick + 10000);
  EXPECT_EQ(clock.Stamp17(), "20251231235959999");
}

TEST_F(ClockTest, LocalConversionsRoundTrip) {
  plat::LocalTime t{2024, 2, 29, 23, 59, 58, 7};
  plat::LocalTime back = plat::ToLocal(plat::FromLocal(t));
  EXPECT_EQ(back.year, 2024);
  EXPECT_EQ(back.month, 2);
  EXPECT_EQ(back.day, 29);
  EXPECT_EQ(back.hour, 23);
  EXPECT_EQ(back.second, 58);
  EXPECT_EQ(back.millisecond, 7);
  // 2024-02-29 23:59:58 in Seoul (UTC+9) is 14:59:58 UTC.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(plat::FromLocal(t).time_since_epoch()).count();
  EXPECT_EQ(secs, 1709218798);
}

TEST_F(ClockTest, DatesOutsideTheTimePointsRangeStandAtItsEdges) {
  using std::chrono::system_clock;
  const auto edge = [](int year) { return plat::FromLocal(plat::LocalTime{year, 1, 1, 0, 0, 0, 0}); };
  // The time point holds about 1678 to 2261; years read from damaged texts lie far outside.
  EXPECT_LT(edge(0), edge(1900));
  EXPECT_LT(edge(1), edge(1900));
  // Years beyond the range all land on the same edge, so they still sort correctly against real
  // dates but not among themselves.
  EXPECT_EQ(edge(0), edge(1));
  EXPECT_GT(edge(9999), edge(2200));
  EXPECT_EQ(edge(9999), edge(3000));
  // The edges lie strictly inside the type's own limits, so a clamped date is never equal to min
  // or max.
  EXPECT_GT(edge(0), system_clock::time_point::min());
  EXPECT_LT(edge(9999), system_clock::time_point::max());
  // Inside the range nothing moves.
  EXPECT_EQ(plat::ToLocal(edge(2200)).year, 2200);
  EXPECT_EQ(plat::ToLocal(edge(1700)).year, 1700);
}

// Stamps are taken only when they name a real date and time.
TEST_F(ClockTest, ParseStampTakesOnlyRealDates) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Only 14 digits, or 17 with milliseconds, are taken; 13 and 15 are refused. 2000 is a leap year
  // and 2100 is not, and 1970 is the first year accepted.
  for (const Case& c : {Case{"20261217184433014", true}, Case{"20261217184433", true}, Case{"20240229235959999", true},
                        Case{"20000229000000", true}, Case{"19700101000000", true}, Case{"20261317184433014", false},
                        Case{"20261200184433014", false}, Case{"20260230120000", false}, Case{"21000229000000", false},
                        Case{"20261232120000", false}, Case{"20261217240000", false}, Case{"20261217186000", false},
                        Case{"20261217185960", false}, Case{"19691231235959", false}, Case{"2026121718443", false},
                        Case{"202612171844330", false}, Case{"2026121718443301a", false}, Case{"", false}}) {
    EXPECT_EQ(plat::ParseStamp(c.text).has_value(), c.ok) << c.text;
  }
  auto t = plat::ParseStamp("20261217184433014");
  ASSERT_TRUE(t);
  EXPECT_EQ((std::vector<int>{t->year, t->month, t->day, t->hour, t->minute, t->second, t->millisecond}),
            (std::vector<int>{2026, 12, 17, 18, 44, 33, 14}));
}

TEST_F(ClockTest, FakeSleeperRecordsAndAdvancesAndDefaultsAreReplaceable) {
  plat::FakeClock clock;
  plat::FakeSleeper sleeper(&clock);
  plat::SetDefaultClock(&clock);
  plat::SetDefaultSleeper(&sleeper);
  plat::DefaultSleeper().SleepMs(120000);
  plat::DefaultSleeper().SleepMs(5);
  // The sleeps return at once but move the clock by 120000 + 5 ms, hence 09:02:00.005 below.
  EXPECT_EQ(sleeper.Sleeps(), (std::vector<uint64_t>{120000, 5}));
  EXPECT_EQ(plat::DefaultClock().Stamp17(), "20260105090200005");
  // Null takes the fakes out again. Both are locals, so the defaults would otherwise point at dead
  // objects after this test.
  plat::SetDefaultClock(nullptr);
  plat::SetDefaultSleeper(nullptr);
  EXPECT_NE(&plat::DefaultClock(), static_cast<plat::Clock*>(&clock));
  EXPECT_GT(plat::DefaultClock().Local().year, 2020);
}

}  // namespace
