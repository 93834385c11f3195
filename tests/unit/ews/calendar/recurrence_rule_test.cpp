// The GroupWise recurrence rule made from an EWS Recurrence: patterns, intervals, weekdays, the
// three ends, what is refused, and that nothing the client wrote reaches GroupWise unescaped.
// The suite runs in Europe/Berlin.
#include "fixtures/calendar_fixtures.hpp"
#include "ews/calendar/calendar_writing.hpp"
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace kw {
namespace {

// The argument is the content of the Recurrence element as XML, so a case that wants markup
// characters in a value must write them as entities. An empty optional is passed on unchanged and
// means that the recurrence was refused.
std::optional<std::string> rule(const std::string& inner) {
  auto recurrence = test::operation("<t:Recurrence>" + inner + "</t:Recurrence>");
  return CalendarWriting::groupWiseRule(*recurrence);
}

// A fixed range for the cases that are about the pattern. With a count the expected end does not
// depend on the day the suite runs, as it would with no range at all. The start day leaves no
// trace in the expected rule.
const std::string tenTimes =
    "<t:NumberedRecurrence><t:StartDate>2025-03-10</t:StartDate>"
    "<t:NumberOfOccurrences>10</t:NumberOfOccurrences></t:NumberedRecurrence>";

// Takes the whole Interval element rather than its number, so that a case can also leave the
// element out or fill it with something unreadable.
std::string daily(const std::string& interval) {
  return "<t:DailyRecurrence>" + interval + "</t:DailyRecurrence>" + tenTimes;
}

// The counterpart of daily: here the pattern is fixed and the range varies. An interval of 1 is
// not written into the rule, so the expected text consists of the frequency and the end alone.
std::string withEnd(const std::string& range) {
  return "<t:DailyRecurrence><t:Interval>1</t:Interval></t:DailyRecurrence>" + range;
}

// Takes the StartDate element complete with its tags, or an empty text for a range that names no
// start day.
std::string noEnd(const std::string& startDate) {
  return withEnd("<t:NoEndRecurrence>" + startDate + "</t:NoEndRecurrence>");
}

// Rules are compared as plain text, so the order of the elements counts: frequency, then the end,
// then the interval and the days in the rest. The end and the rest must be passed as finished
// elements, because nothing is wrapped or escaped here.
std::string expected(const std::string& frequency, const std::string& end, const std::string& rest = "") {
  return "<types:rrule><types:frequency>" + frequency + "</types:frequency>" + end + rest + "</types:rrule>";
}

// The end that every accepted rule built with tenTimes must carry.
const std::string countTen = "<types:count>10</types:count>";

// The day is inserted as it stands, so a test of escaping has to pass the text already in its
// escaped form.
std::string until(const std::string& day) { return "<types:until>" + day + "</types:until>"; }

// The expected end when the recurrence gives neither a usable end nor a readable start day. It has
// to be worked out at run time because it moves with the calendar.
std::string twoYearsFromToday() {
  // The local day is needed, not the UTC day: shortly after midnight in Berlin the UTC date is
  // still the day before.
  std::chrono::year_month_day today = localDay(std::chrono::system_clock::now());
  std::chrono::year_month_day later = today + std::chrono::years(2);
  // Adding years changes only the year and leaves month and day alone, so 29 February 2028 would
  // become 29 February 2030, which does not exist. Such a date is not ok() and is replaced by the
  // last day of its month, here 28 February.
  if (!later.ok()) later = std::chrono::year_month_day_last(later.year(), std::chrono::month_day_last(later.month()));
  // Ten characters and the terminating zero fit for any year of four digits.
  char text[16];
  // The chrono fields are class types and cannot go to a printf format as they are, hence the
  // explicit conversions. The padding with zeros matters because the text is compared literally: 5
  // March must read 03-05.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(later.year()), unsigned(later.month()), unsigned(later.day()));
  return text;
}

struct Case {
  // Printed when the comparison fails, since the loop over the table would otherwise not tell
  // which row it was.
  const char* what;
  // Only what stands inside the Recurrence element; rule() adds the element itself.
  std::string recurrence;
  std::optional<std::string> rule;  // none: refused
};

// Most unusable details fall back, but a day of the month that is present must, once trimmed, be
// one or two digits from 1 to 31, or the whole recurrence is refused: 01 gives 1, while 0, 32 and
// 015 give no rule. An interval is written only above 1. Day words that are not exact weekday
// names are dropped, and without any left byDay is missing. The end comes from the end day, else
// from the count, raised to at least 1, else it lies two years after the start day or, without a
// readable one, after today.
TEST(RecurrenceRule, EveryPatternRangeAndFallback) {
  // clang-format off
  const Case cases[] = {
      {"the example: every second week on Monday and Wednesday, ten times",
       "<t:WeeklyRecurrence><t:Interval>2</t:Interval><t:DaysOfWeek>Monday Wednesday</t:DaysOfWeek>"
       "</t:WeeklyRecurrence>" + tenTimes,
       expected("Weekly", countTen,
                "<types:interval>2</types:interval><types:byDay><types:day>Monday</types:day>"
                "<types:day>Wednesday</types:day></types:byDay>")},
      // Refused.
      {"a range alone", "<t:NoEndRecurrence><t:StartDate>2025-03-10</t:StartDate></t:NoEndRecurrence>", std::nullopt},
      {"relative monthly", "<t:RelativeMonthlyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Tuesday</t:DaysOfWeek>"
       "<t:DayOfWeekIndex>Second</t:DayOfWeekIndex></t:RelativeMonthlyRecurrence>" + tenTimes, std::nullopt},
      {"relative yearly", "<t:RelativeYearlyRecurrence><t:DaysOfWeek>Monday</t:DaysOfWeek>"
       "</t:RelativeYearlyRecurrence>" + tenTimes, std::nullopt},
      {"nothing at all", "", std::nullopt},
      // Patterns.
      {"the first of two patterns", "<t:DailyRecurrence/><t:WeeklyRecurrence/>" + tenTimes, expected("Daily", countTen)},
      {"the pattern after the range", tenTimes + "<t:DailyRecurrence/>", expected("Daily", countTen)},
      {"weekly on two days", "<t:WeeklyRecurrence><t:DaysOfWeek>Monday Friday</t:DaysOfWeek></t:WeeklyRecurrence>" + tenTimes,
       expected("Weekly", countTen, "<types:byDay><types:day>Monday</types:day><types:day>Friday</types:day></types:byDay>")},
      {"a day named again is named once", "<t:WeeklyRecurrence><t:DaysOfWeek>Monday  Friday Monday Friday</t:DaysOfWeek>"
       "</t:WeeklyRecurrence>" + tenTimes,
       expected("Weekly", countTen, "<types:byDay><types:day>Monday</types:day><types:day>Friday</types:day></types:byDay>")},
      {"weekdays as one EWS word", "<t:WeeklyRecurrence><t:DaysOfWeek>Weekday</t:DaysOfWeek></t:WeeklyRecurrence>" + tenTimes,
       expected("Weekly", countTen)},
      {"a day in lower case", "<t:WeeklyRecurrence><t:DaysOfWeek>monday</t:DaysOfWeek></t:WeeklyRecurrence>" + tenTimes,
       expected("Weekly", countTen)},
      {"no days", "<t:WeeklyRecurrence/>" + tenTimes, expected("Weekly", countTen)},
      {"monthly on the 15th", "<t:AbsoluteMonthlyRecurrence><t:DayOfMonth> 15 </t:DayOfMonth></t:AbsoluteMonthlyRecurrence>" + tenTimes,
       expected("Monthly", countTen, "<types:byMonthDay><types:day>15</types:day></types:byMonthDay>")},
      {"monthly on the 1st, written 01", "<t:AbsoluteMonthlyRecurrence><t:DayOfMonth>01</t:DayOfMonth>"
       "</t:AbsoluteMonthlyRecurrence>" + tenTimes,
       expected("Monthly", countTen, "<types:byMonthDay><types:day>1</types:day></types:byMonthDay>")},
      {"monthly without a day", "<t:AbsoluteMonthlyRecurrence/>" + tenTimes, expected("Monthly", countTen)},
      {"a day of the month 0", "<t:AbsoluteMonthlyRecurrence><t:DayOfMonth>0</t:DayOfMonth></t:AbsoluteMonthlyRecurrence>" +
       tenTimes, std::nullopt},
      {"a day of the month 32", "<t:AbsoluteMonthlyRecurrence><t:DayOfMonth>32</t:DayOfMonth></t:AbsoluteMonthlyRecurrence>" +
       tenTimes, std::nullopt},
      {"a day of the month of three digits", "<t:AbsoluteMonthlyRecurrence><t:DayOfMonth>015</t:DayOfMonth>"
       "</t:AbsoluteMonthlyRecurrence>" + tenTimes, std::nullopt},
      {"a day of the month that is no number", "<t:AbsoluteMonthlyRecurrence><t:DayOfMonth>1&lt;/types:day&gt;&amp;"
       "</t:DayOfMonth></t:AbsoluteMonthlyRecurrence>" + tenTimes, std::nullopt},
      {"an empty day of the month", "<t:AbsoluteMonthlyRecurrence><t:DayOfMonth/></t:AbsoluteMonthlyRecurrence>" +
       tenTimes, std::nullopt},
      {"yearly: day and month stay behind", "<t:AbsoluteYearlyRecurrence><t:DayOfMonth>24</t:DayOfMonth>"
       "<t:Month>December</t:Month></t:AbsoluteYearlyRecurrence>" + tenTimes, expected("Yearly", countTen)},
      // Intervals.
      {"no interval", daily(""), expected("Daily", countTen)},
      {"interval 1", daily("<t:Interval>1</t:Interval>"), expected("Daily", countTen)},
      {"interval 0", daily("<t:Interval>0</t:Interval>"), expected("Daily", countTen)},
      {"interval -3", daily("<t:Interval>-3</t:Interval>"), expected("Daily", countTen)},
      {"interval that is no number", daily("<t:Interval>zwei</t:Interval>"), expected("Daily", countTen)},
      {"interval 3 with blanks", daily("<t:Interval> 3\n</t:Interval>"),
       expected("Daily", countTen, "<types:interval>3</types:interval>")},
      // Counts.
      {"count 0", withEnd("<t:NumberedRecurrence><t:NumberOfOccurrences>0</t:NumberOfOccurrences></t:NumberedRecurrence>"),
       expected("Daily", "<types:count>1</types:count>")},
      {"count -4", withEnd("<t:NumberedRecurrence><t:NumberOfOccurrences>-4</t:NumberOfOccurrences></t:NumberedRecurrence>"),
       expected("Daily", "<types:count>1</types:count>")},
      {"count that is no number", withEnd("<t:NumberedRecurrence><t:NumberOfOccurrences>x</t:NumberOfOccurrences></t:NumberedRecurrence>"),
       expected("Daily", "<types:count>1</types:count>")},
      {"count 12", withEnd("<t:NumberedRecurrence><t:NumberOfOccurrences>12</t:NumberOfOccurrences></t:NumberedRecurrence>"),
       expected("Daily", "<types:count>12</types:count>")},
      // End days as written.
      {"an end day with Z", withEnd("<t:EndDateRecurrence><t:EndDate>2025-06-30Z</t:EndDate></t:EndDateRecurrence>"),
       expected("Daily", until("2025-06-30"))},
      {"an end day with a time and offset, not converted",
       withEnd("<t:EndDateRecurrence><t:EndDate>2025-06-30T23:30:00-05:00</t:EndDate></t:EndDateRecurrence>"),
       expected("Daily", until("2025-06-30"))},
      {"an end range without end day falls to the count",
       withEnd("<t:EndDateRecurrence/><t:NumberedRecurrence><t:NumberOfOccurrences>3</t:NumberOfOccurrences></t:NumberedRecurrence>"),
       expected("Daily", "<types:count>3</types:count>")},
      // Two years on the local calendar.
      {"no end", noEnd("<t:StartDate>2025-03-10</t:StartDate>"), expected("Daily", until("2027-03-10"))},
      {"no end from the day summer time ends", noEnd("<t:StartDate>2024-10-27</t:StartDate>"),
       expected("Daily", until("2026-10-27"))},
      {"no end from a summer day to a winter day", noEnd("<t:StartDate>2025-07-01+02:00</t:StartDate>"),
       expected("Daily", until("2027-07-01"))},
      {"no end across a 29 February", noEnd("<t:StartDate>2024-01-10</t:StartDate>"), expected("Daily", until("2026-01-10"))},
      {"no end from a 29 February", noEnd("<t:StartDate>2024-02-29</t:StartDate>"), expected("Daily", until("2026-02-28"))},
      {"no end without start day", noEnd(""), expected("Daily", until(twoYearsFromToday()))},
      {"no end from an unreadable day", noEnd("<t:StartDate>bald</t:StartDate>"), expected("Daily", until(twoYearsFromToday()))},
      {"no range at all", "<t:DailyRecurrence/>", expected("Daily", until(twoYearsFromToday()))},
      {"an end range without end day and no count", withEnd("<t:EndDateRecurrence/>"),
       expected("Daily", until(twoYearsFromToday()))},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(rule(c.recurrence), c.rule) << c.what;
}

// An end day is not checked for being a date; its first ten characters are taken and then escaped.
// The order matters: the parser turns the entities of the first value back into nine characters,
// which fit within ten and come out whole. Cutting after escaping would count the entities letter
// by letter and keep only the escaped closing tag. In UTF-8 an ä takes two bytes, so a cut at ten
// bytes would leave five of them instead of the ten expected.
TEST(RecurrenceRule, MarkupFromTheClientStaysText) {
  // The rule goes into the GroupWise request unescaped, so the client's values are escaped here
  // (a day of the month is taken only as a number).
  EXPECT_EQ(
      rule(withEnd("<t:EndDateRecurrence><t:EndDate>&lt;/a&gt;&lt;b&gt;&amp;&quot;</t:EndDate></t:EndDateRecurrence>")),
      expected("Daily", until("&lt;/a&gt;&lt;b&gt;&amp;&quot;")));
  // Ten characters, not ten bytes: an end day of umlauts is not cut inside one.
  // clang-format off
  EXPECT_EQ(rule(withEnd("<t:EndDateRecurrence><t:EndDate>ääääääääääää</t:EndDate></t:EndDateRecurrence>")),
            expected("Daily", until("ää" "ää" "ää" "ää" "ää")));
  // clang-format on
}

}  // namespace
}  // namespace kw
