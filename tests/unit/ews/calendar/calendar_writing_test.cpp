// The pure parts of writing appointments: attendees, accept levels, and the German text of a
// proposed time. The suite runs in Europe/Berlin.
#include "ews/calendar/calendar_writing.hpp"

#include "fixtures/calendar_fixtures.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using Address = MIMEMessage::Address;

// An empty name leaves out the whole Name element, so a case can show an attendee known only by
// address. Both texts go into the XML unescaped and must hold no markup characters.
std::string mailbox(const std::string& name, const std::string& email) {
  return "<t:Mailbox>" + (name.empty() ? "" : "<t:Name>" + name + "</t:Name>") + "<t:EmailAddress>" + email +
         "</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType></t:Mailbox>";
}

TEST(AppointmentFields, AttendeesAndAcceptLevels) {
  // Two of the five attendees have no usable address: Leer, whose address is only blanks, and the
  // empty Attendee element. Both drop out, while the second Bob stays, because the result keeps
  // duplicates and the order of the request.
  auto attendees = test::operation("<t:RequiredAttendees><t:Attendee>" + mailbox("Bob", "bob@example.org") +
                                   "<t:ResponseType>Accept</t:ResponseType>"
                                   "</t:Attendee><t:Attendee>" +
                                   mailbox("Leer", "  ") + "</t:Attendee><t:Attendee/><t:Attendee>" +
                                   mailbox("", "carl@example.org") + "</t:Attendee><t:Attendee>" +
                                   mailbox("Bob", "bob@example.org") + "</t:Attendee></t:RequiredAttendees>");
  EXPECT_EQ(CalendarWriting::attendees(attendees.get()),
            (std::vector<Address>{{"Bob", "bob@example.org"}, {"", "carl@example.org"}, {"Bob", "bob@example.org"}}));

  // Case does not matter, so TENTATIVE is recognised, but blanks are not trimmed: " Free" ends as
  // Busy, like a word without a level of its own or no status at all.
  const std::pair<std::optional<std::string_view>, std::string> levels[] = {
      {"Free", "Free"},      {"TENTATIVE", "Tentative"},   {"OOF", "OutOfOffice"},
      {"Busy", "Busy"},      {"WorkingElsewhere", "Busy"}, {" Free", "Busy"},
      {std::nullopt, "Busy"}};
  for (const auto& [status, level] : levels)
    EXPECT_EQ(CalendarWriting::acceptLevel(status), level) << status.value_or("-");
}

// The parsed moment is dereferenced unchecked, so the text must be one that GWDate can read.
TimePoint at(const char* moment) { return *GWDate::parse(moment); }

TEST(ProposedTime, GermanDateFromFixedTables) {
  // Moments are given in UTC and expected in local time: 08:00Z is 09:00 in March, but 05:05Z is
  // 07:05 in July. The December case ends after local midnight, and the sentence still names only
  // the day of the start.
  const struct {
    const char* start;
    const char* end;
    std::string sentence;
  } cases[] = {
      {"2025-03-14T08:00:00Z", "2025-03-14T09:30:00Z", "Freitag, 14. März 2025, 09:00 bis 10:30 Uhr"},
      {"2025-07-01T05:05:00Z", "2025-07-01T06:00:00Z", "Dienstag, 1. Juli 2025, 07:05 bis 08:00 Uhr"},
      {"2024-12-29T22:30:00Z", "2024-12-30T00:15:00Z", "Sonntag, 29. Dezember 2024, 23:30 bis 01:15 Uhr"},
      {"2026-01-05T11:00:00Z", "2026-01-05T12:00:00Z", "Montag, 5. Januar 2026, 12:00 bis 13:00 Uhr"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CalendarWriting::proposalComment(at(c.start), at(c.end), "Passt das?"),
              "Vorschlag für einen anderen Zeitpunkt: " + c.sentence + "\n\nPasst das?");
  // Without a comment from the user the two line breaks after the sentence remain.
  EXPECT_EQ(CalendarWriting::proposalComment(at("2025-03-14T08:00:00Z"), at("2025-03-14T09:30:00Z"), ""),
            "Vorschlag für einen anderen Zeitpunkt: Freitag, 14. März 2025, 09:00 bis 10:30 Uhr\n\n");
}

}  // namespace
}  // namespace kw
