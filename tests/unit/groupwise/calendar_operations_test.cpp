// The GroupWise calendar operations against the fake POA: the exact requests they send (from the
// fake's request log) and what the mailbox holds afterwards. TZ is Europe/Berlin.
#include "groupwise/calendar_operations.hpp"
#include "groupwise/task_operations.hpp"
#include "fixtures/groupwise_poa_harness.hpp"
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kw {
namespace {

using namespace std::chrono;
using testing_poa::PoaHarness;

// The times are set around the window 08:00 to 10:00 UTC on 2 May: one appointment ends exactly at
// its start, one begins exactly at its end, and one reaches into it. The mail lies in the calendar
// folder without being an appointment. The invitation is in two folders at once. Bert has an empty
// address, for the case where no organiser can be named.
const char* const fixture = R"({
  "users": [
    {"name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org",
     "items": [
       {"key": "mail", "folder": "Calendar", "subject": "Mail im Kalender", "delivered": "2024-05-01T08:00:00Z"},
       {"key": "before", "type": "Appointment", "subject": "Endet am Anfang",
        "startDate": "2024-05-02T07:00:00Z", "endDate": "2024-05-02T08:00:00Z"},
       {"key": "inside", "type": "Appointment", "subject": "Mittendrin",
        "startDate": "2024-05-02T07:30:00Z", "endDate": "2024-05-02T08:30:00Z"},
       {"key": "after", "type": "Appointment", "subject": "Beginnt am Ende",
        "startDate": "2024-05-02T10:00:00Z", "endDate": "2024-05-02T11:00:00Z"},
       {"key": "invite", "type": "Appointment", "folders": ["Mailbox", "Calendar"], "source": "received",
        "from": "Bob <bob@example.org>", "subject": "Einladung",
        "startDate": "2024-05-03T07:00:00Z", "endDate": "2024-05-03T08:00:00Z"}
     ]},
    {"name": "bert", "password": "geheim", "displayName": "Bert ohne Adresse", "email": ""}
  ]
})";

// Built from sys_days, so the result is UTC whatever TZ says: utc(2024, 5, 2, 8, 30) is 08:30Z,
// which is 10:30 in Berlin.
TimePoint utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  return TimePoint(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(mi);
}

// The common starting point, which tests change field by field. Notes, place and attendees stay
// empty. The ampersand in the subject makes each request show whether text is escaped.
gw::NewAppointment meeting() {
  gw::NewAppointment a;
  a.calendarID = "anna.calendar";
  a.subject = "Zahnarzt & Co";
  a.start = utc(2024, 5, 2, 8, 30);
  a.end = utc(2024, 5, 2, 9);
  return a;
}

TEST(GroupWiseCalendar, CreatesAPersonalAppointmentWithoutDistributionOrBlankNotes) {
  PoaHarness harness(fixture);
  auto session = harness.loggedIn();
  gw::NewAppointment a = meeting();
  // Notes of nothing but white space count as none on creation, so the expected body has no
  // message element. A change treats them differently, see the cases further down.
  a.notes = " \n\t ";
  auto id = harness.run(gw::createAppointment(*session, a));

  // The whole body is compared, which pins the order of the elements as well as their values. Busy
  // and 0 come from the defaults of NewAppointment, as meeting() sets neither.
  EXPECT_EQ(harness.lastBody("sendItemRequest"),
            "<item xsi:type=\"types:Appointment\"><types:container>anna.calendar</types:container>"
            "<types:source>personal</types:source><types:subject>Zahnarzt &amp; Co</types:subject>"
            "<types:startDate>2024-05-02T08:30:00Z</types:startDate><types:endDate>2024-05-02T09:00:00Z</types:endDate>"
            "<types:acceptLevel>Busy</types:acceptLevel><types:allDayEvent>0</types:allDayEvent></item>");
  ASSERT_TRUE(id);
  // The window is the appointment's own time, 08:30 to 09:00. The fixture's "inside" ends exactly
  // at 08:30 and so does not count as overlapping, which leaves one result.
  auto listed = harness.run(gw::appointments(*session, "anna.calendar", a.start, a.end));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, *id);
  EXPECT_EQ(listed[0].appointment->source, "personal");
}

// Required attendees are sent as TO, then optional ones as CC, then the user as a further TO. The
// user is left out when already among the attendees, compared without regard to case, or when
// there is no address to send.
TEST(GroupWiseCalendar, AttendeesAreFollowedByTheOrganiserUnlessInvited) {
  struct Case {
    const char* name;
    const char* user;
    std::vector<MIMEMessage::Address> required, optional;
    std::string recipients;  // the distribution's recipients
  };
  auto r = [](const char* name, const char* email, const char* kind) {
    return std::string("<types:recipient><types:displayName>") + name + "</types:displayName><types:email>" + email +
           "</types:email><types:distType>" + kind + "</types:distType></types:recipient>";
  };
  // The third case also shows that an attendee without a name is given the address as display
  // name.
  const Case cases[] = {
      {"organiser last",
       "anna",
       {{"A", "a@x.org"}, {"B", "b@x.org"}},
       {{"C", "c@x.org"}},
       r("A", "a@x.org", "TO") + r("B", "b@x.org", "TO") + r("C", "c@x.org", "CC") +
           r("Anna Berg", "anna@example.org", "TO")},
      {"organiser invited in other case",
       "anna",
       {{"A", "a@x.org"}, {"Anna", "ANNA@Example.org"}},
       {},
       r("A", "a@x.org", "TO") + r("Anna", "ANNA@Example.org", "TO")},
      {"name missing",
       "anna",
       {},
       {{"", "c@x.org"}},
       r("c@x.org", "c@x.org", "CC") + r("Anna Berg", "anna@example.org", "TO")},
      {"user without address", "bert", {{"A", "a@x.org"}}, {}, r("A", "a@x.org", "TO")},
  };
  PoaHarness harness(fixture);
  for (const auto& c : cases) {
    // Each case logs in anew, because the organiser is taken from the session's user. The harness
    // and its log are shared, which works since lastBody is read right after each request.
    auto session = harness.loggedIn(c.user, "geheim");
    gw::NewAppointment a = meeting();
    a.calendarID = std::string(c.user) + ".calendar";
    a.attendees = c.required;
    a.optional = c.optional;
    harness.run(gw::createAppointment(*session, a));
    const std::string body = harness.lastBody("sendItemRequest");
    // The piece searched for runs from source to startDate, so it fixes the place of the
    // distribution and proves that no recipient follows the expected ones. With attendees the
    // source is "sent"; without them it was "personal".
    EXPECT_NE(body.find("<types:source>sent</types:source><types:subject>Zahnarzt &amp; Co</types:subject>"
                        "<types:distribution><types:recipients>" +
                        c.recipients + "</types:recipients></types:distribution><types:startDate>"),
              std::string::npos)
        << c.name << ": " << body;
  }
}

TEST(GroupWiseCalendar, AllDayNotesPlaceAndRecurrenceTakeTheirPlaces) {
  PoaHarness harness(fixture);
  auto session = harness.loggedIn();
  gw::NewAppointment a = meeting();
  a.allDay = true;
  a.start = *localMidnight(2024y / 5 / 2);  // 2024-05-01T22:00:00Z in Berlin
  // The end is the midnight after the last day, so a single day on 2 May is sent with endDay
  // 2024-05-03. Adding 24 hours is enough here, as the clocks do not change on that day.
  a.end = a.start + days(1);
  // The notes are trimmed to "abc" before encoding. The length sent is that of the base64 text
  // YWJj, 4, not of the three characters.
  a.notes = " abc\n";
  a.place = "Raum <Elbe>";
  a.acceptLevel = "OutOfOffice";
  // This goes into the request as it is, so it must already be well-formed XML with the types
  // prefix.
  a.recurrenceXML = "<types:rrule><types:frequency>Daily</types:frequency><types:count>2</types:count></types:rrule>";
  harness.run(gw::createAppointment(*session, a));

  EXPECT_EQ(harness.lastBody("sendItemRequest"),
            "<item xsi:type=\"types:Appointment\"><types:container>anna.calendar</types:container>"
            "<types:source>personal</types:source><types:subject>Zahnarzt &amp; Co</types:subject>"
            "<types:message><types:part contentType=\"text/plain\" length=\"4\">YWJj</types:part></types:message>"
            "<types:rrule><types:frequency>Daily</types:frequency><types:count>2</types:count></types:rrule>"
            "<types:startDate>2024-05-01T22:00:00Z</types:startDate><types:endDate>2024-05-02T22:00:00Z</types:endDate>"
            "<types:startDay>2024-05-02</types:startDay><types:endDay>2024-05-03</types:endDay>"
            "<types:acceptLevel>OutOfOffice</types:acceptLevel><types:allDayEvent>1</types:allDayEvent>"
            "<types:place>Raum &lt;Elbe&gt;</types:place></item>");
  // The series became two all-day instances on the local days.
  auto listed = harness.run(gw::appointments(*session, "anna.calendar", a.start, a.start + days(3)));
  std::vector<TimePoint> starts;
  // The three days also contain the fixture's own appointments, so the series is picked out by its
  // subject.
  for (const auto& item : listed)
    if (item.subject == a.subject) starts.push_back(item.appointment->start);
  EXPECT_EQ(starts, (std::vector<TimePoint>{a.start, a.start + days(1)}));
}

// On a change an empty place has to be sent, or an earlier place could not be removed. The notes
// have a switch of their own, withNotes, so that a caller can leave them alone.
TEST(GroupWiseCalendar, ChangingSendsThePlaceEvenWhenEmptyAndTheNotesOnlyWhenAsked) {
  struct Case {
    std::string notes, place;
    bool withNotes;
    std::string message, placeElement;
  };
  // With the switch on, notes are sent untrimmed: an empty text gives a part of length 0, and two
  // blanks give ICA=. With it off, "Agenda" does not appear in the request at all.
  const Case cases[] = {
      {"", "", true, "<types:message><types:part contentType=\"text/plain\" length=\"0\"></types:part></types:message>",
       "<types:place></types:place>"},
      {"  ", "Elbe", true,
       "<types:message><types:part contentType=\"text/plain\" length=\"4\">ICA=</types:part></types:message>",
       "<types:place>Elbe</types:place>"},
      {"Agenda", "Elbe", false, "", "<types:place>Elbe</types:place>"},
  };
  PoaHarness harness(fixture);
  auto session = harness.loggedIn();
  for (const auto& c : cases) {
    gw::NewAppointment a = meeting();
    a.notes = c.notes;
    a.place = c.place;
    a.attendees = {{"A", "a@x.org"}};  // never sent on a change
    // All three cases change the same appointment, so the mailbox ends up as the last one left it.
    harness.run(gw::modifyAppointment(*session, "inside:anna.calendar", a, c.withNotes));
    // Unlike on creation there is no container, source or distribution, which the comparison of
    // the whole body proves.
    EXPECT_EQ(
        harness.lastBody("modifyItemRequest"),
        "<id>inside:anna.calendar</id><updates><types:update xsi:type=\"types:Appointment\">"
        "<types:subject>Zahnarzt &amp; Co</types:subject>" +
            c.message +
            "<types:startDate>2024-05-02T08:30:00Z</types:startDate><types:endDate>2024-05-02T09:00:00Z</types:endDate>"
            "<types:acceptLevel>Busy</types:acceptLevel><types:allDayEvent>0</types:allDayEvent>" +
            c.placeElement + "</types:update></updates>");
  }
  // The appointment now runs from 08:30 to 09:00. Its neighbours only touch the window's edges, so
  // it is the only one found, with the new subject in place of "Mittendrin".
  auto listed = harness.run(gw::appointments(*session, "anna.calendar", utc(2024, 5, 2, 8), utc(2024, 5, 2, 10)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].subject, "Zahnarzt & Co");
  EXPECT_EQ(listed[0].appointment->place, "Elbe");
}

TEST(GroupWiseCalendar, AcceptCarriesTheTrimmedCommentAndLevelDeclineNeither) {
  PoaHarness harness(fixture);
  auto session = harness.loggedIn();
  // The level "Busy" is passed but not sent when declining, and a comment that is blank after
  // trimming leaves out its element.
  harness.run(gw::answer(*session, "invite:anna.mailbox", false, "Busy", " \n"));
  EXPECT_EQ(harness.lastBody("declineRequest"), "<items><types:item>invite:anna.mailbox</types:item></items>");
  // The same invitation is accepted after having been declined. The comment loses its outer white
  // space and its ampersand is escaped.
  harness.run(gw::answer(*session, "invite:anna.mailbox", true, "Tentative", "  Gerne & gut \n"));
  EXPECT_EQ(harness.lastBody("acceptRequest"),
            "<items><types:item>invite:anna.mailbox</types:item></items><comment>Gerne &amp; gut</comment>"
            "<acceptLevel>Tentative</acceptLevel>");

  // The invitation is read through the mailbox, the folder its id names, so listing appointments
  // is not tied to a calendar folder.
  auto listed = harness.run(gw::appointments(*session, "anna.mailbox", utc(2024, 5, 3), utc(2024, 5, 4)));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].appointment->accepted);
  EXPECT_EQ(listed[0].appointment->acceptLevel, "Tentative");
}

// An appointment counts when it starts before the window's end and ends after its start. "inside"
// passes with 07:30 before 10:00 and 08:30 after 08:00; "before" fails as 08:00 is not after
// 08:00, and "after" as 10:00 is not before 10:00.
TEST(GroupWiseCalendar, ListsAppointmentsOverlappingTheWindowStrictly) {
  PoaHarness harness(fixture);
  auto session = harness.loggedIn();
  auto listed = harness.run(gw::appointments(*session, "anna.calendar", utc(2024, 5, 2, 8), utc(2024, 5, 2, 10)));

  // The filter on @type keeps the mail in the calendar folder out of the result. The two time
  // conditions are crossed: startDate is compared with the window's end and endDate with its
  // start.
  EXPECT_EQ(harness.lastBody("getItemsRequest"),
            "<container>anna.calendar</container>\n<view>peek noDownload id @type subject delivered created source "
            "status class from to hasAttachment size priority startDate endDate startDay endDay allDayEvent place "
            "acceptLevel recurrenceKey iCalId source recipients message</view>\n"
            "<filter><types:element xsi:type=\"types:FilterGroup\"><types:op>and</types:op>"
            "<types:element xsi:type=\"types:FilterEntry\"><types:op>eq</types:op><types:field>@type</types:field>"
            "<types:value>Appointment</types:value></types:element>"
            "<types:element xsi:type=\"types:FilterEntry\"><types:op>lt</types:op><types:field>startDate</types:field>"
            "<types:value>2024-05-02T10:00:00Z</types:value></types:element>"
            "<types:element xsi:type=\"types:FilterEntry\"><types:op>gt</types:op><types:field>endDate</types:field>"
            "<types:value>2024-05-02T08:00:00Z</types:value></types:element></types:element></filter>\n"
            "<count>-1</count>");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "inside:anna.calendar");
}

// Runs in several zones (see tests/CMakeLists.txt): days on the wire are the zone's days.
TEST(LocalDaysOnTheWire, AllDayAppointmentsAndTaskDatesTravelAsTheZonesDays) {
  PoaHarness harness(fixture);
  auto session = harness.loggedIn();
  gw::NewAppointment a = meeting();
  a.allDay = true;
  a.start = *localMidnight(2025y / 3 / 9);  // in Havana, midnight does not exist that day
  // Asked for as a midnight of its own instead of adding 24 hours: where the clocks go forward on
  // 9 March, as in Havana, that day has only 23 hours.
  a.end = *localMidnight(2025y / 3 / 10);
  harness.run(gw::createAppointment(*session, a));
  EXPECT_NE(harness.lastBody("sendItemRequest")
                .find("<types:startDay>2025-03-09</types:startDay>"
                      "<types:endDay>2025-03-10</types:endDay>"),
            std::string::npos);
  auto listed = harness.run(gw::appointments(*session, "anna.calendar", a.start, a.end));
  ASSERT_EQ(listed.size(), 1u);
  // The exact times must come back as well, not just the days, so a first moment later than 00:00
  // is kept.
  EXPECT_EQ(listed[0].appointment->start, a.start);
  EXPECT_EQ(listed[0].appointment->end, a.end);

  // 04:30 UTC is still the evening before in the Americas.
  const char* zone = std::getenv("TZ");
  // True when TZ begins with "America/"; an unset TZ counts as elsewhere. The test relies on such
  // zones being more than four and a half hours behind UTC: in New York 04:30Z is 23:30 on the
  // 8th, but a zone at UTC-3 would already be on the 9th.
  const bool americas = zone && std::string(zone).rfind("America/", 0) == 0;
  harness.run(gw::createTask(*session, "Frist", "", std::nullopt, utc(2025, 3, 9, 4, 30), ""));
  // A task's due date is sent as a plain day, so the moment has to be turned into the zone's day
  // before it is written.
  EXPECT_NE(harness.lastBody("sendItemRequest")
                .find(std::string("<types:dueDate>") + (americas ? "2025-03-08" : "2025-03-09") + "</types:dueDate>"),
            std::string::npos);
}

}  // namespace
}  // namespace kw
