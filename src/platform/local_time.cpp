#include "platform/local_time.hpp"

#include <cstdio>
#include <ctime>

namespace kw {

namespace {

using namespace std::chrono;

// The local wall clock at an instant, as if it were a UTC time: its day and time of day.
struct WallClock {
  year_month_day day;
  sys_seconds asUTC;
};

// localtime_r reads the zone the process started with; it never fails for the years a
// TimePoint holds (their year fits an int). Should it fail, UTC stands in.
WallClock wallClock(sys_seconds instant) {
  const std::time_t t = static_cast<std::time_t>(instant.time_since_epoch().count());
  std::tm parts{};
  if (!localtime_r(&t, &parts)) return {year_month_day(floor<days>(instant)), instant};
  const year_month_day day{year(parts.tm_year + 1900), month(static_cast<unsigned>(parts.tm_mon + 1)),
                           std::chrono::day(static_cast<unsigned>(parts.tm_mday))};
  return {day, sys_days(day) + hours(parts.tm_hour) + minutes(parts.tm_min) + seconds(parts.tm_sec)};
}

// True when `instant` is the first second of `day` on the local clock.
bool beginsDay(sys_seconds instant, sys_days day) {
  return sys_days(wallClock(instant).day) == day && sys_days(wallClock(instant - seconds(1)).day) < day;
}

}  // namespace

seconds localUTCOffset(TimePoint moment) {
  const sys_seconds instant = floor<seconds>(moment);
  return wallClock(instant).asUTC - instant;
}

local_seconds localWallClock(TimePoint moment) {
  return local_seconds(wallClock(floor<seconds>(moment)).asUTC.time_since_epoch());
}

year_month_day localDay(TimePoint moment) { return wallClock(floor<seconds>(moment)).day; }

std::optional<TimePoint> localMidnight(year_month_day day) {
  if (!day.ok() || !representableDay(sys_days(day))) return std::nullopt;
  const sys_days wanted(day);
  const sys_seconds utcMidnight(wanted);

  // Usually midnight UTC less the zone's offset; the offset is taken twice, since a change of
  // daylight saving may lie between UTC midnight and the local one.
  sys_seconds guess = utcMidnight;
  for (int round = 0; round < 2; ++round) {
    guess = utcMidnight - (wallClock(guess).asUTC - guess);
    if (beginsDay(guess, wanted)) return TimePoint(guess);
  }

  // Midnight does not exist that day (daylight saving begins at 00:00): the day begins at the
  // first second whose local day is it. Zones lie within a day of UTC, so it lies within 30
  // hours of UTC midnight; local days do not go backwards there, so halving the span finds it.
  sys_seconds before = utcMidnight - hours(30);  // still an earlier local day
  sys_seconds after = utcMidnight + hours(30);   // already this day or a later one
  while (after - before > seconds(1)) {
    const sys_seconds middle = before + (after - before) / 2;
    (sys_days(wallClock(middle).day) >= wanted ? after : before) = middle;
  }
  return TimePoint(after);
}

std::optional<TimePoint> nextLocalMidnight(TimePoint moment) {
  return localMidnight(sys_days(localDay(moment)) + days(1));
}

std::string localDayText(TimePoint moment) {
  const year_month_day day = localDay(moment);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

}  // namespace kw
