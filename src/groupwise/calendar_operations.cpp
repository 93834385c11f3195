#include "groupwise/calendar_operations.hpp"

#include "groupwise/item_writing.hpp"
#include "groupwise/session.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace kw::gw {

namespace {

// What a calendar listing reads of each appointment. "source" stands twice, as GroupWise clients
// have always sent it. The description ("message") is read so that a change of the notes alone
// changes what the calendar reports.
constexpr std::string_view calendarView =
    "peek noDownload id @type subject delivered created source status class from to hasAttachment size priority "
    "startDate endDate startDay endDay allDayEvent place acceptLevel recurrenceKey iCalId source recipients "
    "message";

struct Recipient {
  const MIMEMessage::Address& address;
  std::string_view kind;
};

std::string recipientXML(const Recipient& recipient) {
  const MIMEMessage::Address& a = recipient.address;
  return "<types:recipient><types:displayName>" + xmlEscape(a.name.empty() ? a.email : a.name) +
         "</types:displayName><types:email>" + xmlEscape(a.email) + "</types:email><types:distType>" +
         std::string(recipient.kind) + "</types:distType></types:recipient>";
}

// The start and end as UTC moments, and for an all-day appointment also as local days.
std::string timesXML(const NewAppointment& appointment) {
  std::string xml = "<types:startDate>" + isoUTC(appointment.start) + "</types:startDate><types:endDate>" +
                    isoUTC(appointment.end) + "</types:endDate>";
  if (appointment.allDay) {
    xml += "<types:startDay>" + localDayText(appointment.start) + "</types:startDay><types:endDay>" +
           localDayText(appointment.end) + "</types:endDay>";
  }
  return xml;
}

std::string acceptLevelXML(const NewAppointment& appointment) {
  return "<types:acceptLevel>" + xmlEscape(appointment.acceptLevel) + "</types:acceptLevel><types:allDayEvent>" +
         (appointment.allDay ? "1" : "0") + "</types:allDayEvent>";
}

std::string filterEntry(std::string_view field, std::string_view op, std::string_view value) {
  return "<types:element xsi:type=\"types:FilterEntry\"><types:op>" + std::string(op) + "</types:op><types:field>" +
         std::string(field) + "</types:field><types:value>" + xmlEscape(value) + "</types:value></types:element>";
}

}  // namespace

asio::awaitable<std::optional<std::string>> createAppointment(GroupWiseSession& session, NewAppointment appointment) {
  // Required attendees, optional ones, blind copies, then the organiser (the user), unless
  // already invited: GroupWise lists the organiser among the attendees of a meeting.
  std::vector<Recipient> recipients;
  for (const auto& a : appointment.attendees) recipients.push_back({a, "TO"});
  for (const auto& a : appointment.optional) recipients.push_back({a, "CC"});
  for (const auto& a : appointment.blind) recipients.push_back({a, "BC"});
  const MIMEMessage::Address organiser{session.displayName(), session.email()};
  if (!recipients.empty() && !organiser.email.empty()) {
    const std::string own = unicodeLower(organiser.email);
    bool invited = std::any_of(recipients.begin(), recipients.end(),
                               [&](const Recipient& r) { return unicodeLower(r.address.email) == own; });
    if (!invited) recipients.push_back({organiser, "TO"});
  }

  std::string item = "<item xsi:type=\"types:Appointment\"><types:container>" + xmlEscape(appointment.calendarID) +
                     "</types:container><types:source>" + (recipients.empty() ? "personal" : "sent") +
                     "</types:source><types:subject>" + xmlEscape(appointment.subject) + "</types:subject>";
  if (!recipients.empty()) {
    item += "<types:distribution><types:recipients>";
    for (const auto& r : recipients) item += recipientXML(r);
    item += "</types:recipients></types:distribution>";
  }
  const std::string_view notes = trimWhitespaceAndNewlines(appointment.notes);
  if (!notes.empty()) item += plainTextMessage(notes);
  item += appointment.recurrenceXML;
  item += timesXML(appointment);
  item += acceptLevelXML(appointment);
  if (!appointment.place.empty()) item += "<types:place>" + xmlEscape(appointment.place) + "</types:place>";
  item += "</item>";

  GWElement response = co_await session.call("sendItemRequest", std::move(item));
  co_return createdID(*response);
}

asio::awaitable<void> modifyAppointment(GroupWiseSession& session, std::string id, NewAppointment appointment,
                                        bool withNotes) {
  // Unlike creating, the place is always sent (an empty one clears it), and so are the notes
  // when asked for, as they are. Notes not asked for stay out: the stored description may be
  // HTML, and writing back its plain text would lose the formatting.
  std::string body = "<id>" + xmlEscape(id) + "</id><updates><types:update xsi:type=\"types:Appointment\">" +
                     "<types:subject>" + xmlEscape(appointment.subject) + "</types:subject>";
  if (withNotes) body += plainTextMessage(appointment.notes);
  body += timesXML(appointment) + acceptLevelXML(appointment) + "<types:place>" + xmlEscape(appointment.place) +
          "</types:place></types:update></updates>";
  co_await session.call("modifyItemRequest", std::move(body));
}

asio::awaitable<void> answer(GroupWiseSession& session, std::string id, bool accept, std::string level,
                             std::string comment) {
  std::string body = "<items><types:item>" + xmlEscape(id) + "</types:item></items>";
  const std::string_view trimmed = trimWhitespaceAndNewlines(comment);
  if (!trimmed.empty()) body += "<comment>" + xmlEscape(trimmed) + "</comment>";
  if (accept) body += "<acceptLevel>" + xmlEscape(level) + "</acceptLevel>";
  co_await session.call(accept ? "acceptRequest" : "declineRequest", std::move(body));
}

namespace {

// Appointments that start before the window ends and end after it starts (both strictly).
std::string appointmentsBody(const std::string& folderID, TimePoint from, TimePoint to) {
  return "<container>" + xmlEscape(folderID) + "</container>\n<view>" + std::string(calendarView) +
         "</view>\n<filter><types:element xsi:type=\"types:FilterGroup\"><types:op>and</types:op>" +
         filterEntry("@type", "eq", "Appointment") + filterEntry("startDate", "lt", isoUTC(to)) +
         filterEntry("endDate", "gt", isoUTC(from)) + "</types:element></filter>\n<count>-1</count>";
}

std::vector<GWItem> appointmentsOf(const XMLNode& response) {
  std::vector<GWItem> result;
  if (const XMLNode* items = response.child("items")) {
    // A listing runs to thousands of items, each large: no item is moved for the list to grow.
    result.reserve(items->children.size());
    for (const XMLNode* element : items->all("item")) {
      auto item = GWItem::read(*element);
      if (item && item->appointment) result.push_back(std::move(*item));
    }
  }
  return result;
}

}  // namespace

asio::awaitable<std::vector<GWItem>> appointments(GroupWiseSession& session, std::string folderID, TimePoint from,
                                                  TimePoint to) {
  GWElement response = co_await session.call("getItemsRequest", appointmentsBody(folderID, from, to));
  co_return appointmentsOf(*response);
}

asio::awaitable<AppointmentsAnswer> appointmentsIfChanged(GroupWiseSession& session, std::string folderID,
                                                          TimePoint from, TimePoint to, std::string previousDigest) {
  auto answer = co_await session.callUnlessUnchanged("getItemsRequest", appointmentsBody(folderID, from, to),
                                                     std::move(previousDigest));
  AppointmentsAnswer result{std::nullopt, std::move(answer.digest)};
  if (answer.element) result.items = appointmentsOf(**answer.element);
  co_return result;
}

}  // namespace kw::gw
