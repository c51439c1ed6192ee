#pragma once
// Injectable clock and sleeper. Code that reads time or waits takes a Clock& / Sleeper&
// (or uses the process defaults, which tests replace).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Broken-down local time, as SYSTEMTIME carries it.
struct LocalTime {
  int year = 0, month = 0, day = 0;        // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  int dayOfWeek = 0;                        // 0 = Sunday
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (UTC time point); local fields through the process time zone.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic milliseconds (GetTickCount).
  virtual uint64_t TickMs() const = 0;

  LocalTime Local() const;
  // "yyyyMMddHHmmssfff" and "yyyyMMddHHmmss" of the local time.
  std::string Stamp17() const;
  std::string Stamp14() const;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void SleepMs(uint64_t ms) = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  uint64_t TickMs() const override;
};

class RealSleeper final : public Sleeper {
 public:
  void SleepMs(uint64_t ms) override;
};

// Test clock: starts at a given instant, moves only when told. Thread-safe.
class FakeClock final : public Clock {
 public:
  FakeClock();  // 2026-01-05 09:00:00.000 local time
  explicit FakeClock(const LocalTime& local);
  std::chrono::system_clock::time_point Now() const override;
  uint64_t TickMs() const override;
  void SetLocal(const LocalTime& local);  // the tick count keeps running forward
  void AdvanceMs(uint64_t ms);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  uint64_t tick_ = 1000;
};

// Test sleeper: records each requested sleep and advances the fake clock (if any) instead of waiting.
class FakeSleeper final : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
  void SleepMs(uint64_t ms) override;
  std::vector<uint64_t> Sleeps() const;

 private:
  FakeClock* clock_;
  mutable std::mutex mu_;
  std::vector<uint64_t> sleeps_;
};

// Process-wide defaults (the system ones unless a test sets others; pass nullptr to restore).
Clock& DefaultClock();
Sleeper& DefaultSleeper();
void SetDefaultClock(Clock* clock);
void SetDefaultSleeper(Sleeper* sleeper);

// "yyyyMMddHHmmssfff" of a local time.
std::string Stamp17Of(const LocalTime& t);

// Local time <-> time point through the process time zone.
LocalTime ToLocal(std::chrono::system_clock::time_point tp);
std::chrono::system_clock::time_point FromLocal(const LocalTime& local);

// "yyyyMMddHHmmss" or "yyyyMMddHHmmssfff" (years 1970-9999) when it names a real date and time;
// nullopt for any other text (month 13, 30 February, hour 24, ...).
std::optional<LocalTime> ParseStamp(std::string_view text);

}  // namespace plat
