/*
 * Converts between moments and date texts, with two writers for a TimePoint and three parsers that
 * return one. The parsers share small helpers that read at `pos` and move it on success, and a
 * text is accepted only when `pos` ends exactly at its end. The fields then pass through civilDay,
 * which refuses impossible or unrepresentable days before anything is converted to a TimePoint.
 * Only mailDateLocal and parseLocalDay depend on the process's time zone; the rest is calendar
 * arithmetic in UTC.
 */
#include "platform/dates.hpp"

#include "platform/local_time.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace kw {

std::string isoUTC(TimePoint moment) {
  using namespace std::chrono;
  // floor, not a cast: a moment before 1970 still lands in the second it belongs to.
  const auto second = floor<seconds>(moment);
  // Floored as well, so the time of day is never negative: second -1 gives day -1 and a remainder
  // of 86399 s, which is 1969-12-31T23:59:59Z.
  const auto day = floor<days>(second);
  const year_month_day date(day);
  const hh_mm_ss time(second - day);
  const int year = static_cast<int>(date.year());
  char text[64];
  // The fixed template below has room for exactly four year digits and no sign, so any other year
  // goes through printf, which widens the field.
  if (year < 0 || year > 9999) {
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return text;
  }
  // Every list writes several of these per item: the digits by hand, without printf's parsing.
  auto two = [](char* at, long value) {
    // Holds only for values from 0 to 99; the range check on the year keeps both of its halves
    // within that.
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
  };
  // Copies the 20 characters without the terminating null, which is why the return passes the
  // length. The writes below replace digits only and leave the punctuation in place.
  std::memcpy(text, "0000-00-00T00:00:00Z", 20);
  two(text, year / 100);
  two(text + 2, year % 100);
  two(text + 5, static_cast<unsigned>(date.month()));
  two(text + 8, static_cast<unsigned>(date.day()));
  two(text + 11, time.hours().count());
  two(text + 14, time.minutes().count());
  two(text + 17, time.seconds().count());
  return std::string(text, 20);
}

std::string mailDateLocal(TimePoint moment) {
  // Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), so the order of the entries
  // matters.
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
  std::tm parts{};
  if (!localtime_r(&seconds, &parts)) return "Thu, 01 Jan 1970 00:00:00 +0000";
  long offset = parts.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing, because / and % would both keep it: -12600 s is -210
  // minutes, printed as '-', 03 and 30.
  if (offset < 0) offset = -offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", weekdays[parts.tm_wday % 7],
                parts.tm_mday, months[parts.tm_mon % 12], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
                parts.tm_sec, sign, offset / 60, offset % 60);
  return text;
}

}  // namespace kw

// ---------------------------------------------------------------------------------------------
// Reading

namespace kw {

namespace {

// Reads exactly `count` digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // `pos` moves only after the whole run has been read, so a failed call leaves it unchanged.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// Consumes one expected character; at the end of the text or on a mismatch it returns false and
// leaves `pos` alone.
bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Fields as read, not yet checked against the calendar: 2024-02-30 gets this far and is refused by
// civilDay.
struct DayFields {
  int year, month, day;
};

// Reads "yyyy-MM-dd" at `pos`, advancing it.
std::optional<DayFields> dashedDay(std::string_view text, std::size_t& pos) {
  auto year = digits(text, pos, 4);
  if (!year || !literal(text, pos, '-')) return std::nullopt;
  auto month = digits(text, pos, 2);
  if (!month || !literal(text, pos, '-')) return std::nullopt;
  auto day = digits(text, pos, 2);
  if (!day) return std::nullopt;
  return DayFields{*year, *month, *day};
}

std::optional<std::chrono::sys_days> civilDay(int year, int month, int day) {
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // ok() must come first, since the day number of a date with an invalid month is unspecified.
  if (!date.ok() || !representableDay(std::chrono::sys_days(date))) return std::nullopt;
  return std::chrono::sys_days(date);
}

std::optional<TimePoint> utcMoment(int year, int month, int day, int hour, int minute, int second) {
  // Lower bounds need no check because digits() never yields a negative number. A leap second
  // written as 60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto date = civilDay(year, month, day);
  if (!date) return std::nullopt;
  return TimePoint(*date) + std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

}  // namespace

// A TimePoint counts nanoseconds in 64 bits, so it spans only the years 1677 to 2262. A day
// outside (such as 9999-12-31) would overflow on conversion, so it reads as no date.
// Two days of margin leave room for zone offsets and fractions of a second.
bool representableDay(std::chrono::sys_days day) {
  // Limits and `day` are compared as whole days; turning `day` into a TimePoint for the comparison
  // would cause the very overflow this guards against.
  static const std::chrono::sys_days first = std::chrono::floor<std::chrono::days>(TimePoint::min()) +
                                             std::chrono::days(2);
  static const std::chrono::sys_days last = std::chrono::floor<std::chrono::days>(TimePoint::max()) -
                                            std::chrono::days(2);
  return day >= first && day <= last;
}

std::optional<TimePoint> parseISODateTime(std::string_view text, bool fractionalSeconds) {
  std::size_t pos = 0;
  auto date = dashedDay(text, pos);
  if (!date || !literal(text, pos, 'T')) return std::nullopt;
  auto hour = digits(text, pos, 2);
  if (!hour || !literal(text, pos, ':')) return std::nullopt;
  auto minute = digits(text, pos, 2);
  if (!minute || !literal(text, pos, ':')) return std::nullopt;
  auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;

  std::chrono::nanoseconds fraction{0};
  if (fractionalSeconds) {
    if (!literal(text, pos, '.')) return std::nullopt;
    std::size_t start = pos;
    std::int64_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so a long fraction cannot overflow
      // `nanos`.
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    std::size_t count = pos - start;
    if (count == 0) return std::nullopt;
    // Scales shorter fractions up to nanoseconds: ".5" gives 5, then eight multiplications make it
    // 500000000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    fraction = std::chrono::nanoseconds(nanos);
  }

  auto moment = utcMoment(date->year, date->month, date->day, *hour, *minute, *second);
  if (!moment) return std::nullopt;

  if (pos >= text.size()) return std::nullopt;
  std::chrono::minutes offset{0};
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int sign = text[pos] == '+' ? 1 : -1;
    ++pos;
    auto offsetHours = digits(text, pos, 2);
    if (!offsetHours || !literal(text, pos, ':')) return std::nullopt;
    auto offsetMinutes = digits(text, pos, 2);
    if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    offset = std::chrono::minutes(sign * (*offsetHours * 60 + *offsetMinutes));
  } else {
    // Also reached by a "." when no fraction was asked for.
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // The offset is local time minus UTC, hence subtracted: 10:30+02:00 is 08:30 UTC.
  return *moment - offset + std::chrono::duration_cast<TimePoint::duration>(fraction);
}

std::optional<TimePoint> parseCompactUTC(std::string_view text) {
  std::size_t pos = 0;
  auto year = digits(text, pos, 4);
  // Each field is read only if the one before it succeeded, so testing the last of a chain covers
  // them all.
  auto month = year ? digits(text, pos, 2) : std::nullopt;
  auto day = month ? digits(text, pos, 2) : std::nullopt;
  if (!day || !literal(text, pos, 'T')) return std::nullopt;
  auto hour = digits(text, pos, 2);
  auto minute = hour ? digits(text, pos, 2) : std::nullopt;
  auto second = minute ? digits(text, pos, 2) : std::nullopt;
  if (!second || !literal(text, pos, 'Z') || pos != text.size()) return std::nullopt;
  return utcMoment(*year, *month, *day, *hour, *minute, *second);
}

std::optional<TimePoint> parseLocalDay(std::string_view text) {
  std::size_t pos = 0;
  auto date = dashedDay(text, pos);
  // civilDay serves only as a check here; its result is midnight in UTC, whereas in Berlin
  // 2024-05-01 begins at 22:00 UTC the day before.
  if (!date || pos != text.size() || !civilDay(date->year, date->month, date->day)) return std::nullopt;
  return localMidnight(std::chrono::year_month_day{std::chrono::year(date->year),
                                                   std::chrono::month(static_cast<unsigned>(date->month)),
                                                   std::chrono::day(static_cast<unsigned>(date->day))});
}

}  // namespace kw
