// The CalendarItem writer and the content change keys of appointments: which elements a shape
// brings, the response type and organiser, attendees, free/busy status and what the key covers.
#include "fixtures/calendar_fixtures.hpp"
#include "ews/content_change_key.hpp"
#include "ews/calendar/ews_calendar.hpp"
#include "ews/ews_id.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using namespace std::chrono;

// Seconds count from the Unix epoch in UTC, so at(0) is 1970-01-01T00:00:00Z, the date an item
// without a delivery time shows below.
TimePoint at(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// The base item of these tests: a personal appointment without attendees, body parts or
// attachments, neither accepted nor declined. Each test changes only what it is about. The
// expected texts repeat these values, so a change here must be carried into them.
GWItem appointment() {
  GWItem item;
  item.id = "a1:cal";
  item.type = "Appointment";
  item.subject = "Planung <Q2>";
  // Gives both DateTimeReceived and DateTimeCreated in the answers, as 2025-03-02T07:20:00Z.
  item.delivered = at(1740900000);
  item.size = 1234;
  item.fromName = "Bob";
  item.fromEmail = "bob@example.org";
  GWAppointmentFields fields;
  fields.start = at(1740992400);  // 2025-03-03T09:00:00Z
  // 3600 seconds after the start, so the appointment ends at 10:00:00Z.
  fields.end = at(1740996000);
  fields.place = "Elbe";
  fields.acceptLevel = "Busy";
  fields.source = "personal";
  fields.iCalID = "uid-1";
  item.appointment = fields;
  return item;
}

// The identity is the mailbox owner, who is named as organiser of sent items. invitationIDs is
// left alone here, and the ids then have kind I.
EWSCalendar calendar() {
  EWSCalendar c;
  c.identity = {"Anna Berg", "anna@example.org"};
  return c;
}

// A key that does not decode becomes a readable text, so the comparison fails with a message
// instead of the test reading an empty optional.
std::string keyText(const std::string& key) { return base64Decode(key).value_or("(not Base64)"); }

// Builds the expected element with the same encode and changeKey functions the writer's result is
// compared against. The CalendarItems tests therefore check the place and kind of the id; what
// goes into the key is checked by the ChangeKeys tests.
std::string itemIdOf(const GWItem& item, const char* kind = "I") {
  return "<t:ItemId Id=\"" + EWSId::encode(kind, item.id) + "\" ChangeKey=\"" + EWSCalendar::changeKey(item) + "\"/>";
}

TEST(CalendarItems, DefaultSummaryInSchemaOrder) {
  GWItem item = appointment();
  // The last argument chooses between the summary (false) and the detailed form (true). Bodies,
  // attendees and attachments come only with the detailed one, even when they are requested by
  // name.
  const std::string xml = calendar().calendarItemXML(item, "cal", test::shape("Default"), false);
  // The whole text is compared, so a moved element fails as surely as a missing one. The folder id
  // carries the constant EWSId::changeKey, unlike the item, whose key is computed from its
  // content.
  EXPECT_EQ(xml, "<t:CalendarItem>" + itemIdOf(item) + "<t:ParentFolderId Id=\"" + EWSId::encode("F", "cal") +
                     "\" ChangeKey=\"" + std::string(EWSId::changeKey) +
                     "\"/><t:ItemClass>IPM.Appointment</t:ItemClass><t:Subject>Planung &lt;Q2&gt;</t:Subject>"
                     "<t:DateTimeReceived>2025-03-02T07:20:00Z</t:DateTimeReceived><t:Size>1234</t:Size>"
                     "<t:Importance>Normal</t:Importance><t:DateTimeCreated>2025-03-02T07:20:00Z</t:DateTimeCreated>"
                     "<t:ReminderIsSet>false</t:ReminderIsSet><t:HasAttachments>false</t:HasAttachments>"
                     "<t:UID>uid-1</t:UID><t:Start>2025-03-03T09:00:00Z</t:Start><t:End>2025-03-03T10:00:00Z</t:End>"
                     "<t:IsAllDayEvent>false</t:IsAllDayEvent><t:LegacyFreeBusyStatus>Busy</t:LegacyFreeBusyStatus>"
                     "<t:Location>Elbe</t:Location><t:IsMeeting>false</t:IsMeeting><t:IsCancelled>false</t:IsCancelled>"
                     "<t:IsRecurring>false</t:IsRecurring><t:CalendarItemType>Single</t:CalendarItemType>"
                     "<t:MyResponseType>Organizer</t:MyResponseType><t:Organizer><t:Mailbox><t:Name>Bob</t:Name>"
                     "<t:EmailAddress>bob@example.org</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType>"
                     "<t:MailboxType>OneOff</t:MailboxType></t:Mailbox></t:Organizer></t:CalendarItem>");
  // "AllProperties" brings the same; no folder id, no ParentFolderId.
  EXPECT_EQ(calendar().calendarItemXML(item, "cal", test::shape("AllProperties"), false), xml);
  EXPECT_EQ(calendar().calendarItemXML(item, std::nullopt, test::shape("AllProperties"), false).find("ParentFolderId"),
            std::string::npos);
}

TEST(CalendarItems, IdOnlyBringsTheIdAndWhatIsRequested) {
  GWItem item = appointment();
  // With a body present, its absence from the summary case below can only come from the form asked
  // for, not from an item that has none.
  item.bodyParts = {{"text/plain", "Agenda", std::nullopt}};
  struct Case {
    std::vector<std::string> fields;
    bool detailed;
    std::string between;  // after the ItemId
  };
  const Case cases[] = {
      {{}, false, ""},
      {{"calendar:Start"}, false, "<t:Start>2025-03-03T09:00:00Z</t:Start>"},
      {{"Calendar:start"}, false, ""},  // FieldURIs are exact
      {{"item:Body"}, false, ""},       // the summary never has a body
      {{}, true, ""},
      {{"item:Body"}, true, "<t:Body BodyType=\"Text\">Agenda</t:Body>"},
      {{"item:ParentFolderId"},
       false,
       "<t:ParentFolderId Id=\"" + EWSId::encode("F", "cal") + "\" ChangeKey=\"" + std::string(EWSId::changeKey) +
           "\"/>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar().calendarItemXML(item, "cal", test::shape("IdOnly", c.fields), c.detailed),
              "<t:CalendarItem>" + itemIdOf(item) + c.between + "</t:CalendarItem>")
        << (c.fields.empty() ? "" : c.fields[0]) << " detailed " << c.detailed;
  }
  // An item without appointment fields gives an empty string, not an empty CalendarItem element,
  // even when everything is asked for.
  GWItem mail = item;
  mail.appointment.reset();
  EXPECT_EQ(calendar().calendarItemXML(mail, "cal", test::shape("AllProperties"), true), "");
}

TEST(CalendarItems, ResponseTypeAndOrganiserFollowSourceAndAnswer) {
  struct Case {
    const char* name;
    const char* source;
    bool accepted, declined, recipients;
    GWIdentity identity;
    const char* response;
    const char* organizer;  // name in the Organizer mailbox, "" for none
  };
  const GWIdentity anna{"Anna Berg", "anna@example.org"};
  // The rows fix the order of the decisions: a sent item is the organiser's even if accepted, then
  // accepted goes before declined, then a received item or one with attendees is unanswered, and
  // only what remains is the owner's own. "Sent" and "sent" count alike; without that, the first
  // row would give Accept.
  const Case cases[] = {
      {"sent and accepted", "Sent", true, false, true, anna, "Organizer", "Anna Berg"},
      {"sent, no identity", "sent", false, false, true, {"", ""}, "Organizer", ""},
      {"accepted", "received", true, false, false, anna, "Accept", "Bob"},
      {"declined", "received", false, true, false, anna, "Decline", "Bob"},
      {"accepted wins", "received", true, true, false, anna, "Accept", "Bob"},
      {"received, unanswered", "received", false, false, false, anna, "NoResponseReceived", "Bob"},
      {"personal with attendees", "personal", false, false, true, anna, "NoResponseReceived", "Bob"},
      {"personal alone", "personal", false, false, false, anna, "Organizer", "Bob"},
  };
  const EWSShape shape = test::shape("IdOnly", {"calendar:MyResponseType", "calendar:Organizer", "calendar:IsMeeting"});
  for (const auto& c : cases) {
    GWItem item = appointment();
    item.appointment->source = c.source;
    item.appointment->accepted = c.accepted;
    item.appointment->declined = c.declined;
    if (c.recipients) item.recipients = {{"Carl", "carl@example.org", "BC"}};  // even a blind copy makes a meeting
    EWSCalendar cal = calendar();
    cal.identity = c.identity;
    const std::string xml = cal.calendarItemXML(item, std::nullopt, shape, false);
    // Attendees or a received source make a meeting. The received rows have no recipients, so they
    // show that the source alone is enough.
    const bool meeting = c.recipients || std::string(c.source) == "received";
    EXPECT_NE(xml.find(std::string("<t:IsMeeting>") + (meeting ? "true" : "false")), std::string::npos) << c.name;
    EXPECT_NE(xml.find(std::string("<t:MyResponseType>") + c.response + "</t:MyResponseType>"), std::string::npos)
        << c.name << ": " << xml;
    // An empty name expects no Organizer element at all. For sent items the name comes from the
    // identity, so "Anna Berg" stands there although the item is from "Bob"; with an empty
    // identity there is no falling back to the sender.
    if (*c.organizer)
      EXPECT_NE(xml.find(std::string("<t:Organizer><t:Mailbox><t:Name>") + c.organizer), std::string::npos) << c.name;
    else EXPECT_EQ(xml.find("<t:Organizer>"), std::string::npos) << c.name;
  }
}

TEST(CalendarItems, FreeBusyStatusOfTheAcceptLevel) {
  // Case does not matter but spelling does: "outofoffice" gives OOF, while "Out of office" with
  // its blanks matches nothing. An empty or unknown level counts as Busy, so the time is not
  // offered as free.
  const std::pair<const char*, const char*> cases[] = {
      {"Free", "Free"}, {"free", "Free"}, {"TENTATIVE", "Tentative"}, {"OutOfOffice", "OOF"}, {"outofoffice", "OOF"},
      {"Busy", "Busy"}, {"", "Busy"},     {"Out of office", "Busy"},
  };
  for (const auto& [level, status] : cases) EXPECT_EQ(EWSCalendar::freeBusy(level), status) << level;
}

TEST(CalendarItems, AttendeesFromToAndCcWithoutBlindCopies) {
  GWItem item = appointment();
  // The types are mixed in case and order on purpose. Dora follows Carl here but joins Anna among
  // the required attendees, since the list is split by type and keeps its order within each group.
  item.recipients = {{"Anna", "anna@example.org", "TO"},
                     {"", "bc@example.org", "BC"},
                     {"Carl & Co", "carl@example.org", "cc"},
                     {"Dora", "dora@example.org", "to"}};
  const EWSShape shape = test::shape("IdOnly", {"calendar:RequiredAttendees", "calendar:OptionalAttendees"});
  // Puts the name in as it is, so the caller passes it already escaped, as in "Carl &amp; Co".
  auto attendee = [](const char* name, const char* email) {
    return std::string("<t:Attendee><t:Mailbox><t:Name>") + name + "</t:Name><t:EmailAddress>" + email +
           "</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType><t:MailboxType>OneOff</t:MailboxType></t:Mailbox>"
           "</t:Attendee>";
  };
  EXPECT_EQ(calendar().calendarItemXML(item, std::nullopt, shape, true),
            "<t:CalendarItem>" + itemIdOf(item) + "<t:RequiredAttendees>" + attendee("Anna", "anna@example.org") +
                attendee("Dora", "dora@example.org") + "</t:RequiredAttendees><t:OptionalAttendees>" +
                attendee("Carl &amp; Co", "carl@example.org") + "</t:OptionalAttendees></t:CalendarItem>");
  // The same request in the summary form brings the id alone.
  EXPECT_EQ(calendar().calendarItemXML(item, std::nullopt, shape, false),
            "<t:CalendarItem>" + itemIdOf(item) + "</t:CalendarItem>");
}

TEST(CalendarItems, InvitationsHaveIdsOfKindCWithTheSameKey) {
  GWItem item = appointment();
  EWSCalendar cal = calendar();
  // The kind follows from the item's id being in this list. changeKey is given only the item and
  // cannot know of the list, which is why the key stays the same for both kinds.
  cal.invitationIDs = {item.id};
  EXPECT_EQ(cal.calendarItemXML(item, std::nullopt, test::shape("IdOnly"), false),
            "<t:CalendarItem>" + itemIdOf(item, "C") + "</t:CalendarItem>");
}

TEST(CalendarItems, DatesUidAndAttachments) {
  GWItem item = appointment();
  item.delivered.reset();
  // Without an iCalendar id the UID is made from the item's own id, here "kestrowin-a1:cal".
  item.appointment->iCalID.reset();
  // att2 must not appear in the answer. Only att3 has a content id, and only it is written with a
  // ContentId and IsInline true.
  item.attachments = {{"att1", "plan.pdf", "application/pdf", 10, true, std::nullopt},
                      {"att2", "Text.htm", "text/html", 5, false, std::nullopt},  // GroupWise's copy of the body
                      {"att3", "logo.png", "image/png", 7, true, "logo@x"}};
  // Attachments are requested last but written first: the order of the elements is the writer's
  // and does not follow the request.
  const EWSShape shape = test::shape("IdOnly", {"item:DateTimeReceived", "item:DateTimeCreated", "calendar:UID",
                                                "item:HasAttachments", "item:Attachments"});
  // Hidden attachments only: HasAttachments is false, the detailed form still lists them.
  EXPECT_EQ(calendar().calendarItemXML(item, std::nullopt, shape, true),
            "<t:CalendarItem>" + itemIdOf(item) + "<t:Attachments><t:FileAttachment><t:AttachmentId Id=\"" +
                EWSId::encode("A", "att1") +
                "\"/><t:Name>plan.pdf</t:Name><t:ContentType>application/pdf</t:ContentType><t:Size>10</t:Size>"
                "<t:IsInline>false</t:IsInline></t:FileAttachment><t:FileAttachment><t:AttachmentId Id=\"" +
                EWSId::encode("A", "att3") +
                "\"/><t:Name>logo.png</t:Name><t:ContentType>image/png</t:ContentType><t:ContentId>logo@x</t:ContentId>"
                "<t:Size>7</t:Size><t:IsInline>true</t:IsInline></t:FileAttachment></t:Attachments>"
                "<t:DateTimeReceived>1970-01-01T00:00:00Z</t:DateTimeReceived>"
                "<t:DateTimeCreated>1970-01-01T00:00:00Z</t:DateTimeCreated>"
                "<t:HasAttachments>false</t:HasAttachments><t:UID>kestrowin-a1:cal</t:UID></t:CalendarItem>");
  // An id that is present but empty is written as it is; the made-up UID replaces only an absent
  // one.
  item.appointment->iCalID = "";
  EXPECT_NE(calendar().calendarItemXML(item, std::nullopt, shape, false).find("<t:UID></t:UID>"), std::string::npos);
}

TEST(ChangeKeys, SecondsAreWrittenWithAPointAlways) {
  // The fraction loses its trailing zeros but keeps at least one digit: 250 ms gives ".25", a
  // whole second ".0". Half a second before the epoch is the delicate case, because its whole part
  // is 0 and has no sign of its own, yet the text must be "-0.5". One nanosecond needs all nine
  // digits, leading zeros included.
  const std::pair<TimePoint, const char*> cases[] = {
      {at(1740992400), "1740992400.0"},
      {at(1740992400) + milliseconds(250), "1740992400.25"},
      {at(0), "0.0"},
      {at(-86400), "-86400.0"},
      {TimePoint(milliseconds(-500)), "-0.5"},
      {TimePoint(nanoseconds(1)), "0.000000001"},
  };
  for (const auto& [moment, text] : cases) EXPECT_EQ(changekey::seconds(moment), text);
}

TEST(ChangeKeys, CalendarKeyCoversWhatTheItemShows) {
  const GWItem item = appointment();
  const std::string key = EWSCalendar::changeKey(item);
  // rfind from position 0 tests for a prefix only, so what follows the flags is left open. The
  // subject stands in the key unescaped, unlike in the XML.
  EXPECT_EQ(keyText(key).rfind("1740992400.0|1740996000.0|Planung <Q2>|Elbe|Busy|false|false|false|", 0), 0u)
      << keyText(key);

  using Change = void (*)(GWItem&);
  const std::pair<const char*, Change> changes[] = {
      {"start", [](GWItem& i) { i.appointment->start += seconds(1); }},
      {"end", [](GWItem& i) { i.appointment->end += seconds(1); }},
      {"subject", [](GWItem& i) { i.subject += "!"; }},
      {"place", [](GWItem& i) { i.appointment->place = "Alster"; }},
      {"accept level", [](GWItem& i) { i.appointment->acceptLevel = "Free"; }},
      {"accepted", [](GWItem& i) { i.appointment->accepted = true; }},
      {"declined", [](GWItem& i) { i.appointment->declined = true; }},
      {"all day", [](GWItem& i) { i.appointment->allDay = true; }},
      {"notes",
       [](GWItem& i) {
         i.bodyParts = {{"text/plain", "Neue Notiz", std::nullopt}};
       }},
      {"attendees",
       [](GWItem& i) {
         i.recipients = {{"Carl", "carl@example.org", "TO"}};
       }},
  };
  for (const auto& [name, change] : changes) {
    // Each change starts from a fresh copy. On a shared item the first change would already make
    // the key differ, and the later rows would pass without testing anything.
    GWItem changed = item;
    change(changed);
    EXPECT_NE(EWSCalendar::changeKey(changed), key) << name;
  }
  // Neither the id nor the invitation kind nor the read state is part of it.
  GWItem same = item;
  // The same item seen through another folder: only the part after the colon differs.
  same.id = "a1:inbox";
  same.isRead = true;
  EXPECT_EQ(EWSCalendar::changeKey(same), key);

  // Without appointment fields there is nothing to compute from, and the key is the constant one.
  GWItem mail = item;
  mail.appointment.reset();
  EXPECT_EQ(EWSCalendar::changeKey(mail), EWSId::changeKey);
}

TEST(ChangeKeys, GetItemGivesTheKeyOfTheListing) {
  // A listing sees a separately sent part by its reference; GetItem fetches its bytes and adds
  // the HTML body from GroupWise's hidden copy.
  GWItem listed = appointment();
  // The listing has only the reference "a1#p0" and no text, so the key cannot depend on the bytes
  // of such a part. If it did, an unchanged appointment would have one key when listed and another
  // when fetched.
  listed.bodyParts = {{"text/plain", "", "a1#p0"}};
  GWItem read = listed;
  read.bodyParts[0].data = "Die ganze Beschreibung";
  read.attachments = {{"a1#a0", "Text.htm", "text/html", 30, true, std::nullopt}};
  // The part carries the id of the attachment above. This shared "a1#a0" marks it as the hidden
  // copy, which must add nothing to the key.
  read.bodyParts.push_back({"text/html", "<p>Die ganze Beschreibung</p>", "a1#a0"});
  EXPECT_EQ(EWSCalendar::changeKey(read), EWSCalendar::changeKey(listed));
}

// As many parts as attachments, all sent separately: each part was compared with each attachment,
// so a POA answer of a few MB kept a calendar listing busy for hours.
TEST(ChangeKeys, PartsAreMatchedToAttachmentsInTimeInProportionToTheirNumber) {
  GWItem listed = appointment();
  listed.bodyParts = {{"text/plain", "", "a1#p0"}};
  GWItem read = listed;
  // No time is measured; a slow matching shows as a test that hardly ends. Searching the
  // attachments from the front for each part would take 1 + 2 + ... + 100000 steps, about five
  // billion.
  constexpr int count = 100000;
  for (int i = 0; i < count; ++i) {
    // Every pair has an id of its own, so no search can stop early on a repeated one. All the
    // added parts must still drop out of the key for it to equal that of the listing.
    const std::string id = "a1#a" + std::to_string(i);
    read.attachments.push_back({id, "Text.htm", "text/html", 30, true, std::nullopt});
    read.bodyParts.push_back({"text/html", "<p>Teil</p>", id});
  }
  EXPECT_EQ(EWSCalendar::changeKey(read), EWSCalendar::changeKey(listed));
}

}  // namespace
}  // namespace kw
