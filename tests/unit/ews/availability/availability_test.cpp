// The availability service's rules: which mailboxes and which window a request names, the busy
// types, the TimeZone echo, and how the out-of-office settings of a request change the rule.
#include "ews/availability/availability.hpp"

#include "fixtures/groupwise_poa_harness.hpp"
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using namespace std::chrono;

std::shared_ptr<const XMLNode> parse(const std::string& text) { return XMLNode::parse(text); }
// The result is dereferenced unchecked, so the text must be one GWDate::parse can read.
TimePoint utc(const char* text) { return *GWDate::parse(text); }

// The list keeps one entry per MailboxData, so a mailbox without an Address still takes its place,
// as nullopt. An Address that is there but empty gives an empty string instead. Surrounding
// whitespace goes; the case of the letters stays.
TEST(Availability, MailboxesInRequestOrderWithAHoleForOneWithoutAddress) {
  auto request = parse(
      "<GetUserAvailabilityRequest><MailboxDataArray>"
      "<MailboxData><Email><Address> Ben@Example.org\n</Address></Email></MailboxData>"
      "<MailboxData><AttendeeType>Required</AttendeeType></MailboxData>"
      "<MailboxData><Email><Name>Nur Name</Name></Email></MailboxData>"
      "<MailboxData><Email><Address></Address></Email></MailboxData>"
      "</MailboxDataArray></GetUserAvailabilityRequest>");
  std::vector<std::optional<std::string>> expected{"Ben@Example.org", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(EWSAvailability::requestedAddresses(*request), expected);
  EXPECT_TRUE(EWSAvailability::requestedAddresses(*parse("<GetUserAvailabilityRequest/>")).empty());
}

TEST(Availability, TheWindowIsReadInTheRequestersZone) {
  // A bias is what is added to local time to reach UTC. Midnight on 10 March takes -60 minutes and
  // becomes 23:00Z on the 9th; midnight on 1 July takes the daylight -60 as well and becomes
  // 22:00Z on 30 June.
  const RequestTimeZone berlin(minutes(-60), {minutes(0), hours(3), 10, 5, Sunday},
                               {minutes(-60), hours(2), 3, 5, Sunday});
  const TimePoint now = utc("2025-03-01T10:00:00Z");
  struct Case {
    const char* name;
    std::string window;
    const char* start;
    const char* end;
  };
  // A time with Z or an offset ignores the zone, so 17 March 00:00+01:00 is 23:00Z on the 16th.
  // Without a readable end the window runs seven days. Seven days after 9 April 2262 would
  // overflow a clock counting nanoseconds in 64 bits, so that end stops at the last whole second
  // it can hold, 23:47:16Z on 11 April.
  const Case cases[] = {
      {"local times", "<StartTime>2025-03-10T00:00:00</StartTime><EndTime>2025-07-01T00:00:00</EndTime>",
       "2025-03-09T23:00:00Z", "2025-06-30T22:00:00Z"},
      {"moments", "<StartTime>2025-03-10T00:00:00Z</StartTime><EndTime> 2025-03-17T00:00:00+01:00 </EndTime>",
       "2025-03-10T00:00:00Z", "2025-03-16T23:00:00Z"},
      {"fractions after the 19th character", "<StartTime>2025-03-10T08:00:00.0000000</StartTime>",
       "2025-03-10T07:00:00Z", "2025-03-17T07:00:00Z"},
      {"no end: seven days", "<StartTime>2025-03-10T00:00:00Z</StartTime>", "2025-03-10T00:00:00Z",
       "2025-03-17T00:00:00Z"},
      {"unreadable: from now", "<StartTime>morgen</StartTime><EndTime>bald</EndTime>", "2025-03-01T10:00:00Z",
       "2025-03-08T10:00:00Z"},
      {"a start at the end of time", "<StartTime>2262-04-09T00:00:00Z</StartTime>", "2262-04-09T00:00:00Z",
       "2262-04-11T23:47:16Z"},
  };
  for (const auto& c : cases) {
    auto request = parse("<GetUserAvailabilityRequest><FreeBusyViewOptions><TimeWindow>" + c.window +
                         "</TimeWindow></FreeBusyViewOptions></GetUserAvailabilityRequest>");
    auto [start, end] = EWSAvailability::window(*request, berlin, now);
    EXPECT_EQ(isoUTC(start), c.start) << c.name;
    EXPECT_EQ(isoUTC(end), c.end) << c.name;
  }
}

// Levels match without regard to case. An empty or unknown level counts as Busy, so the time shows
// as taken rather than free.
TEST(Availability, BusyTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Free", "Free"}, {"TENTATIVE", "Tentative"}, {"outOfOffice", "OOF"}, {"Busy", "Busy"},
      {"", "Busy"},     {"Beschäftigt", "Busy"},
  };
  for (const auto& [level, type] : cases) EXPECT_EQ(EWSAvailability::busyType(level), type) << level;
}

TEST(Availability, TheTimeZoneEchoKeepsOrderAndTextsButNotAttributesOrPrefixes) {
  // Odd mixes text with a child element: its own text is lost and just Inner comes out, while an
  // element without children keeps its trimmed text.
  auto zone = parse(
      "<t:TimeZone xmlns:t='urn:t' Id='x'><t:Bias> -60 </t:Bias><t:StandardTime><t:Bias>0</t:Bias>"
      "<t:Time>03:00:00</t:Time></t:StandardTime><t:Odd a='1'>A &amp; B<t:Inner>x</t:Inner></t:Odd><t:Empty/>"
      "</t:TimeZone>");
  EXPECT_EQ(EWSAvailability::serialize(*zone, 4096),
            "<TimeZone><Bias>-60</Bias><StandardTime><Bias>0</Bias><Time>03:00:00</Time></StandardTime>"
            "<Odd><Inner>x</Inner></Odd><Empty></Empty></TimeZone>");
  // Output longer than the limit gives no value at all, not a text cut off in the middle of the
  // XML.
  EXPECT_FALSE(EWSAvailability::serialize(*zone, 40));

  // Deep nesting is walked without recursion.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  // Each level writes an opening tag of 3 characters and a closing one of 4, so 100000 levels make
  // 700000, below the limit of 1048576.
  EXPECT_EQ(EWSAvailability::serialize(*parse(deep), 1 << 20)->size(), 700000u);
}

// The rule as it stands before a request: enabled, dated and with a text, so a test can tell what
// was replaced, dropped or kept. replyToExternal stays at its default.
GWVacationRule storedRule() {
  GWVacationRule rule;
  rule.id = "anna.vacation";
  rule.enabled = true;
  rule.subject = "Abwesend";
  rule.message = "Alter Text";
  rule.start = utc("2025-03-17T00:00:00Z");
  rule.end = utc("2025-03-21T00:00:00Z");
  return rule;
}

// The enabled flag is looked at first, then the start; the end has no say. A start alone is
// Scheduled, an end alone is Enabled, and a disabled rule is Disabled even with dates.
TEST(OutOfOffice, StateOfTheRule) {
  GWVacationRule rule = storedRule();
  EXPECT_EQ(EWSAvailability::oofState(rule), "Scheduled");
  rule.end.reset();
  EXPECT_EQ(EWSAvailability::oofState(rule), "Scheduled");
  rule.start.reset();
  rule.end = utc("2025-03-21T00:00:00Z");
  EXPECT_EQ(EWSAvailability::oofState(rule), "Enabled");
  rule.enabled = false;
  rule.start = utc("2025-03-17T00:00:00Z");
  EXPECT_EQ(EWSAvailability::oofState(rule), "Disabled");
}

// The settings are laid over a stored rule: the state sets enabled and decides whether a window
// stays, the audience sets replyToExternal and picks the reply, and the id and a non-empty subject
// pass through.
TEST(OutOfOffice, TheRequestChangesTheRule) {
  struct Case {
    const char* name;
    std::string settings;
    bool enabled;
    bool external;
    std::string message;
    bool dated;
  };
  const std::string window =
      "<Duration><StartTime>2025-04-01T00:00:00Z</StartTime><EndTime>2025-04-08T00:00:00Z</EndTime></Duration>";
  // With outsiders included the external reply comes first, which keeps the phone number in the
  // internal one from them; otherwise the internal reply comes first. The other steps in when the
  // first is missing, and the stored Alter Text stays when both are. A missing state switches the
  // rule off, an unknown one switches it on. The HTML arrives escaped, so the XML parser turns it
  // into tags before they are stripped to Bin weg.
  const Case cases[] = {
      {"scheduled",
       "<OofState>Scheduled</OofState><ExternalAudience>None</ExternalAudience>" + window +
           "<InternalReply><Message> Intern </Message></InternalReply>",
       true, false, "Intern", true},
      {"enabled drops the window", "<OofState>Enabled</OofState>" + window, true, false, "Alter Text", false},
      {"disabled, the text still replaced",
       "<OofState>Disabled</OofState><InternalReply><Message>Neu</Message>"
       "</InternalReply>",
       false, false, "Neu", false},
      {"no state is disabled", "", false, false, "Alter Text", false},
      {"an unknown state switches on", "<OofState>enabled</OofState>", true, false, "Alter Text", false},
      {"internal only: the external reply when there is no internal one",
       "<OofState>Enabled</OofState><ExternalReply><Message>Extern</Message></ExternalReply>", true, false, "Extern",
       false},
      {"internal only: the internal reply wins",
       "<OofState>Enabled</OofState><InternalReply><Message>Intern</Message></InternalReply>"
       "<ExternalReply><Message>Extern</Message></ExternalReply>",
       true, false, "Intern", false},
      {"outsiders get the external reply",
       "<OofState>Enabled</OofState><ExternalAudience>All</ExternalAudience><InternalReply><Message>Intern, Tel. 123"
       "</Message></InternalReply><ExternalReply><Message>Extern</Message></ExternalReply>",
       true, true, "Extern", false},
      {"outsiders, no external reply: the internal one",
       "<OofState>Enabled</OofState><ExternalAudience>Known</ExternalAudience><InternalReply><Message>Intern"
       "</Message></InternalReply>",
       true, true, "Intern", false},
      {"HTML becomes plain text",
       "<OofState>Enabled</OofState><InternalReply><Message>&lt;p&gt;Bin &lt;b&gt;weg&lt;/b&gt;&lt;/p&gt;"
       "</Message></InternalReply>",
       true, false, "Bin weg", false},
  };
  for (const auto& c : cases) {
    auto settings = parse("<UserOofSettings>" + c.settings + "</UserOofSettings>");
    GWVacationRule rule = EWSAvailability::changedRule(storedRule(), *settings);
    EXPECT_EQ(rule.id, "anna.vacation") << c.name;
    EXPECT_EQ(rule.enabled, c.enabled) << c.name;
    EXPECT_EQ(rule.replyToExternal, c.external) << c.name;
    EXPECT_EQ(rule.message, c.message) << c.name;
    EXPECT_EQ(rule.subject, "Abwesend") << c.name;
    EXPECT_EQ(rule.start.has_value(), c.dated) << c.name;
    EXPECT_EQ(rule.end.has_value(), c.dated) << c.name;
  }
  // An empty subject is filled with a default one, even when the settings are empty and leave the
  // rule disabled.
  GWVacationRule unnamed = storedRule();
  unnamed.subject.clear();
  EXPECT_EQ(EWSAvailability::changedRule(unnamed, *parse("<UserOofSettings/>")).subject, "Abwesenheitsnotiz");
}

// GroupWise keeps the last day the replies are sent on, EWS the moment they stop; a schedule
// written and read back through GroupWise keeps its end (TZ=Europe/Berlin).
TEST(OutOfOffice, TheEndIsTheLastDayInGroupWiseAndTheNextMidnightInEWS) {
  testing_poa::PoaHarness harness;
  auto session = harness.loggedIn();
  EWSAvailability availability(session);
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    const char* lastDay;  // GroupWise's endDate
    const char* readEnd;  // EndTime read back
  };
  // Midnight at the start of 6 May counts as the day before, so 5 May is stored and 22:00Z reads
  // back, the same midnight. An end at 17:00 widens to the whole day. On 26 October, adding 24
  // hours to local midnight would give 22:00Z, an hour short, so the end must be the next local
  // midnight, 23:00Z. When both times are the same midnight, stepping back a day would put the end
  // before the start, so the start's day is used.
  const Case cases[] = {
      {"at local midnight: the day before", "2025-05-01T00:00:00+02:00", "2025-05-06T00:00:00+02:00", "2025-05-05",
       "2025-05-05T22:00:00Z"},
      {"at 17:00: that day", "2025-05-01T00:00:00+02:00", "2025-05-05T17:00:00+02:00", "2025-05-05",
       "2025-05-05T22:00:00Z"},
      {"the day the clocks go back lasts 25 hours", "2025-10-20T00:00:00+02:00", "2025-10-27T00:00:00+01:00",
       "2025-10-26", "2025-10-26T23:00:00Z"},
      {"an end not after the start: its own day", "2025-05-05T00:00:00+02:00", "2025-05-05T00:00:00+02:00",
       "2025-05-05", "2025-05-05T22:00:00Z"},
  };
  for (const auto& c : cases) {
    auto request = parse(std::string("<SetUserOofSettingsRequest><Mailbox><Address>anna@example.org</Address>"
                                     "</Mailbox><UserOofSettings><OofState>Scheduled</OofState><Duration><StartTime>") +
                         c.start + "</StartTime><EndTime>" + c.end +
                         "</EndTime></Duration></UserOofSettings>"
                         "</SetUserOofSettingsRequest>");
    const std::string set = harness.run(availability.setOof(*request));
    // Stop here on a failed set, since the checks below would otherwise read the rule left by the
    // previous case.
    ASSERT_NE(set.find("NoError"), std::string::npos) << c.name << ": " << set;
    const GWVacationRule stored = harness.run(gw::vacationRule(*session));
    ASSERT_TRUE(stored.end) << c.name;
    EXPECT_EQ(localDayText(*stored.end), c.lastDay) << c.name;

    auto get = parse("<GetUserOofSettingsRequest/>");
    const std::string answer = harness.run(availability.getOof(*get));
    EXPECT_NE(answer.find(std::string("<EndTime>") + c.readEnd + "</EndTime>"), std::string::npos)
        << c.name << ": " << answer;
    EXPECT_NE(answer.find("<StartTime>" + isoUTC(*GWDate::parse(c.start)) + "</StartTime>"), std::string::npos)
        << c.name;
  }
}

// GroupWise keeps one text: the external reply when outsiders get it and it is not empty, else
// the internal one; a request without either keeps the stored text. Each case starts from a
// stored "Alt" and reads the rule back from GroupWise.
TEST(OutOfOffice, TheStoredTextOverAudienceAndReplies) {
  testing_poa::PoaHarness harness;
  auto session = harness.loggedIn();
  EWSAvailability availability(session);
  // The state is Enabled, so no Duration is needed and the stored text depends on audience and
  // replies alone.
  const auto set = [&](const std::string& audience, const std::string& replies) {
    auto request = parse(
        "<SetUserOofSettingsRequest><Mailbox><Address>anna@example.org</Address></Mailbox>"
        "<UserOofSettings><OofState>Enabled</OofState><ExternalAudience>" +
        audience + "</ExternalAudience>" + replies + "</UserOofSettings></SetUserOofSettingsRequest>");
    return harness.run(availability.setOof(*request));
  };
  const auto internal = [](const char* text) {
    return std::string("<InternalReply><Message>") + text + "</Message></InternalReply>";
  };
  const auto external = [](const char* text) {
    return std::string("<ExternalReply><Message>") + text + "</Message></ExternalReply>";
  };
  struct Case {
    std::string replies;
    const char* none;       // the text stored with ExternalAudience None
    const char* outsiders;  // ... with All and with Known
  };
  // Empty replies count differently by audience. For outsiders an empty external message falls
  // through to the internal one, and with nothing else the stored Alt stays. With None an internal
  // reply that is present wins even when empty, so the last case stores an empty text although
  // Extern was sent.
  const Case cases[] = {
      {internal("Intern") + external("Extern"), "Intern", "Extern"},
      {internal("Intern"), "Intern", "Intern"},
      {external("Extern"), "Extern", "Extern"},
      {internal("Intern") + external(""), "Intern", "Intern"},
      {internal("Intern") + "<ExternalReply/>", "Intern", "Intern"},
      {external(""), "Alt", "Alt"},
      {"", "Alt", "Alt"},
      {internal("") + external("Extern"), "", "Extern"},
  };
  for (const auto& c : cases) {
    for (const char* audience : {"None", "All", "Known"}) {
      const bool outsiders = std::string_view(audience) != "None";
      // This resets both text and audience, so finding Alt afterwards means the text was kept, and
      // replyToExternal has to be set anew by the request under test.
      ASSERT_NE(set("None", internal("Alt")).find("NoError"), std::string::npos);
      const std::string answer = set(audience, c.replies);
      EXPECT_NE(answer.find("NoError"), std::string::npos) << c.replies << " " << audience << ": " << answer;
      const GWVacationRule stored = harness.run(gw::vacationRule(*session));
      EXPECT_EQ(stored.message, outsiders ? c.outsiders : c.none) << c.replies << " " << audience;
      // The flag follows the audience alone, even in the cases that send no reply text.
      EXPECT_EQ(stored.replyToExternal, outsiders) << c.replies << " " << audience;
    }
  }
}

// A window that ends before it starts is refused before GroupWise is asked; one that ends as it
// starts is a day.
TEST(OutOfOffice, AWindowEndingBeforeItStartsIsRefused) {
  testing_poa::PoaHarness harness;
  auto session = harness.loggedIn();
  EWSAvailability availability(session);
  const auto schedule = [&](const char* start, const char* end) {
    auto request = parse(std::string("<SetUserOofSettingsRequest><UserOofSettings><OofState>Scheduled</OofState>"
                                     "<Duration><StartTime>") +
                         start + "</StartTime><EndTime>" + end +
                         "</EndTime></Duration><InternalReply><Message>Weg</Message></InternalReply>"
                         "</UserOofSettings></SetUserOofSettingsRequest>");
    return harness.run(availability.setOof(*request));
  };
  // Requests made while logging in must not count, or the check below that none were sent would
  // say nothing about the refusal.
  harness.poa().clearRequests();
  const std::string refused = schedule("2025-05-06T00:00:00Z", "2025-05-05T23:59:59Z");
  EXPECT_NE(refused.find("<ResponseCode>ErrorInvalidScheduledOofDuration</ResponseCode>"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("ResponseClass=\"Error\""), std::string::npos) << refused;
  EXPECT_TRUE(harness.poa().requests().empty());
  // This read asks the server itself, so it has to come after the check that no request was made.
  // The empty message shows that nothing was stored.
  EXPECT_EQ(harness.run(gw::vacationRule(*session)).message, "");

  // Equal times pass, so just an end strictly before the start is refused; Weg read back proves
  // the rule was stored this time.
  EXPECT_NE(schedule("2025-05-06T00:00:00Z", "2025-05-06T00:00:00Z").find("NoError"), std::string::npos);
  EXPECT_EQ(harness.run(gw::vacationRule(*session)).message, "Weg");
}

// Called without a zone, duration gives a window when both times are there and both name their own
// offset. The third case fails on its start, which has no Z.
TEST(OutOfOffice, AScheduleNeedsBothTimes) {
  struct Case {
    std::string duration;
    bool readable;
  };
  const Case cases[] = {
      {"<Duration><StartTime>2025-04-01T00:00:00Z</StartTime><EndTime>2025-04-08T00:00:00Z</EndTime></Duration>", true},
      {"<Duration><StartTime>2025-04-01T00:00:00Z</StartTime></Duration>", false},
      {"<Duration><StartTime>2025-04-01T00:00:00</StartTime><EndTime>2025-04-08T00:00:00Z</EndTime></Duration>", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EWSAvailability::duration(*parse("<UserOofSettings>" + c.duration + "</UserOofSettings>")).has_value(),
              c.readable)
        << c.duration;
}

TEST(OutOfOffice, ALocalScheduleIsReadInTheRequestsZone) {
  auto settings = parse(
      "<UserOofSettings><Duration><StartTime>2025-04-01T00:00:00</StartTime>"
      "<EndTime>2025-04-08T00:00:00</EndTime></Duration></UserOofSettings>");
  // The same local form becomes readable once a zone is given. In April Eastern time is four hours
  // behind UTC, so midnight becomes 04:00Z.
  auto window = EWSAvailability::duration(*settings, RequestTimeZone::windows("Eastern Standard Time"));
  ASSERT_TRUE(window);
  EXPECT_EQ(isoUTC(window->first), "2025-04-01T04:00:00Z");
  EXPECT_EQ(isoUTC(window->second), "2025-04-08T04:00:00Z");
}

}  // namespace
}  // namespace kw
