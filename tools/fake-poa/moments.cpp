/*
 * Converts between date texts and time points, so that the mailbox can keep one text form for
 * moments and one for days. Reading accepts several forms and reports failure as an empty
 * optional, while the functions that return plain text give "" or the unchanged input instead.
 * Writing goes through isoUTC for moments and dayText for days.
 */
#include "fake-poa/moments.hpp"

#include "platform/dates.hpp"

#include <cstdio>

namespace kw::fakepoa {

namespace {

std::optional<TimePoint> readMoment(std::string_view text) {
  if (auto t = parseISODateTime(text, false)) return t;
  if (auto t = parseISODateTime(text, true)) return t;
  return parseCompactUTC(text);
}

}  // namespace

std::optional<std::string> normalMoment(std::string_view text) {
  auto moment = readMoment(text);
  if (!moment) return std::nullopt;
  return isoUTC(*moment);
}

std::optional<Day> parseDay(std::string_view text) {
  // Cutting first lets a full moment pass as its day: "2024-03-05T10:00:00Z" reads as 2024-03-05,
  // without any change of time zone.
  text = text.substr(0, 10);
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < lengths[i]; ++k) {
      char c = text[starts[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  std::chrono::year_month_day date{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
                                   std::chrono::day(static_cast<unsigned>(parts[2]))};
  // The digits alone would let 2023-02-30 or a month 13 through; ok() checks against the calendar.
  if (!date.ok()) return std::nullopt;
  return Day(date);
}

std::string dayText(Day day) {
  std::chrono::year_month_day date(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

std::string dayOfMoment(std::string_view moment) {
  auto t = readMoment(moment);
  if (!t) return "";
  // Floor rather than truncation, so that moments before 1970 also fall on their own day.
  return dayText(std::chrono::floor<std::chrono::days>(*t));
}

std::string momentOfDay(std::string_view day) {
  auto d = parseDay(day);
  if (!d) return "";
  return isoUTC(TimePoint(*d));
}

std::string nowMoment() { return isoUTC(std::chrono::system_clock::now()); }

Day today() { return std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()); }

// Text that reads comes back in the normal form even when `by` is zero.
std::string shiftMoment(const std::string& moment, std::chrono::days by) {
  auto t = readMoment(moment);
  if (!t) return moment;
  return isoUTC(*t + by);
}

std::string shiftDay(const std::string& day, std::chrono::days by) {
  auto d = parseDay(day);
  if (!d) return day;
  return dayText(*d + by);
}

}  // namespace kw::fakepoa
