#pragma once
// Schedule matching: which job details are due at a given "now". Pure functions of the detail's
// schedule, its last successful scheduled run, the engine's mode and the time texts; the engine's
// schedule tick (Schedule.cpp) feeds them from BackupService.db3 and the server clock.
//
// Time texts are read by position (yyyy MM dd hh mm, seconds taken as 0) and become local
// calendar times, daylight saving decided by the time zone; differences are in whole minutes or
// hours, truncated toward zero.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace steward {

// The local time point of a time text; fields missing from a short text read as 0.
std::chrono::system_clock::time_point TimeTextToPoint(std::string_view text);
// Whole minutes / hours of (a - b), truncated toward zero.
int64_t MinutesBetween(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b);
int64_t HoursBetween(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b);

// The stored schedule time made usable: empty is 18:00, an hour of 25 or more becomes 18, a minute
// of 61 or more becomes 00, PRO_TYPE "QOR" turns every detail into an interval of `scheduleHour`
// hours, an interval below 60 minutes becomes 60, and hour "24" becomes "00". May change schType.
std::string NormaliseSchTime(std::string_view schTime, int32_t& schType, bool qor, int32_t scheduleHour);

// hh and mm of a schedule time: the integer values of its first two and its last two characters.
struct SchClock {
  int hh = 0, mm = 0;
};
SchClock ReadSchTime(std::string_view schTime);

struct ScheduleQuestion {
  std::optional<std::string> lastSuccess;  // Time of the newest successful scheduled run
  int32_t schType = 0;                     // 1 interval, 2 daily, 0 none
  std::string schTime;                     // normalised hhmm
  std::string now;                         // 14-digit server time stamp
  bool modeOn = false;                     // backup-then-shutdown or full backup
  std::string modeStart;                   // server time the mode was switched on
};

struct ScheduleAnswer {
  bool due = false;
  bool doneToday = false;
  bool timeError = false;   // the last success or now is shorter than 12 characters
  bool neverFires = false;  // a daily time outside 00:00-23:59: the detail can never run
};

ScheduleAnswer MatchSchedule(const ScheduleQuestion& q);

}  // namespace steward
