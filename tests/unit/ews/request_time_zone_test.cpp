// The zone of a free/busy request: Windows-style yearly switches around both transitions, in
// both hemispheres, times the clocks skip or repeat, the reading of the TimeZone element, and
// the host's zone (TZ=Europe/Berlin for the unit tests).
#include "ews/request_time_zone.hpp"

#include "groupwise/models.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using namespace std::chrono;
using Switch = RequestTimeZone::Switch;

// As Outlook sends them: UTC = local time + bias.
RequestTimeZone berlin() {
  // The standard switch comes first, then the daylight one, and each bias is added to the zone's:
  // -60 + 0 is one hour ahead of UTC, -60 - 60 two hours. Week 5 means the last one, even in a
  // month with four such days: October 2025 has Sundays on 5, 12, 19 and 26. The hour is that of
  // the clock before the switch.
  return RequestTimeZone(minutes(-60), Switch{minutes(0), hours(3), 10, 5, Sunday},
                         Switch{minutes(-60), hours(2), 3, 5, Sunday});
}
RequestTimeZone newYork() {
  // West of UTC the bias is positive: 300 minutes in winter and 300 - 60 = 240 in summer. The
  // weeks are counted from the start of the month, the first in November and the second in March.
  return RequestTimeZone(minutes(300), Switch{minutes(0), hours(2), 11, 1, Sunday},
                         Switch{minutes(-60), hours(2), 3, 2, Sunday});
}
RequestTimeZone sydney() {
  // Daylight time starts in October and ends in April, so it runs across the new year. A test for
  // "between the two switches" that works for Berlin has to be turned round here.
  return RequestTimeZone(minutes(-600), Switch{minutes(0), hours(3), 4, 1, Sunday},
                         Switch{minutes(-60), hours(2), 10, 1, Sunday});
}
// India: no switch, written as two equal switches.
RequestTimeZone kolkata() {
  // Both switches fall on the same moment, so the daylight bias of -60 must not take effect:
  // midnight UTC is 05:30, not 06:30.
  return RequestTimeZone(minutes(-330), Switch{minutes(0), hours(0), 1, 1, Sunday},
                         Switch{minutes(-60), hours(0), 1, 1, Sunday});
}

// The result is dereferenced unchecked, here and in wall, so both take only texts known to be
// readable.
TimePoint utc(const char* text) { return *GWDate::parse(text); }
local_seconds wall(const char* text) { return *readWallClock(text); }

TEST(RequestTimeZone, WallClockAroundBothSwitches) {
  struct Case {
    const char* name;
    RequestTimeZone zone;
    const char* moment;
    const char* local;
  };
  // The rows one second apart pin the exact switch. In Berlin 00:59:59Z is still 02:59:59, and
  // 01:00:00Z is 02:00:00 again. The 2024 row falls on 10 March where 2025 has 9 March, so the day
  // must be worked out for each year. Sydney's switch falls on a different date in UTC than on the
  // local clock.
  const Case cases[] = {
      {"Berlin winter", berlin(), "2025-01-15T12:00:00Z", "2025-01-15T13:00:00"},
      {"Berlin summer", berlin(), "2025-07-01T12:00:00Z", "2025-07-01T14:00:00"},
      {"Berlin before spring", berlin(), "2025-03-30T00:59:59Z", "2025-03-30T01:59:59"},
      {"Berlin at spring", berlin(), "2025-03-30T01:00:00Z", "2025-03-30T03:00:00"},
      {"Berlin before autumn", berlin(), "2025-10-26T00:59:59Z", "2025-10-26T02:59:59"},
      {"Berlin at autumn", berlin(), "2025-10-26T01:00:00Z", "2025-10-26T02:00:00"},
      {"New York before spring", newYork(), "2025-03-09T06:59:59Z", "2025-03-09T01:59:59"},
      {"New York at spring", newYork(), "2025-03-09T07:00:00Z", "2025-03-09T03:00:00"},
      {"New York before autumn", newYork(), "2025-11-02T05:59:59Z", "2025-11-02T01:59:59"},
      {"New York at autumn", newYork(), "2025-11-02T06:00:00Z", "2025-11-02T01:00:00"},
      {"New York, 2024's second Sunday", newYork(), "2024-03-10T07:00:00Z", "2024-03-10T03:00:00"},
      {"Sydney summer", sydney(), "2025-01-15T00:00:00Z", "2025-01-15T11:00:00"},
      {"Sydney winter", sydney(), "2025-07-01T00:00:00Z", "2025-07-01T10:00:00"},
      {"Sydney at autumn", sydney(), "2025-04-05T16:00:00Z", "2025-04-06T02:00:00"},
      {"Kolkata", kolkata(), "2025-07-01T00:00:00Z", "2025-07-01T05:30:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(wallClockText(c.zone.toLocal(utc(c.moment))), c.local) << c.name;
}

// The way back from local time, where a time can exist twice or not at all. It must still give one
// moment and no failure.
TEST(RequestTimeZone, AWallClockTimeNamesOneMoment) {
  struct Case {
    const char* name;
    RequestTimeZone zone;
    const char* local;
    const char* moment;
  };
  // A skipped time is read with the offset from before the switch: 02:30 in Berlin less one hour
  // is 01:30Z, which the clocks there show as 03:30. A repeated time takes the earlier moment,
  // still in summer time: 02:30 less two hours is 00:30Z.
  const Case cases[] = {
      {"Berlin winter", berlin(), "2025-01-15T13:00:00", "2025-01-15T12:00:00Z"},
      {"Berlin summer", berlin(), "2025-07-01T14:00:00", "2025-07-01T12:00:00Z"},
      {"Berlin, skipped in spring", berlin(), "2025-03-30T02:30:00", "2025-03-30T01:30:00Z"},
      {"Berlin, twice in autumn: the first", berlin(), "2025-10-26T02:30:00", "2025-10-26T00:30:00Z"},
      {"Berlin, after autumn", berlin(), "2025-10-26T03:30:00", "2025-10-26T02:30:00Z"},
      {"New York, skipped in spring", newYork(), "2025-03-09T02:30:00", "2025-03-09T07:30:00Z"},
      {"New York, twice in autumn: the first", newYork(), "2025-11-02T01:30:00", "2025-11-02T05:30:00Z"},
      {"New York summer", newYork(), "2025-07-01T08:00:00", "2025-07-01T12:00:00Z"},
      {"Sydney summer", sydney(), "2025-01-15T11:00:00", "2025-01-15T00:00:00Z"},
      // The largest offset a zone may have, on the last day a wall clock is read.
      {"a day behind UTC at the end of the range", RequestTimeZone(minutes(1440), Switch{}, Switch{}),
       "2262-04-09T23:00:00", "2262-04-10T23:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(isoUTC(c.zone.fromLocal(wall(c.local))), c.moment) << c.name;
}

TEST(RequestTimeZone, ReadsTheTimeZoneElementOrNothing) {
  const std::string berlinXML =
      "<TimeZone xmlns='t'><Bias>-60</Bias>"
      "<StandardTime><Bias>0</Bias><Time>03:00:00</Time><DayOrder>5</DayOrder><Month>10</Month>"
      "<DayOfWeek>Sunday</DayOfWeek></StandardTime>"
      "<DaylightTime><Bias>-60</Bias><Time>02:00:00</Time><DayOrder>5</DayOrder><Month>3</Month>"
      "<DayOfWeek>Sunday</DayOfWeek></DaylightTime></TimeZone>";
  auto zone = RequestTimeZone::read(*XMLNode::parse(berlinXML));
  ASSERT_TRUE(zone);
  EXPECT_FALSE(zone->isHost());
  EXPECT_EQ(wallClockText(zone->toLocal(utc("2025-07-01T12:00:00Z"))), "2025-07-01T14:00:00");
  // The zone is written with its own bias of -60 and both switches, although the moment given lies
  // in summer, when the offset is two hours. The namespace of the element read is not carried
  // over.
  EXPECT_EQ(zone->xml(utc("2025-07-01T12:00:00Z")),
            "<TimeZone><Bias>-60</Bias><StandardTime><Bias>0</Bias><Time>03:00:00</Time><DayOrder>5</DayOrder>"
            "<Month>10</Month><DayOfWeek>Sunday</DayOfWeek></StandardTime><DaylightTime><Bias>-60</Bias>"
            "<Time>02:00:00</Time><DayOrder>5</DayOrder><Month>3</Month><DayOfWeek>Sunday</DayOfWeek>"
            "</DaylightTime></TimeZone>");

  struct Case {
    const char* name;
    std::string from, to;
    bool readable;
  };
  // Each row replaces the first place where its text occurs. The longer texts are needed to hit
  // the right one: the month 10 picks the standard switch, and the following "<Standard" picks the
  // zone's bias, not the equal one of daylight time. In the row with both biases, 1440 + 1 minutes
  // is just over a day.
  const Case cases[] = {
      {"-1 for the last week", "<DayOrder>5</DayOrder><Month>10</Month>", "<DayOrder>-1</DayOrder><Month>10</Month>",
       true},
      {"a time without seconds", "<Time>03:00:00</Time>", "<Time> 03:00 </Time>", true},
      {"no bias", "<Bias>-60</Bias><Standard", "<Standard", false},
      {"a bias beyond a day", "<Bias>-60</Bias><Standard", "<Bias>-99999999999</Bias><Standard", false},
      // Each within a day, together two: near the end of a TimePoint's range that would overflow.
      {"zone and switch beyond a day together", "<Bias>-60</Bias><StandardTime><Bias>0</Bias>",
       "<Bias>1440</Bias><StandardTime><Bias>1</Bias>", false},
      {"no such weekday", "<DayOfWeek>Sunday</DayOfWeek></Standard", "<DayOfWeek>Weekday</DayOfWeek></Standard", false},
      {"week 0", "<DayOrder>5</DayOrder><Month>10</Month>", "<DayOrder>0</DayOrder><Month>10</Month>", false},
      // A zone without daylight saving time, as Windows writes it: no switch, the bias all year.
      {"week 0 of month 0", "<DayOrder>5</DayOrder><Month>10</Month>", "<DayOrder>0</DayOrder><Month>0</Month>", true},
      {"month 13", "<Month>10</Month>", "<Month>13</Month>", false},
      {"hour 25", "<Time>03:00:00</Time>", "<Time>25:00:00</Time>", false},
      {"no daylight time", "<DaylightTime>", "<Other>", false},
  };
  for (const auto& c : cases) {
    std::string text = berlinXML;
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.name;
    text.replace(at, c.from.size(), c.to);
    // The end tag has to be renamed with the start tag, or the text would no longer be well-formed
    // and would not test the reading of the zone. 15 is the length of "</DaylightTime>".
    if (c.to == "<Other>") text.replace(text.find("</DaylightTime>"), 15, "</Other>");
    auto read = RequestTimeZone::read(*XMLNode::parse(text));
    EXPECT_EQ(read.has_value(), c.readable) << c.name;
    if (read) {
      // At this moment the accepted variants agree: those with switches have just gone back to one
      // hour ahead of UTC, and the one without has that offset all year.
      EXPECT_EQ(wallClockText(read->toLocal(utc("2025-10-26T01:00:00Z"))), "2025-10-26T02:00:00") << c.name;
    }
  }
}

// Needs the process to run with TZ=Europe/Berlin. The host's zone must treat skipped and repeated
// times just as the zone built from switches does, so callers need not tell them apart.
TEST(RequestTimeZone, TheHostZoneIsTheProcesses) {
  RequestTimeZone host = RequestTimeZone::host();
  EXPECT_TRUE(host.isHost());
  EXPECT_EQ(wallClockText(host.toLocal(utc("2025-07-01T12:00:00Z"))), "2025-07-01T14:00:00");
  EXPECT_EQ(wallClockText(host.toLocal(utc("2025-03-30T01:00:00Z"))), "2025-03-30T03:00:00");
  EXPECT_EQ(isoUTC(host.fromLocal(wall("2025-10-26T02:30:00"))), "2025-10-26T00:30:00Z");
  EXPECT_EQ(isoUTC(host.fromLocal(wall("2025-03-30T02:30:00"))), "2025-03-30T01:30:00Z");
  // Written as its offset at that moment, without switches.
  EXPECT_EQ(host.xml(utc("2025-07-01T12:00:00Z")),
            "<TimeZone><Bias>-120</Bias><StandardTime><Bias>0</Bias><Time>00:00:00</Time><DayOrder>1</DayOrder>"
            "<Month>0</Month><DayOfWeek>Sunday</DayOfWeek></StandardTime><DaylightTime><Bias>0</Bias>"
            "<Time>00:00:00</Time><DayOrder>1</DayOrder><Month>0</Month><DayOfWeek>Sunday</DayOfWeek>"
            "</DaylightTime></TimeZone>");
}

TEST(RequestTimeZone, WallClockTexts) {
  EXPECT_EQ(wallClockText(wall("2025-03-10T07:05:09")), "2025-03-10T07:05:09");
  // The fraction and the offset are cut off, not applied: 07:05:09+02:00 stays 07:05:09.
  EXPECT_EQ(wallClockText(wall("2025-03-10T07:05:09.1234567+02:00")), "2025-03-10T07:05:09");  // the first 19
  // In turn: a date alone, a blank in place of the T, a day that February does not have, and the
  // parts of the date in another order.
  for (const char* bad : {"2025-03-10", "2025-03-10 07:05:09", "2025-02-30T07:05:09", "10.03.2025T07:05:09"})
    EXPECT_FALSE(readWallClock(bad)) << bad;
  // The ends of what a TimePoint holds stay in range.
  EXPECT_EQ(wallClockText(berlin().toLocal(utc("2262-04-08T00:00:00Z"))), "2262-04-08T02:00:00");
}

}  // namespace
}  // namespace kw
