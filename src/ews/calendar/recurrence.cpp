// The GroupWise recurrence rule of an EWS Recurrence: daily, weekly on named weekdays, monthly
// on a day of the month, yearly; ended by a day, by a count, or two years after its start.
//
// The rule is inserted into the GroupWise request as it stands (the calendar operations do not
// escape it), so every value taken from the client is escaped here, a number, or one of a fixed
// set of words.
#include "ews/calendar/calendar_writing.hpp"

#include "platform/local_time.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <array>
#include <cstdio>
#include <utility>

namespace kw {

namespace {

constexpr std::array<std::string_view, 3> rangeNames = {"EndDateRecurrence", "NumberedRecurrence", "NoEndRecurrence"};
constexpr std::array<std::string_view, 7> weekdayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                          "Thursday", "Friday", "Saturday"};

std::string_view trimmedText(const XMLNode* node) {
  return node ? trimWhitespaceAndNewlines(node->text) : std::string_view();
}

// The first child naming a pattern: a name ending in "Recurrence" that is no range.
const XMLNode* patternOf(const XMLNode& recurrence) {
  for (const XMLNode* child : recurrence.children) {
    if (!child->name.ends_with("Recurrence")) continue;
    bool range = false;
    for (std::string_view name : rangeNames) range = range || child->name == name;
    if (!range) return child;
  }
  return nullptr;
}

// The byDay element of the weekday names among the words (exact English names only; the EWS
// words "Day", "Weekday" and "WeekendDay" name no single day); "" when there is none. Each day
// is named once, in the order of its first mention: a list repeating "Monday" millions of times
// would otherwise become a rule four times its size.
std::string byDay(std::string_view daysOfWeek) {
  std::string days;
  std::array<bool, weekdayNames.size()> named{};
  while (!daysOfWeek.empty()) {
    std::size_t blank = daysOfWeek.find(' ');
    std::string_view word = daysOfWeek.substr(0, blank);
    daysOfWeek.remove_prefix(blank == std::string_view::npos ? daysOfWeek.size() : blank + 1);
    for (std::size_t day = 0; day < weekdayNames.size(); ++day) {
      if (word != weekdayNames[day] || std::exchange(named[day], true)) continue;
      days += "<types:day>";
      days += weekdayNames[day];
      days += "</types:day>";
    }
  }
  return days.empty() ? days : "<types:byDay>" + days + "</types:byDay>";
}

// A day of the month as EWS writes it (a number from 1 to 31 of at most two digits), written as
// the plain number: "01" becomes "1".
std::optional<std::string> monthDay(std::string_view text) {
  if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::optional<std::int64_t> day = parseSignedDecimal(text);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  return std::to_string(*day);
}

std::string dayText(std::chrono::year_month_day day) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

// A series without end runs for two years: to the same day on the local calendar two years after
// its start day (29 February to 28 February), or after today when the start day does not read.
std::string twoYearsAfter(std::string_view startDay) {
  std::optional<TimePoint> midnight = parseLocalDay(firstCharacters(startDay, 10));
  std::chrono::year_month_day day = localDay(midnight ? *midnight : std::chrono::system_clock::now());
  std::chrono::year_month_day later = day + std::chrono::years(2);
  if (!later.ok()) later = std::chrono::year_month_day_last(later.year(), std::chrono::month_day_last(later.month()));
  return dayText(later);
}

// The end of the series: an end day as the client wrote it, a count, or two years.
std::string endOf(const XMLNode& recurrence) {
  const XMLNode* endDateRange = recurrence.child("EndDateRecurrence");
  if (const XMLNode* endDate = endDateRange ? endDateRange->child("EndDate") : nullptr) {
    // The day as written (a time or zone after it is cut off, not converted).
    return "<types:until>" + xmlEscape(firstCharacters(trimmedText(endDate), 10)) + "</types:until>";
  }
  const XMLNode* numbered = recurrence.child("NumberedRecurrence");
  if (const XMLNode* occurrences = numbered ? numbered->child("NumberOfOccurrences") : nullptr) {
    std::optional<std::int64_t> count = parseSignedDecimal(trimmedText(occurrences));
    return "<types:count>" + std::to_string(count && *count >= 2 ? *count : 1) + "</types:count>";
  }
  const XMLNode* noEnd = recurrence.child("NoEndRecurrence");
  return "<types:until>" + twoYearsAfter(trimmedText(noEnd ? noEnd->child("StartDate") : nullptr)) + "</types:until>";
}

}  // namespace

std::optional<std::string> CalendarWriting::groupWiseRule(const XMLNode& recurrence) {
  const XMLNode* pattern = patternOf(recurrence);
  if (!pattern) return std::nullopt;

  const XMLNode* intervalNode = pattern->child("Interval");
  std::optional<std::int64_t> interval = parseSignedDecimal(intervalNode ? trimmedText(intervalNode) : "1");

  std::string_view frequency;
  std::string days;
  if (pattern->name == "DailyRecurrence") {
    frequency = "Daily";
  } else if (pattern->name == "WeeklyRecurrence") {
    frequency = "Weekly";
    days = byDay(trimmedText(pattern->child("DaysOfWeek")));
  } else if (pattern->name == "AbsoluteMonthlyRecurrence") {
    frequency = "Monthly";
    if (const XMLNode* dayOfMonth = pattern->child("DayOfMonth")) {
      std::optional<std::string> day = monthDay(trimmedText(dayOfMonth));
      if (!day) return std::nullopt;  // no day GroupWise could take
      days = "<types:byMonthDay><types:day>";
      days += *day;
      days += "</types:day></types:byMonthDay>";
    }
  } else if (pattern->name == "AbsoluteYearlyRecurrence") {
    frequency = "Yearly";
  } else {
    return std::nullopt;  // relative patterns: GroupWise takes no such rule over SOAP
  }

  std::string rule = "<types:rrule><types:frequency>";
  rule += frequency;
  rule += "</types:frequency>";
  rule += endOf(recurrence);
  if (interval && *interval >= 2) rule += "<types:interval>" + std::to_string(*interval) + "</types:interval>";
  rule += days;
  rule += "</types:rrule>";
  return rule;
}

}  // namespace kw
