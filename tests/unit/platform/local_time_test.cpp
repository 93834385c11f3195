// Local days in the zone the test binary runs in. CTest runs the suites named LocalDay* once per
// zone (Europe/Berlin, America/New_York, UTC and America/Havana, whose midnight daylight saving
// skips once a year); the expectations are tables per zone.
#include "groupwise/models.hpp"
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace kw {
namespace {

using namespace std::chrono;

// Date and clock time are UTC, so a table entry states the offset by itself: utc(2025, 3, 29, 23)
// is midnight of 30 March in Berlin, one hour ahead in winter.
TimePoint utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  return TimePoint(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(mi);
}

// An unset TZ gives a name without a table, so the tests that look one up fail instead of passing
// unchecked.
std::string zone() {
  const char* tz = std::getenv("TZ");
  return tz ? tz : "";
}

struct ZoneCase {
  year_month_day day;
  TimePoint firstMoment;  // where the day begins
};

// Days around the changes of daylight saving of 2025 and one ordinary day.
const std::map<std::string, std::vector<ZoneCase>>& zoneCases() {
  // Order matters: the all-day test takes the entry after a day as that day's end, when the two
  // are calendar neighbours. Each zone therefore needs at least one such pair. UTC has one, 9 and
  // 10 March; Havana has three.
  static const std::map<std::string, std::vector<ZoneCase>> cases{
      {"UTC",
       {{2025y / 3 / 9, utc(2025, 3, 9)},
        {2025y / 3 / 10, utc(2025, 3, 10)},
        {2025y / 3 / 30, utc(2025, 3, 30)},
        {2024y / 2 / 29, utc(2024, 2, 29)}}},
      {"Europe/Berlin",
       {{2025y / 3 / 30, utc(2025, 3, 29, 23)},  // the change is at 02:00, midnight is still winter time
        {2025y / 3 / 31, utc(2025, 3, 30, 22)},
        {2025y / 10 / 26, utc(2025, 10, 25, 22)},
        {2025y / 10 / 27, utc(2025, 10, 26, 23)}}},
      {"America/New_York",
       {{2025y / 3 / 9, utc(2025, 3, 9, 5)},
        {2025y / 3 / 10, utc(2025, 3, 10, 4)},
        {2025y / 11 / 2, utc(2025, 11, 2, 4)},
        {2025y / 11 / 3, utc(2025, 11, 3, 5)}}},
      {"America/Havana",
       {{2025y / 3 / 8, utc(2025, 3, 8, 5)},
        {2025y / 3 / 9, utc(2025, 3, 9, 5)},  // 00:00 does not exist: the day begins at 01:00 CDT
        {2025y / 3 / 10, utc(2025, 3, 10, 4)},
        {2025y / 11 / 2, utc(2025, 11, 2, 4)},  // 00:00 to 01:00 comes twice: the first one counts
        {2025y / 11 / 3, utc(2025, 11, 3, 5)}}},
  };
  return cases;
}

TEST(LocalDays, FirstMomentOfADayInThisZone) {
  auto found = zoneCases().find(zone());
  ASSERT_NE(found, zoneCases().end()) << "no expectations for TZ=" << zone();
  for (const auto& c : found->second) {
    EXPECT_EQ(localMidnight(c.day), c.firstMoment) << sys_days(c.day).time_since_epoch().count();
    EXPECT_EQ(localDay(c.firstMoment), c.day);
    // Checking the second before as well pins the boundary from both sides. Havana's 9 March
    // begins at 05:00 UTC; 04:59:59 UTC is 23:59:59 on 8 March there. The step back goes through
    // sys_days because year_month_day has no arithmetic in days.
    EXPECT_EQ(localDay(c.firstMoment - seconds(1)), year_month_day(sys_days(c.day) - days(1)));
  }
}

TEST(LocalDays, AllDayItemWithoutAUsableEndEndsWhereTheNextDayBegins) {
  auto found = zoneCases().find(zone());
  ASSERT_NE(found, zoneCases().end()) << "no expectations for TZ=" << zone();
  const auto& cases = found->second;
  auto text = [](year_month_day d) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return std::string(out);
  };
  int pairs = 0;
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    // Berlin's 31 March is followed by 26 October, which says nothing about where 1 April begins,
    // so that pair is skipped.
    if (sys_days(cases[i + 1].day) != sys_days(cases[i].day) + days(1)) continue;
    ++pairs;
    const std::string start = "<startDay>" + text(cases[i].day) + "</startDay>";
    const std::string before = text(year_month_day(sys_days(cases[i].day) - days(1)));
    for (const std::string& end :
         {std::string(), "<endDay>" + before + "</endDay>", std::string("<endDay>nie</endDay>")}) {
      auto read = GWAppointmentFields::read(
          *XMLNode::parse("<item><allDayEvent>1</allDayEvent>" + start + end + "</item>"));
      ASSERT_TRUE(read) << start << end;
      EXPECT_EQ(read->start, cases[i].firstMoment) << start << end;
      // The length is not always 24 hours: Berlin's 30 March runs from 23:00 UTC to 22:00 UTC the
      // next day, 23 hours.
      EXPECT_EQ(read->end, cases[i + 1].firstMoment) << start << end;
    }
  }
  // A table without neighbouring days would skip every pair and check nothing.
  EXPECT_GT(pairs, 0);
}

TEST(LocalDays, DayTextsOfInstantsInThisZone) {
  // 04:30 UTC on 9 March 2025 is still the evening before in the Americas.
  const std::map<std::string, std::string> expected{{"UTC", "2025-03-09"},
                                                    {"Europe/Berlin", "2025-03-09"},
                                                    {"America/New_York", "2025-03-08"},
                                                    {"America/Havana", "2025-03-08"}};
  ASSERT_TRUE(expected.count(zone())) << zone();
  EXPECT_EQ(localDayText(utc(2025, 3, 9, 4, 30)), expected.at(zone()));
  // At noon UTC the four zones share the date: it is 08:00 in New York and Havana and 13:00 in
  // Berlin.
  EXPECT_EQ(localDayText(utc(2025, 3, 9, 12)), "2025-03-09");
}

TEST(LocalDays, OffsetAndWallClockInThisZone) {
  // Hours from UTC in winter and in summer.
  const std::map<std::string, std::pair<int, int>> expected{
      {"UTC", {0, 0}}, {"Europe/Berlin", {1, 2}}, {"America/New_York", {-5, -4}}, {"America/Havana", {-5, -4}}};
  ASSERT_TRUE(expected.count(zone())) << zone();
  const auto [winter, summer] = expected.at(zone());
  EXPECT_EQ(localUTCOffset(utc(2025, 1, 15, 12)), hours(winter));
  EXPECT_EQ(localUTCOffset(utc(2025, 7, 1, 12)), hours(summer));
  // The wall clock drops the 900 milliseconds. New York, four hours behind in summer, reads 08:30.
  EXPECT_EQ(localWallClock(utc(2025, 7, 1, 12, 30) + milliseconds(900)),
            local_days(2025y / 7 / 1) + hours(12 + summer) + minutes(30));
}

TEST(LocalDays, EveryDayOfThreeYearsBeginsWhereTheDayBeforeEnds) {
  // Goes beyond the tables: 1096 days, with the leap day of 2024 and the changes of each year.
  // ASSERT stops at the first bad day, so one mistake does not report hundreds.
  for (sys_days d = sys_days(2024y / 1 / 1); d < sys_days(2027y / 1 / 1); d += days(1)) {
    auto first = localMidnight(year_month_day(d));
    ASSERT_TRUE(first);
    ASSERT_EQ(sys_days(localDay(*first)), d) << d.time_since_epoch().count();
    ASSERT_EQ(sys_days(localDay(*first - seconds(1))), d - days(1)) << d.time_since_epoch().count();
  }
}

TEST(LocalDays, DayTextsReadAsTheFirstMomentOfTheDay) {
  EXPECT_EQ(parseLocalDay("2025-03-09"), localMidnight(2025y / 3 / 9));
  // Only the date part counts; the result is where the day begins, not 10:00 UTC.
  EXPECT_EQ(GWAppointmentFields::day("2025-03-09T10:00:00Z"), localMidnight(2025y / 3 / 9));
  EXPECT_EQ(parseLocalDay("2025-02-29"), std::nullopt);
  // year_month_day can hold a date that does not exist, and sys_days would turn this one into 1
  // March, so it has to be refused before the conversion.
  EXPECT_EQ(localMidnight(year_month_day(2025y / 2 / 29)), std::nullopt);
  EXPECT_EQ(localMidnight(9999y / 12 / 31), std::nullopt);  // beyond what a TimePoint holds
}

}  // namespace
}  // namespace kw
