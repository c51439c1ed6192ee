/*
 * Converts between system time points, local calendar fields and digit stamps, and supplies real
 * and fake clocks and sleepers behind process-wide defaults. A clock's Now passes through ToLocal
 * to become calendar fields, which Stamp17Of prints; ParseStamp reads such digits back, and
 * FromLocal turns fields into a time point. DefaultClock and DefaultSleeper return whatever was
 * installed, or the real one when nothing is. A FakeSleeper does not wait: it records the request
 * and moves its FakeClock on, so both the wall time and the tick count advance.
 */
#include "platform/clock.h"

#include <time.h>

#include <algorithm>
#include <thread>

namespace plat {
namespace {

// Null selects the real clock. The pointer is not owned, so an installed clock must outlive its
// use or be replaced first.
std::atomic<Clock*> gClock{nullptr};
std::atomic<Sleeper*> gSleeper{nullptr};

LocalTime DefaultFakeStart() {
  LocalTime t;
  t.year = 2026; t.month = 1; t.day = 5; t.hour = 9;
  return t;
}

}  // namespace

LocalTime ToLocal(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1
  // ms, which becomes -1 s and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = static_cast<int>(frac);
  t.dayOfWeek = tm.tm_wday;
  return t;
}

std::chrono::system_clock::time_point FromLocal(const LocalTime& local) {
  struct tm tm {};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  const int64_t secs = ::mktime(&tm);
  // Dates the time point cannot hold stand at its edges.
  using namespace std::chrono;
  constexpr int64_t kMinMs = duration_cast<milliseconds>(system_clock::time_point::min().time_since_epoch()).count();
  constexpr int64_t kMaxMs = duration_cast<milliseconds>(system_clock::time_point::max().time_since_epoch()).count();
  constexpr int64_t kLimitSecs = kMaxMs / 1000 - 1;
  // Seconds are clamped before the multiplication so that it cannot overflow; the second clamp
  // covers what the milliseconds add.
  int64_t ms = std::clamp<int64_t>(secs, -kLimitSecs, kLimitSecs) * 1000 + local.millisecond;
  ms = std::clamp(ms, kMinMs, kMaxMs);
  return system_clock::time_point(duration_cast<system_clock::duration>(milliseconds(ms)));
}

// Accepts exactly 14 digits, or 17 with milliseconds, and checks the date against the calendar:
// 20240229 passes as a leap day, 20230229 does not. The day of the week is not worked out.
std::optional<LocalTime> ParseStamp(std::string_view text) {
  if (text.size() != 14 && text.size() != 17) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  LocalTime t;
  t.year = num(0, 4);
  t.month = num(4, 2);
  t.day = num(6, 2);
  t.hour = num(8, 2);
  t.minute = num(10, 2);
  t.second = num(12, 2);
  t.millisecond = text.size() == 17 ? num(14, 3) : 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1970 || t.month < 1 || t.month > 12 || t.hour > 23 || t.minute > 59 || t.second > 59)
    return std::nullopt;
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  const int days = kDays[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
  if (t.day < 1 || t.day > days) return std::nullopt;
  return t;
}

LocalTime Clock::Local() const { return ToLocal(Now()); }

std::string Clock::Stamp17() const { return Stamp17Of(Local()); }

std::string Stamp17Of(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.millisecond);
  return buf;
}

// Cuts the milliseconds off without rounding, so 59.999 seconds stays 59.
std::string Clock::Stamp14() const { return Stamp17().substr(0, 14); }

std::chrono::system_clock::time_point SystemClock::Now() const { return std::chrono::system_clock::now(); }

// Uses the steady clock, so changing the system time does not disturb measured intervals.
uint64_t SystemClock::TickMs() const {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealSleeper::SleepMs(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

FakeClock::FakeClock() : FakeClock(DefaultFakeStart()) {}

FakeClock::FakeClock(const LocalTime& local) : now_(FromLocal(local)) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

uint64_t FakeClock::TickMs() const {
  std::lock_guard<std::mutex> g(mu_);
  return tick_;
}

void FakeClock::SetLocal(const LocalTime& local) {
  auto next = FromLocal(local);
  std::lock_guard<std::mutex> g(mu_);
  // The tick count never runs backwards: it follows a forward jump and ignores a backward one.
  if (next > now_) tick_ += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now_).count());
  now_ = next;
}

void FakeClock::AdvanceMs(uint64_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  // Both values move under one lock, keeping wall time and ticks in step.
  now_ += std::chrono::milliseconds(ms);
  tick_ += ms;
}

void FakeSleeper::SleepMs(uint64_t ms) {
  {
    std::lock_guard<std::mutex> g(mu_);
    sleeps_.push_back(ms);
  }
  // Runs after the sleeper's own lock is released, so the two locks are never nested here. Without
  // a clock the sleep is only recorded.
  if (clock_ != nullptr) clock_->AdvanceMs(ms);
}

std::vector<uint64_t> FakeSleeper::Sleeps() const {
  std::lock_guard<std::mutex> g(mu_);
  return sleeps_;
}

Clock& DefaultClock() {
  static SystemClock system;
  Clock* c = gClock.load();
  return c != nullptr ? *c : system;
}

Sleeper& DefaultSleeper() {
  static RealSleeper real;
  Sleeper* s = gSleeper.load();
  return s != nullptr ? *s : real;
}

void SetDefaultClock(Clock* clock) { gClock.store(clock); }
void SetDefaultSleeper(Sleeper* sleeper) { gSleeper.store(sleeper); }

}  // namespace plat
