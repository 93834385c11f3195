// The CalendarItem writer, its content change key and the free/busy mapping. Every item is
// shown as a single occurrence: the recurrence of a series is not read.
#include "ews/calendar/ews_calendar.hpp"

#include "ews/content_change_key.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_elements.hpp"
#include "platform/text.hpp"

namespace kw {

namespace {

// Each appends one element to the item being written.
void text(std::string& out, std::string_view name, std::string_view value) { EWSXML::appendElement(out, name, value); }
// XML schema booleans are lower case, so the words are written out here.
void flag(std::string& out, std::string_view name, bool value) { text(out, name, value ? "true" : "false"); }
// Written in UTC, so the reader needs no time zone to place the moment.
void moment(std::string& out, std::string_view name, TimePoint value) { text(out, name, isoUTC(value)); }

// Takes the first time that is set. With neither, the result is the clock's epoch, 1970-01-01, so
// the element still holds a well-formed time.
TimePoint firstOf(std::optional<TimePoint> a, std::optional<TimePoint> b) { return a ? *a : b ? *b : TimePoint{}; }

// An empty list writes nothing at all, not even an empty element.
void attendees(std::string& out, std::string_view tag, const std::vector<const GWRecipient*>& list) {
  if (list.empty()) return;
  out += "<t:" + std::string(tag) + ">";
  for (const GWRecipient* r : list) out += "<t:Attendee>" + EWSXML::mailbox(r->name, r->email) + "</t:Attendee>";
  out += "</t:" + std::string(tag) + ">";
}

}  // namespace

// The reverse of CalendarWriting::acceptLevel: "OutOfOffice" in any case becomes "OOF". An empty
// or unknown level is shown as "Busy", so the time is not offered as free by mistake.
std::string EWSCalendar::freeBusy(std::string_view acceptLevel) {
  const std::string level = asciiLower(acceptLevel);
  if (level == "free") return "Free";
  if (level == "tentative") return "Tentative";
  if (level == "outofoffice") return "OOF";
  return "Busy";
}

// The key is built from the content, so it changes when one of these fields does and stays the
// same otherwise. A field newly shown to clients whose changes they must notice has to be added to
// this list as well. An item without appointment fields gets the fixed key.
std::string EWSCalendar::changeKey(const GWItem& item) {
  if (!item.appointment) return std::string(EWSId::changeKey);
  const GWAppointmentFields& a = *item.appointment;
  return changekey::encode({changekey::seconds(a.start), changekey::seconds(a.end), item.subject, a.place,
                            a.acceptLevel, a.accepted ? "true" : "false", a.declined ? "true" : "false",
                            a.allDay ? "true" : "false", changekey::bodyFingerprint(item),
                            changekey::recipientsFingerprint(item)});
}

// Returns an empty string for an item without appointment fields, because the appending method
// then writes nothing.
std::string EWSCalendar::calendarItemXML(const GWItem& item, const std::optional<std::string>& folderID,
                                         const EWSShape& shape, bool detailed) const {
  std::string xml;
  appendCalendarItemXML(xml, item, folderID, shape, detailed);
  return xml;
}

void EWSCalendar::appendCalendarItemXML(std::string& xml, const GWItem& item,
                                        const std::optional<std::string>& folderID, const EWSShape& shape,
                                        bool detailed) const {
  if (!item.appointment) return;
  const GWAppointmentFields& a = *item.appointment;
  const std::string source = asciiLower(a.source);
  const bool organizer = source == "sent";
  // An entry with no recipients is a meeting only when it was received. One the user sent to
  // nobody has the user as organizer but is no meeting.
  const bool meeting = !item.recipients.empty() || source == "received";

  const bool invitation = invitationIDs.find(item.id) != invitationIDs.end();
  xml += "<t:CalendarItem>";
  // Written whatever the shape asks for, since the client needs id and change key to refer to the
  // item again. Items listed in invitationIDs carry the id kind "C", all others "I".
  appendItemId(xml, invitation ? "C" : "I", item.id, changeKey(item));
  if (folderID && shape.wants("item:ParentFolderId")) appendIdElement(xml, "ParentFolderId", "F", *folderID);
  if (shape.wants("item:ItemClass")) text(xml, "ItemClass", "IPM.Appointment");
  if (shape.wants("item:Subject")) text(xml, "Subject", item.subject);

  // Read once, because both the attachment list and the HasAttachments flag below depend on it.
  const std::vector<GWAttachment> attachments = item.visibleAttachments();
  if (detailed && shape.wants("item:Body")) {
    // An item without a body still gets a Body element here, as empty plain text.
    auto body = item.body();
    appendBody(xml, body && body->html, body ? std::string_view(body->text) : std::string_view());
  }
  if (detailed && shape.wants("item:Attachments") && !attachments.empty()) {
    xml += "<t:Attachments>";
    for (const auto& attachment : attachments) xml += attachmentXML(attachment);
    xml += "</t:Attachments>";
  }

  if (shape.wants("item:DateTimeReceived")) moment(xml, "DateTimeReceived", firstOf(item.delivered, item.created));
  if (shape.wants("item:Size")) text(xml, "Size", std::to_string(item.size));
  if (shape.wants("item:Importance")) text(xml, "Importance", "Normal");
  if (shape.wants("item:DateTimeCreated")) moment(xml, "DateTimeCreated", firstOf(item.created, item.delivered));
  if (shape.wants("item:ReminderIsSet")) flag(xml, "ReminderIsSet", false);
  // Attachments marked hidden are listed above but do not set this flag by themselves. The item's
  // own hasAttachment counts too, so the flag can be true while the list is empty.
  if (shape.wants("item:HasAttachments")) {
    bool shown = false;
    for (const auto& attachment : attachments) shown = shown || !attachment.hidden;
    flag(xml, "HasAttachments", shown || item.hasAttachment);
  }

  // Without an iCalendar id the UID is made from the item id, so the same item shows the same UID
  // each time it is read.
  if (shape.wants("calendar:UID")) text(xml, "UID", a.iCalID ? *a.iCalID : "kestrowin-" + item.id);
  if (shape.wants("calendar:Start")) moment(xml, "Start", a.start);
  if (shape.wants("calendar:End")) moment(xml, "End", a.end);
  if (shape.wants("calendar:IsAllDayEvent")) flag(xml, "IsAllDayEvent", a.allDay);
  if (shape.wants("calendar:LegacyFreeBusyStatus")) text(xml, "LegacyFreeBusyStatus", freeBusy(a.acceptLevel));
  if (shape.wants("calendar:Location")) text(xml, "Location", a.place);
  if (shape.wants("calendar:IsMeeting")) flag(xml, "IsMeeting", meeting);
  if (shape.wants("calendar:IsCancelled")) flag(xml, "IsCancelled", false);
  if (shape.wants("calendar:IsRecurring")) flag(xml, "IsRecurring", false);
  if (shape.wants("calendar:CalendarItemType")) text(xml, "CalendarItemType", "Single");
  if (shape.wants("calendar:MyResponseType")) {
    // No tentative answer: an appointment accepted as tentative is "Accept", its free/busy
    // status says "Tentative".
    const char* response = organizer    ? "Organizer"
                           : a.accepted ? "Accept"
                           : a.declined ? "Decline"
                           : meeting    ? "NoResponseReceived"
                                        : "Organizer";
    text(xml, "MyResponseType", response);
  }
  if (shape.wants("calendar:Organizer")) {
    // For a sent item the organizer is the user, taken from identity; otherwise it is the sender.
    // The element is left out only when both name and address are empty.
    const std::string& name = organizer ? identity.name : item.fromName;
    const std::string& email = organizer ? identity.email : item.fromEmail;
    if (!name.empty() || !email.empty()) xml += "<t:Organizer>" + EWSXML::mailbox(name, email) + "</t:Organizer>";
  }
  if (detailed) {
    // The lists point into item.recipients and are used only within this block. "CC" recipients
    // are optional, "BC" ones appear in neither list so that blind copies are not disclosed, and
    // every other kind, even an empty one, counts as required.
    std::vector<const GWRecipient*> required, optional;
    for (const auto& r : item.recipients) {
      if (equalsIgnoringASCIICase(r.kind, "CC")) optional.push_back(&r);
      else if (!equalsIgnoringASCIICase(r.kind, "BC")) required.push_back(&r);
    }
    if (shape.wants("calendar:RequiredAttendees")) attendees(xml, "RequiredAttendees", required);
    if (shape.wants("calendar:OptionalAttendees")) attendees(xml, "OptionalAttendees", optional);
  }
  xml += "</t:CalendarItem>";
}

}  // namespace kw
