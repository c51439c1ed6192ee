/*
 * Works out from texts alone whether a job detail is due: MatchSchedule cuts the stamps into
 * fields by position, makes local time points of them and compares those in truncated minutes or
 * hours. Its answer takes one of three paths: interval details, details under the engine's mode,
 * or daily details, where the hours 00 to 06 are treated apart. The schedule text has to pass
 * NormaliseSchTime first, as MatchSchedule does not repair it. No state is kept between calls.
 */
#include <cstdlib>

#include "DataBackup/Steward/engine/Schedule.h"
#include "platform/clock.h"

namespace steward {
namespace {

int Field(std::string_view text, size_t pos, size_t len) {
  if (pos >= text.size()) return 0;
  // strtol reads up to the first non-digit and needs a terminator; without the copy it would run
  // on into the fields that follow.
  std::string part(text.substr(pos, len));
  return static_cast<int>(std::strtol(part.c_str(), nullptr, 10));
}

plat::LocalTime Fields(std::string_view text) {
  plat::LocalTime t;
  t.year = Field(text, 0, 4);
  t.month = Field(text, 4, 2);
  t.day = Field(text, 6, 2);
  t.hour = Field(text, 8, 2);
  t.minute = Field(text, 10, 2);
  return t;
}

// The date of `day` (a time text) at hh:mm, `dayOffset` days later.
std::chrono::system_clock::time_point DateAt(std::string_view day, int hh, int mm, int dayOffset = 0) {
  plat::LocalTime t = Fields(day);
  t.day += dayOffset;  // mktime carries a day 0 into the month before
  t.hour = hh;
  t.minute = mm;
  return plat::FromLocal(t);
}

}  // namespace

std::chrono::system_clock::time_point TimeTextToPoint(std::string_view text) { return plat::FromLocal(Fields(text)); }

namespace {

// a - b in milliseconds; the time points' own difference can overflow for dates far apart.
int64_t MsBetween(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(a.time_since_epoch()).count() -
         duration_cast<milliseconds>(b.time_since_epoch()).count();
}

}  // namespace

int64_t MinutesBetween(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  return MsBetween(a, b) / 60000;
}

int64_t HoursBetween(std::chrono::system_clock::time_point a, std::chrono::system_clock::time_point b) {
  return MsBetween(a, b) / 3600000;
}

SchClock ReadSchTime(std::string_view schTime) {
  SchClock c;
  c.hh = Field(schTime, 0, 2);
  c.mm = schTime.size() >= 2 ? Field(schTime, schTime.size() - 2, 2) : Field(schTime, 0, 2);
  return c;
}

std::string NormaliseSchTime(std::string_view schTime, int32_t& schType, bool qor, int32_t scheduleHour) {
  std::string s(schTime);
  if (s.empty()) s = "1800";
  SchClock c = ReadSchTime(s);
  std::string last2 = s.size() >= 2 ? s.substr(s.size() - 2) : s;
  // The minutes come from the end of the text, so a three-character "930" reads as hour 93 and
  // turns into "1830".
  if (c.hh < 0 || c.hh >= 25) s = "18" + last2;
  c = ReadSchTime(s);
  if (c.mm < 0 || c.mm >= 61) s = s.substr(0, 2) + "00";
  if (qor) {
    schType = 1;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d00", static_cast<int>(scheduleHour));
    s = buf;
  }
  // The test is on the hhmm number, not on minutes: "0045" is 45 and is raised, "0100" is 100 and
  // stays. "0060" reads back as 0 hours and 60 minutes.
  if (schType == 1 && std::strtol(s.c_str(), nullptr, 10) < 60) s = "0060";
  if (s.size() >= 2 && s.compare(0, 2, "24") == 0) s = "00" + s.substr(s.size() - 2);
  return s;
}

ScheduleAnswer MatchSchedule(const ScheduleQuestion& q) {
  ScheduleAnswer a;
  const bool hasL = q.lastSuccess.has_value();
  const std::string L = hasL ? *q.lastSuccess : std::string();
  const std::string& N = q.now;
  if (hasL && (L.size() < 12 || N.size() < 12)) a.timeError = true;
  const SchClock s = ReadSchTime(q.schTime);
  const auto tN = TimeTextToPoint(N);
  const auto tL = TimeTextToPoint(L);

  if (q.schType == 1) {  // interval of hh hours and mm minutes
    if (!hasL) {
      a.due = true;
    } else if (!q.modeOn) {
      int64_t m = MinutesBetween(tN, tL);
      a.due = m >= 0 && m >= int64_t{s.hh} * 60 + s.mm;
    } else {
      SchClock mc{Field(q.modeStart, 8, 2), Field(q.modeStart, 10, 2)};
      // The mode's clock time is put on today's date. With a start at 14:00, a success at 14:05
      // blocks the rest of that day; after midnight the point moves on a day and the detail is due
      // again.
      a.due = MinutesBetween(DateAt(N, mc.hh, mc.mm), tL) >= 0;
    }
    return a;
  }
  if (!(q.schType == 2 || (q.schType == 0 && q.modeOn))) return a;

  if (q.modeOn) {
    if (!hasL) {
      a.due = true;
      return a;
    }
    SchClock mc{Field(q.modeStart, 8, 2), Field(q.modeStart, 10, 2)};
    bool already = MinutesBetween(tL, DateAt(N, mc.hh, mc.mm)) >= 0;
    if (MinutesBetween(TimeTextToPoint(q.modeStart), tL) > 0) {
      a.due = true;
      return a;
    }
    int64_t h = HoursBetween(tN, tL);
    // Covers a run that crossed midnight: mode on at 23:00, success at 23:30, now 01:00 gives 1
    // hour, so it is not repeated.
    if (L.compare(0, 8, N, 0, 8) != 0 && h >= 0 && h <= 10) already = true;
    a.doneToday = true;
    a.due = !already;
    return a;
  }

  // A daily time that no clock reading can reach.
  if (s.hh < 0 || s.hh > 23 || s.mm < 0 || s.mm > 59) {
    a.neverFires = true;
    return a;
  }
  const plat::LocalTime n = Fields(N);
  const int clockN = n.hour * 60 + n.minute;
  const int clockS = s.hh * 60 + s.mm;
  const bool earlyS = s.hh >= 0 && s.hh <= 6;
  const bool earlyNow = n.hour >= 0 && n.hour <= 6;

  // Without an earlier success, "0300" is due from 03:00 to 06:59 only. "1800" is due from 18:00
  // and, after midnight, while yesterday's 18:00 is less than 10 whole hours back: 03:59 still is,
  // 04:00 is not.
  if (!hasL) {
    if (earlyS) a.due = earlyNow && clockN >= clockS;
    else if (clockN >= clockS) a.due = true;
    else if (earlyNow) a.due = HoursBetween(tN, DateAt(N, s.hh, s.mm, -1)) < 10;
    return a;
  }
  if (MinutesBetween(tL, DateAt(N, s.hh, s.mm)) >= 0) {
    a.doneToday = true;
    return a;
  }
  int64_t sinceL = HoursBetween(tN, tL);
  if (L.compare(0, 8, N, 0, 8) != 0 && sinceL >= 0 && sinceL <= 10) {
    a.doneToday = true;
    return a;
  }
  if (earlyS) {
    a.due = earlyNow && clockN >= clockS;
  } else if (clockN >= clockS) {
    a.due = true;
  } else if (earlyNow) {
    // Past midnight, before today's time: a success 24 hours old or more means last evening's run
    // was missed, so it is caught up now. A younger one counts as done.
    if (sinceL >= 24) a.due = true;
    else a.doneToday = true;
  }
  return a;
}

}  // namespace steward
