// The CalendarItem writer, its content change key and the free/busy mapping. Every item is
// shown as a single occurrence: the recurrence of a series is not read.
#include "ews/calendar/ews_calendar.hpp"

#include "ews/calendar/content_change_key.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/items/ews_items.hpp"
#include "platform/text.hpp"

namespace kw {

namespace {

std::string text(std::string_view name, std::string_view value) { return EWSXML::element(name, std::string(value)); }
std::string flag(std::string_view name, bool value) { return text(name, value ? "true" : "false"); }
std::string moment(std::string_view name, TimePoint value) { return text(name, isoUTC(value)); }

TimePoint firstOf(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  return a ? *a : b ? *b : TimePoint{};
}

std::string attendeesXML(std::string_view tag, const std::vector<const GWRecipient*>& attendees) {
  if (attendees.empty()) return {};
  std::string xml = "<t:" + std::string(tag) + ">";
  for (const GWRecipient* r : attendees) xml += "<t:Attendee>" + EWSXML::mailbox(r->name, r->email) + "</t:Attendee>";
  return xml + "</t:" + std::string(tag) + ">";
}

}  // namespace

std::string EWSCalendar::freeBusy(std::string_view acceptLevel) {
  const std::string level = asciiLower(acceptLevel);
  if (level == "free") return "Free";
  if (level == "tentative") return "Tentative";
  if (level == "outofoffice") return "OOF";
  return "Busy";
}

std::string EWSCalendar::changeKey(const GWItem& item) {
  if (!item.appointment) return std::string(EWSId::changeKey);
  const GWAppointmentFields& a = *item.appointment;
  return changekey::encode({changekey::seconds(a.start), changekey::seconds(a.end), item.subject, a.place,
                            a.acceptLevel, a.accepted ? "true" : "false", a.declined ? "true" : "false",
                            a.allDay ? "true" : "false", changekey::bodyFingerprint(item),
                            changekey::recipientsFingerprint(item)});
}

std::string EWSCalendar::calendarItemXML(const GWItem& item, const std::optional<std::string>& folderID,
                                         const EWSShape& shape, bool detailed) const {
  if (!item.appointment) return {};
  const GWAppointmentFields& a = *item.appointment;
  const std::string source = asciiLower(a.source);
  const bool organizer = source == "sent";
  const bool meeting = !item.recipients.empty() || source == "received";

  const bool invitation = invitationIDs.find(item.id) != invitationIDs.end();
  std::string xml = "<t:CalendarItem><t:ItemId Id=\"" + EWSId::encode(invitation ? "C" : "I", item.id) +
                    "\" ChangeKey=\"" + changeKey(item) + "\"/>";
  if (folderID && shape.wants("item:ParentFolderId"))
    xml += "<t:ParentFolderId Id=\"" + EWSId::encode("F", *folderID) + "\" ChangeKey=\"" +
           std::string(EWSId::changeKey) + "\"/>";
  if (shape.wants("item:ItemClass")) xml += text("ItemClass", "IPM.Appointment");
  if (shape.wants("item:Subject")) xml += text("Subject", item.subject);

  const std::vector<GWAttachment> attachments = item.visibleAttachments();
  if (detailed && shape.wants("item:Body")) {
    auto body = item.body();
    xml += std::string("<t:Body BodyType=\"") + (body && body->html ? "HTML" : "Text") + "\">" +
           (body ? xmlEscape(body->text) : std::string()) + "</t:Body>";
  }
  if (detailed && shape.wants("item:Attachments") && !attachments.empty()) {
    xml += "<t:Attachments>";
    for (const auto& attachment : attachments) xml += EWSItems::attachmentXML(attachment);
    xml += "</t:Attachments>";
  }

  if (shape.wants("item:DateTimeReceived")) xml += moment("DateTimeReceived", firstOf(item.delivered, item.created));
  if (shape.wants("item:Size")) xml += text("Size", std::to_string(item.size));
  if (shape.wants("item:Importance")) xml += text("Importance", "Normal");
  if (shape.wants("item:DateTimeCreated")) xml += moment("DateTimeCreated", firstOf(item.created, item.delivered));
  if (shape.wants("item:ReminderIsSet")) xml += flag("ReminderIsSet", false);
  if (shape.wants("item:HasAttachments")) {
    bool shown = false;
    for (const auto& attachment : attachments) shown = shown || !attachment.hidden;
    xml += flag("HasAttachments", shown || item.hasAttachment);
  }

  if (shape.wants("calendar:UID")) xml += text("UID", a.iCalID ? *a.iCalID : "kestrowin-" + item.id);
  if (shape.wants("calendar:Start")) xml += moment("Start", a.start);
  if (shape.wants("calendar:End")) xml += moment("End", a.end);
  if (shape.wants("calendar:IsAllDayEvent")) xml += flag("IsAllDayEvent", a.allDay);
  if (shape.wants("calendar:LegacyFreeBusyStatus")) xml += text("LegacyFreeBusyStatus", freeBusy(a.acceptLevel));
  if (shape.wants("calendar:Location")) xml += text("Location", a.place);
  if (shape.wants("calendar:IsMeeting")) xml += flag("IsMeeting", meeting);
  if (shape.wants("calendar:IsCancelled")) xml += flag("IsCancelled", false);
  if (shape.wants("calendar:IsRecurring")) xml += flag("IsRecurring", false);
  if (shape.wants("calendar:CalendarItemType")) xml += text("CalendarItemType", "Single");
  if (shape.wants("calendar:MyResponseType")) {
    // No tentative answer: an appointment accepted as tentative is "Accept", its free/busy
    // status says "Tentative".
    const char* response = organizer      ? "Organizer"
                           : a.accepted   ? "Accept"
                           : a.declined   ? "Decline"
                           : meeting      ? "NoResponseReceived"
                                          : "Organizer";
    xml += text("MyResponseType", response);
  }
  if (shape.wants("calendar:Organizer")) {
    const std::string& name = organizer ? identity.name : item.fromName;
    const std::string& email = organizer ? identity.email : item.fromEmail;
    if (!name.empty() || !email.empty()) xml += "<t:Organizer>" + EWSXML::mailbox(name, email) + "</t:Organizer>";
  }
  if (detailed) {
    std::vector<const GWRecipient*> required, optional;
    for (const auto& r : item.recipients) {
      if (equalsIgnoringASCIICase(r.kind, "CC")) optional.push_back(&r);
      else if (!equalsIgnoringASCIICase(r.kind, "BC")) required.push_back(&r);
    }
    if (shape.wants("calendar:RequiredAttendees")) xml += attendeesXML("RequiredAttendees", required);
    if (shape.wants("calendar:OptionalAttendees")) xml += attendeesXML("OptionalAttendees", optional);
  }
  return xml + "</t:CalendarItem>";
}

}  // namespace kw
