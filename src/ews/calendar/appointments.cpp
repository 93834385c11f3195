// Appointments from CreateItem: one GroupWise appointment per CalendarItem, with its attendees
// when invitations are to be sent (GroupWise sends them) and a simple recurrence.
#include "ews/calendar/calendar_writing.hpp"

#include "ews/ews_request.hpp"
#include "ews/writing.hpp"
#include "platform/error_text.hpp"
#include "ews/notes.hpp"
#include "ews/request_times.hpp"
#include "groupwise/calendar_operations.hpp"
#include "platform/output_line.hpp"
#include "platform/text.hpp"

namespace kw {

namespace {

// A missing element and an empty one both come back as "", so callers that must tell them apart
// have to look at the node itself.
std::string trimmedText(const XMLNode* node) {
  return node ? std::string(trimWhitespaceAndNewlines(node->text)) : std::string();
}

// Gives nothing both for a missing element and for a text requestTime cannot read, so the caller
// needs one check for the two cases. The zone matters for times written without an offset.
std::optional<TimePoint> momentOf(const XMLNode* node, const RequestZone& zone) {
  return node ? requestTime(trimWhitespaceAndNewlines(node->text), zone) : std::nullopt;
}

// XML booleans may be written as words or digits, so "true" and "1" both count, in any case. A
// missing element or any other text is false.
bool flagOf(const XMLNode* node) {
  if (!node) return false;
  std::string text = unicodeLower(trimWhitespaceAndNewlines(node->text));
  return text == "true" || text == "1";
}

}  // namespace

// The delegated constructor has to run first, because the body looks the calendar up in the tree
// it stored. If the tree has no distinguished calendar, the folder id stays as that constructor
// left it, and targetCalendar then depends on the folder the request names.
CalendarWriting::CalendarWriting(const EWSRequest& request)
    : CalendarWriting(request.session, std::nullopt, request.folderTree(), request.timeZone) {
  if (const GWFolder* calendar = tree.distinguished("calendar")) calendarFolderID = calendar->id;
}

// The reverse of EWSCalendar::freeBusy: "OOF" becomes "OutOfOffice", and the comparison ignores
// case. No status, an empty one or one without a counterpart here, such as "NoData", gives "Busy".
std::string CalendarWriting::acceptLevel(std::optional<std::string_view> status) {
  std::string lower = status ? unicodeLower(*status) : std::string();
  if (lower == "free") return "Free";
  if (lower == "tentative") return "Tentative";
  if (lower == "oof") return "OutOfOffice";
  return "Busy";
}

std::vector<MIMEMessage::Address> CalendarWriting::attendees(const XMLNode* list) {
  std::vector<MIMEMessage::Address> out;
  if (!list) return out;
  const std::vector<const XMLNode*> all = list->all("Attendee");
  // Counts the raw entries before any is copied, so an oversized list is given up early. Entries
  // that the loop would skip for lack of an address count here too. The exception is caught in
  // createAppointments.
  MIMEMessage::checkRecipients(all.size());
  for (const XMLNode* attendee : all) {
    const XMLNode* mailbox = attendee->child("Mailbox");
    if (!mailbox) continue;
    std::string email = trimmedText(mailbox->child("EmailAddress"));
    // An attendee without an address is left out silently; the rest of the list still goes
    // through.
    if (email.empty()) continue;
    out.push_back({trimmedText(mailbox->child("Name")), std::move(email)});
  }
  return out;
}

std::string CalendarWriting::tooManyAttendees(std::string_view operation) {
  return EWSXML::error(operation, "ErrorExceededMaxRecipientLimit",
                       "Der Termin hat mehr als " + std::to_string(MIMEMessage::maxRecipients) +
                           " Teilnehmer; Kestrowin nimmt so viele nicht an.",
                       "<m:Items/>");
}

// A FolderId counts only when it decodes to an id of kind "F". With any other id, or none, the
// appointment goes to the user's own calendar, and the result is empty when that is not known
// either.
std::optional<std::string> CalendarWriting::targetCalendar(const XMLNode& request) const {
  if (const XMLNode* folderID = request.at({"SavedItemFolderId", "FolderId"})) {
    auto id = EWSId::decode(*folderID);
    if (id && id->kind == "F") return id->value;
  }
  return calendarFolderID;
}

// Each item adds exactly one message, in request order, whether it succeeds or fails, so the
// client can match answers to items by position. A refused item ends with continue and leaves the
// following ones untouched.
asio::awaitable<std::string> CalendarWriting::createAppointments(const XMLNode& request,
                                                                 std::vector<const XMLNode*> items) const {
  const std::string* invitations = request.attribute("SendMeetingInvitations");
  // Without the attribute no attendees are handed to GroupWise, just as with "SendToNone"; any
  // other value, such as "SendToAllAndSaveCopy", passes them on.
  const bool sendInvitations = invitations && *invitations != "SendToNone";
  const std::optional<std::string> calendar = targetCalendar(request);

  std::vector<std::string> messages;
  for (const XMLNode* item : items) {
    if (item->name != "CalendarItem" || !calendar) {
      messages.push_back(writing::createError("ErrorFolderNotFound", "Kein Kalender gefunden."));
      continue;
    }
    // Stays empty for an item without a Recurrence, which makes it a single appointment.
    std::string rule;
    if (const XMLNode* recurrence = item->child("Recurrence")) {
      std::optional<std::string> groupWise = groupWiseRule(*recurrence);
      if (!groupWise) {
        // EWS has no code "ErrorInvalidRecurrence": a client that reads the answer against the
        // schema would fail on it; the schema's own code for a series it cannot take is this one.
        messages.push_back(writing::createError(
            "ErrorUnsupportedRecurrence",
            "Diese Art von Serie (z. B. „jeden zweiten Dienstag im Monat“) kann GroupWise über SOAP nicht anlegen."));
        continue;
      }
      rule = std::move(*groupWise);
    }
    // Start and end each look up their own zone in the item's children (the flag is false for the
    // start, true for the end), with the request's zone handed in for both.
    std::optional<TimePoint> start = momentOf(item->child("Start"),
                                              calendarItemZone(*item, ZoneSearch::children, false, timeZone));
    std::optional<TimePoint> end = momentOf(item->child("End"),
                                            calendarItemZone(*item, ZoneSearch::children, true, timeZone));
    if (!start || !end) {
      messages.push_back(writing::createError("ErrorInvalidRequest", "Beginn oder Ende fehlt."));
      continue;
    }

    gw::NewAppointment appointment;
    appointment.calendarID = *calendar;
    appointment.subject = trimmedText(item->child("Subject"));
    appointment.start = *start;
    // An end before the start is raised to the start: 10:00 to 09:00 is stored as 10:00 to 10:00,
    // never as a negative length.
    appointment.end = std::max(*start, *end);
    appointment.allDay = flagOf(item->child("IsAllDayEvent"));
    appointment.place = trimmedText(item->child("Location"));
    // A missing status reads as "", which gives "Busy" as nothing does.
    appointment.acceptLevel = acceptLevel(trimmedText(item->child("LegacyFreeBusyStatus")));
    appointment.notes = notesOf(*item).value_or("");
    if (sendInvitations) {
      try {
        appointment.attendees = attendees(item->child("RequiredAttendees"));
        appointment.optional = attendees(item->child("OptionalAttendees"));
        // Each list was checked alone, but two lists within the limit can exceed it together, so
        // the sum is checked as well. The try block keeps the exception to this item.
        MIMEMessage::checkRecipients(appointment.attendees.size() + appointment.optional.size());
      } catch (const MIMEMessage::BeyondLimits&) {
        messages.push_back(tooManyAttendees("CreateItem"));
        continue;
      }
    }
    appointment.recurrenceXML = std::move(rule);

    // A failure comes back as a value instead of an exception, so it becomes this item's error
    // message and the loop carries on with the next item.
    auto created = co_await writing::attempt(gw::createAppointment(*session, std::move(appointment)));
    if (created.failure) {
      std::string description = errorText(created.failure);
      printOutputLine("Termin anlegen fehlgeschlagen: " + description);
      messages.push_back(writing::createError("ErrorCreateItemAccessDenied",
                                              "GroupWise hat den Termin nicht angenommen: " + description));
    } else {
      // GroupWise can accept the appointment without naming its id. That is still a success,
      // answered with an empty Items element.
      const std::optional<std::string>& id = *created.value;
      messages.push_back(
          EWSXML::success("CreateItem", id ? writing::itemsWith("CalendarItem", *id) : "<m:Items></m:Items>"));
    }
  }
  co_return EWSXML::response("CreateItem", messages);
}

}  // namespace kw
