// Times of EWS requests without an offset: read in the zone the item or the request names
// (Windows ids through ICU, the older MeetingTimeZone's rules, the TimeZoneContext header), and
// no moment at all without a zone. The host runs in Europe/Berlin; no result depends on it.
#include "ews/request_times.hpp"

#include "groupwise/models.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kw {
namespace {

// The returned pointer owns the tree, so `*parse(...)` as an argument stays valid only until the
// end of that full expression. A test that uses a node in later statements has to keep the pointer
// in a variable.
std::shared_ptr<const XMLNode> parse(const std::string& text) { return XMLNode::parse(text); }

// No moment becomes the text "none", so one column of a table can state both a UTC time and a
// refusal.
std::string at(const std::optional<TimePoint>& moment) { return moment ? isoUTC(*moment) : "none"; }

// `text` with its first `from` replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // When `from` does not occur, find returns npos and replace throws std::out_of_range. A pattern
  // that no longer matches the definition therefore breaks the test instead of passing the text on
  // unchanged. `from` may occur again later: only the first place is altered, for the Occurrence
  // that of the March transition.
  return text.replace(text.find(from), from.size(), to);
}

// Berlin as the older MeetingTimeZone writes it: UTC = local time + offset.
constexpr const char* berlinMeetingZone =
    "<MeetingTimeZone TimeZoneName=\"Mitteleuropa\"><BaseOffset>-PT1H</BaseOffset>"
    "<Standard><Offset>PT0M</Offset><RelativeYearlyRecurrence><DaysOfWeek>Sunday</DaysOfWeek>"
    "<DayOfWeekIndex>Last</DayOfWeekIndex><Month>October</Month></RelativeYearlyRecurrence>"
    "<Time>03:00:00</Time></Standard>"
    "<Daylight><Offset>-PT1H</Offset><RelativeYearlyRecurrence><DaysOfWeek>Sunday</DaysOfWeek>"
    "<DayOfWeekIndex>Last</DayOfWeekIndex><Month>March</Month></RelativeYearlyRecurrence>"
    "<Time>02:00:00</Time></Daylight></MeetingTimeZone>";

// Berlin as a TimeZoneDefinition writes it out, under an Id no one knows.
const std::string berlinDefinition =
    "<StartTimeZone Id=\"Somewhere Standard Time\"><Periods>"
    "<Period Bias=\"-P0DT1H0M0.0S\" Name=\"Standard\" Id=\"std\"/>"
    "<Period Bias=\"-P0DT2H0M0.0S\" Name=\"Daylight\" Id=\"dst\"/>"
    "<Period Bias=\"-P0DT3H0M0.0S\" Name=\"Old\" Id=\"old\"/></Periods><TransitionsGroups>"
    "<TransitionsGroup Id=\"0\"><Transition><To Kind=\"Period\">old</To></Transition></TransitionsGroup>"
    "<TransitionsGroup Id=\"1\"><RecurringDayTransition><To Kind=\"Period\">dst</To>"
    "<TimeOffset>P0DT2H0M0.0S</TimeOffset><Month>3</Month><DayOfWeek>Sunday</DayOfWeek><Occurrence>-1</Occurrence>"
    "</RecurringDayTransition><RecurringDayTransition><To Kind=\"Period\">std</To>"
    "<TimeOffset>P0DT3H0M0.0S</TimeOffset><Month>10</Month><DayOfWeek>Sunday</DayOfWeek><Occurrence>-1</Occurrence>"
    "</RecurringDayTransition></TransitionsGroup><TransitionsGroup Id=\"2\"><Transition><To Kind=\"Period\">old"
    "</To></Transition></TransitionsGroup></TransitionsGroups><Transitions><Transition><To Kind=\"Group\">0</To>"
    "</Transition><AbsoluteDateTransition><To Kind=\"Group\">1</To><DateTime>2006-01-01T00:00:00</DateTime>"
    "</AbsoluteDateTransition></Transitions></StartTimeZone>";

// One wall clock is read through zones from three sources: Windows ids, the older MeetingTimeZone
// and a written out definition. The rows for Berlin must agree whichever source the rules came
// from.
TEST(RequestTimes, ReadInTheZoneNamed) {
  const RequestZone westEurope = RequestTimeZone::windows("W. Europe Standard Time");
  const RequestZone eastern = RequestTimeZone::windows("Eastern Standard Time");
  const RequestZone india = RequestTimeZone::windows("India Standard Time");
  // The offsets add up with the sign they have: in March -PT1H and PT0M turn 09:00 into 08:00Z, in
  // July -PT1H and -PT1H turn it into 07:00Z.
  const RequestZone meeting = meetingTimeZone(*parse(berlinMeetingZone));
  // A base offset alone, with neither Standard nor Daylight, is a valid zone without daylight
  // time: 09:00 plus 5:30 is 14:30Z.
  const RequestZone fixed = meetingTimeZone(
      *parse("<MeetingTimeZone><BaseOffset>PT5H30M</BaseOffset></MeetingTimeZone>"));
  // The Id is unknown, so the rules have to come from the periods and transitions. Groups 0 and 2
  // both lead to the period `old`, three hours ahead of UTC. Taking the first or the last group
  // listed would give 06:00Z for 09:00; the expected 08:00Z in March needs group 1, which the
  // transition dated 2006 selects.
  const RequestZone defined = definedTimeZone(*parse(berlinDefinition));
  // Neither an Id nor a Transitions element is present here, and the only group holds one plain
  // transition. That still reads as a fixed zone: 09:00 plus PT5H is 14:00Z, in July as well.
  const RequestZone definedFixed = definedTimeZone(*parse(
      "<TimeZoneDefinition><Periods><Period Bias=\"PT5H\" Id=\"s\"/></Periods><TransitionsGroups><TransitionsGroup>"
      "<Transition><To Kind=\"Period\">s</To></Transition></TransitionsGroup></TransitionsGroups></TimeZoneDefinition>"));
  // A zone that did not read would make its rows below answer "none". Stopping here keeps that
  // cause apart from a wrong conversion.
  ASSERT_TRUE(westEurope && eastern && india && meeting && fixed && defined && definedFixed);
  struct Case {
    const char* text;
    // Only a reference: the zones are named locals declared before the table and outlive it.
    const RequestZone& zone;
    const char* moment;
  };
  // An empty zone stands for a request that names none. A text with an offset of its own would not
  // need one.
  const RequestZone none;
  // The two clock changes, traced: on 30 March 02:30 does not exist, and the earlier offset of one
  // hour gives 01:30Z, which Berlin clocks show as 03:30. On 26 October 02:30 comes at 00:30Z and
  // again at 01:30Z, and the first is taken. The last four rows have a zone that reads, so it is
  // the text that is refused: trailing characters, a point without digits, missing seconds and a
  // day that February lacks.
  const Case cases[] = {
      {"2025-03-14T09:00:00", westEurope, "2025-03-14T08:00:00Z"},
      {"2025-07-14T09:00:00", westEurope, "2025-07-14T07:00:00Z"},
      {"2025-03-14T09:00:00", eastern, "2025-03-14T13:00:00Z"},  // daylight time since 9 March
      {"2025-03-07T09:00:00", eastern, "2025-03-07T14:00:00Z"},
      {"2025-03-14T09:00:00.000", india, "2025-03-14T03:30:00Z"},
      {"2025-03-14T09:00:00", meeting, "2025-03-14T08:00:00Z"},
      {"2025-07-14T09:00:00", meeting, "2025-07-14T07:00:00Z"},
      {"2025-03-14T09:00:00", fixed, "2025-03-14T14:30:00Z"},
      {"2025-03-14T09:00:00", defined, "2025-03-14T08:00:00Z"},
      {"2025-07-14T09:00:00", defined, "2025-07-14T07:00:00Z"},
      {"2025-10-26T02:30:00", defined, "2025-10-26T00:30:00Z"},
      {"2025-07-14T09:00:00", definedFixed, "2025-07-14T14:00:00Z"},
      {"2025-03-30T02:30:00", westEurope, "2025-03-30T01:30:00Z"},  // skipped: the offset before
      {"2025-10-26T02:30:00", westEurope, "2025-10-26T00:30:00Z"},  // twice: the first
      // An offset says it all; without a zone a wall clock is no moment.
      {"2025-03-14T09:00:00Z", eastern, "2025-03-14T09:00:00Z"},
      {"2025-03-14T09:00:00+02:00", eastern, "2025-03-14T07:00:00Z"},
      {"2025-03-14T09:00:00", none, "none"},
      {"2025-03-14T09:00:00x", westEurope, "none"},
      {"2025-03-14T09:00:00.", westEurope, "none"},
      {"2025-03-14T09:00", westEurope, "none"},
      {"2025-02-30T09:00:00", westEurope, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(at(requestTime(c.text, c.zone)), c.moment) << c.text;
}

// Each text here must yield an empty zone, not a guess such as UTC. The caller can then fall back
// to another zone, as calendarItemZone does for an unknown id.
TEST(RequestTimes, ZonesThatDoNotRead) {
  EXPECT_FALSE(RequestTimeZone::windows("Mars Standard Time"));
  EXPECT_FALSE(RequestTimeZone::windows(""));
  // A name far longer than a real id has to be refused like any unknown one.
  EXPECT_FALSE(RequestTimeZone::windows(std::string(1000, 'a')));
  // The first text has neither an Id nor periods to read. Joining groups 1 and 2 puts a plain
  // transition to `old` behind the two recurring ones. Occurrence 0 picks no Sunday of the month,
  // whereas -1 picks the last.
  for (std::string text : {
           std::string("<StartTimeZone Name=\"no id\"/>"),
           // A transition to a period that is not there, and a group of three.
           replaced(berlinDefinition, ">dst<", ">x<"),
           replaced(berlinDefinition, "</TransitionsGroup><TransitionsGroup Id=\"2\">", ""),
           replaced(berlinDefinition, "<Occurrence>-1</Occurrence>", "<Occurrence>0</Occurrence>"),
       })
    EXPECT_FALSE(definedTimeZone(*parse(text))) << text;
  // A year has no fixed length in hours, PT49H is well formed but refused for its size, hours with
  // a fraction are not accepted, and a lone P carries no amount. The last text has a Standard part
  // with a time but no rule for its day, and no Daylight beside it.
  for (const char* text : {
           "<MeetingTimeZone/>",
           "<MeetingTimeZone><BaseOffset>P1Y</BaseOffset></MeetingTimeZone>",
           "<MeetingTimeZone><BaseOffset>PT49H</BaseOffset></MeetingTimeZone>",
           "<MeetingTimeZone><BaseOffset>-PT1.5H</BaseOffset></MeetingTimeZone>",
           "<MeetingTimeZone><BaseOffset>P</BaseOffset></MeetingTimeZone>",
           "<MeetingTimeZone><BaseOffset>-PT1H</BaseOffset><Standard><Offset>PT0M</Offset>"
           "<Time>03:00:00</Time></Standard></MeetingTimeZone>",
       })
    EXPECT_FALSE(meetingTimeZone(*parse(text))) << text;
  // A name that is a Windows id wins over the rules written beside it.
  auto named = meetingTimeZone(
      *parse("<MeetingTimeZone TimeZoneName=\"Eastern Standard Time\">"
             "<BaseOffset>-PT1H</BaseOffset></MeetingTimeZone>"));
  // Eastern time in January is five hours behind UTC, hence 14:00Z. The base offset written in the
  // element would have given 08:00Z.
  EXPECT_EQ(at(requestTime("2025-01-14T09:00:00", named)), "2025-01-14T14:00:00Z");
}

TEST(RequestTimes, WhichZoneAnItemNames) {
  // Tokyo is nine hours ahead all year, so 09:00 becomes 00:00Z. An expected midnight in the table
  // thus means that the item named no usable zone and the context was taken.
  const RequestZone context = RequestTimeZone::windows("Tokyo Standard Time");
  struct Case {
    std::string xml;
    // Decides how deep the zone elements are looked for: directly under the node, as in an item,
    // or at any depth, as in an update whose fields each wrap their own CalendarItem.
    ZoneSearch search;
    const char* start;
    const char* end;
  };
  // A start zone without an end zone serves both ends. An unknown id does not lead straight to the
  // context: the MeetingTimeZone beside it is tried first and gives 08:00Z. The last two rows hold
  // the same zone below an Updates element, where a search of the children misses it and the
  // context applies.
  const Case cases[] = {
      {"<CalendarItem/>", ZoneSearch::children, "2025-01-14T00:00:00Z", "2025-01-14T00:00:00Z"},
      {"<CalendarItem><StartTimeZone Id=\"Eastern Standard Time\"/></CalendarItem>", ZoneSearch::children,
       "2025-01-14T14:00:00Z", "2025-01-14T14:00:00Z"},
      {"<CalendarItem><StartTimeZone Id=\"Eastern Standard Time\"/><EndTimeZone Id=\"UTC\"/></CalendarItem>",
       ZoneSearch::children, "2025-01-14T14:00:00Z", "2025-01-14T09:00:00Z"},
      {"<CalendarItem><StartTimeZone Id=\"unknown\"/>" + std::string(berlinMeetingZone) + "</CalendarItem>",
       ZoneSearch::children, "2025-01-14T08:00:00Z", "2025-01-14T08:00:00Z"},
      // An update names the zone in a field of its own.
      {"<ItemChange><Updates><SetItemField><CalendarItem><Start>x</Start></CalendarItem></SetItemField>"
       "<SetItemField><CalendarItem><StartTimeZone Id=\"W. Europe Standard Time\"/></CalendarItem></SetItemField>"
       "</Updates></ItemChange>",
       ZoneSearch::descendants, "2025-01-14T08:00:00Z", "2025-01-14T08:00:00Z"},
      {"<ItemChange><Updates><SetItemField><CalendarItem><StartTimeZone Id=\"W. Europe Standard Time\"/>"
       "</CalendarItem></SetItemField></Updates></ItemChange>",
       ZoneSearch::children, "2025-01-14T00:00:00Z", "2025-01-14T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto node = parse(c.xml);
    // The flag tells which end is asked for: false reads the zone of the start, true that of the
    // end. Both calls get the same wall clock, so a difference between the results comes from the
    // zone alone.
    EXPECT_EQ(at(requestTime("2025-01-14T09:00:00", calendarItemZone(*node, c.search, false, context))), c.start)
        << c.xml;
    EXPECT_EQ(at(requestTime("2025-01-14T09:00:00", calendarItemZone(*node, c.search, true, context))), c.end) << c.xml;
  }
}

TEST(RequestTimes, TheHeadersContext) {
  // The pointer is kept in a variable because contextTimeZone takes a raw pointer, which does not
  // keep the tree alive.
  auto header = parse(
      "<Header><RequestServerVersion Version=\"Exchange2013\"/><TimeZoneContext>"
      "<TimeZoneDefinition Id=\"Eastern Standard Time\"/></TimeZoneContext></Header>");
  EXPECT_EQ(at(requestTime("2025-01-14T09:00:00", contextTimeZone(header.get()))), "2025-01-14T14:00:00Z");
  // A null header is allowed and means no context, so callers need no check of their own. An empty
  // TimeZoneContext gives the same result.
  EXPECT_FALSE(contextTimeZone(nullptr));
  EXPECT_FALSE(contextTimeZone(parse("<Header><TimeZoneContext/></Header>").get()));
}

}  // namespace
}  // namespace kw
