// Changing an appointment. GroupWise changes an appointment in place without its attendees and
// without telling them; a change that must reach the attendees is made by creating the changed
// meeting anew (GroupWise sends the invitations), then retracting and trashing the old one.
// Sending anew resets the attendees' answers and drops the meeting's attachments, so it is done
// only for what attendees see (subject, times, all-day flag, place, description, attendees).
// Only the organiser may do that: a meeting the user received is changed in place, so that no
// one else's meeting goes out under the user's name and the user's copy is not trashed.

#include "ews/calendar/calendar_writing.hpp"

#include "platform/error_text.hpp"
#include "ews/writing.hpp"
#include "ews/notes.hpp"
#include "ews/request_times.hpp"
#include "groupwise/calendar_operations.hpp"
#include "groupwise/session.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/groupwise_error.hpp"
#include "groupwise/mail_operations.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/output_line.hpp"
#include "platform/text.hpp"

#include <set>

namespace kw {

namespace {

using Addresses = std::vector<MIMEMessage::Address>;

// A failed GroupWise step of the update: "Termin ändern" (in place) or "Besprechung senden"
// (the new version).
struct Step {
  std::string name;
  std::exception_ptr error;

  std::string description() const { return name + ": " + errorText(error); }
};

// The addresses, lower-cased (not trimmed), without the user's own.
std::set<std::string> emails(const Addresses& list, const std::string& own) {
  std::set<std::string> out;
  for (const auto& address : list) {
    std::string email = unicodeLower(address.email);
    if (email != own) out.insert(std::move(email));
  }
  return out;
}

std::string_view trimmedText(const XMLNode* node) {
  return node ? trimWhitespaceAndNewlines(node->text) : std::string_view();
}

bool flagOf(const XMLNode* node) {
  if (!node) return false;
  std::string text = unicodeLower(trimWhitespaceAndNewlines(node->text));
  return text == "true" || text == "1";
}

// The appointment as stored, as the working copy the updates apply to. A re-created meeting
// carries no recurrence.
gw::NewAppointment workingCopy(const GWItem& item, std::string calendarID) {
  gw::NewAppointment copy;
  copy.calendarID = std::move(calendarID);
  copy.subject = item.subject;
  copy.start = item.appointment->start;
  copy.end = item.appointment->end;
  copy.allDay = item.appointment->allDay;
  copy.place = item.appointment->place;
  copy.acceptLevel = item.appointment->acceptLevel;
  if (std::optional<GWBody> body = item.body()) copy.notes = body->html ? plainFromHTML(body->text) : body->text;
  for (const auto& recipient : item.recipients) {
    const std::string kind = unicodeLower(recipient.kind);
    (kind == "cc"   ? copy.optional
     : kind == "bc" ? copy.blind
                    : copy.attendees)
        .push_back({recipient.name, recipient.email});
  }
  return copy;
}

struct Applied {
  bool attendeesTouched = false;
  bool bodyTouched = false;
  bool storedNotesKept = true;  // the notes still hold the stored description (appended to or not)
};

// The zones the change's Start and End are read in when they carry no offset.
struct Zones {
  RequestZone start, end;
};

// One update of the change; later updates of a field win over earlier ones.
void apply(gw::NewAppointment& appointment, const XMLNode& update, Applied& applied, const Zones& zones) {
  const XMLNode* fieldURI = update.child("FieldURI");
  const std::string* attribute = fieldURI ? fieldURI->attribute("FieldURI") : nullptr;
  std::string_view field = attribute ? std::string_view(*attribute) : std::string_view();
  const bool deletion = update.name == "DeleteItemField";
  const bool append = update.name == "AppendToItemField";
  const XMLNode* value = writing::valueOf(update);
  // A set or append without a value says nothing; read as one, it would clear the field.
  if (!deletion && !value) return;
  auto child = [&](std::string_view name) { return value ? value->child(name) : nullptr; };

  if (field == "item:Subject") {
    if (deletion) appointment.subject.clear();
    else if (const XMLNode* subject = child("Subject")) appointment.subject = std::string(trimmedText(subject));
  } else if (field == "item:Body") {
    if (value && value->child("Body")) {
      std::string text = notesOf(*value).value_or("");
      // An append keeps the stored description (as plain text, as every written one is).
      if (append) {
        appointment.notes = writing::appendedText(std::move(appointment.notes), text);
      } else {
        appointment.notes = std::move(text);
        applied.storedNotesKept = false;
      }
      applied.bodyTouched = true;
    } else if (deletion) {
      appointment.notes.clear();
      applied.storedNotesKept = false;
      applied.bodyTouched = true;
    }
  } else if (field == "calendar:Start" || field == "calendar:End") {
    const bool start = field == "calendar:Start";
    if (const XMLNode* moment = deletion ? nullptr : child(start ? "Start" : "End"))
      if (std::optional<TimePoint> parsed = requestTime(trimmedText(moment), start ? zones.start : zones.end))
        (start ? appointment.start : appointment.end) = *parsed;
  } else if (field == "calendar:Location") {
    if (deletion) appointment.place.clear();
    else if (const XMLNode* location = child("Location")) appointment.place = std::string(trimmedText(location));
  } else if (field == "calendar:IsAllDayEvent") {
    appointment.allDay = !deletion && flagOf(child("IsAllDayEvent"));
  } else if (field == "calendar:LegacyFreeBusyStatus") {
    appointment.acceptLevel = CalendarWriting::acceptLevel(deletion ? "" : trimmedText(child("LegacyFreeBusyStatus")));
  } else if (field == "calendar:RequiredAttendees" || field == "calendar:OptionalAttendees") {
    const bool required = field == "calendar:RequiredAttendees";
    Addresses list = CalendarWriting::attendees(child(required ? "RequiredAttendees" : "OptionalAttendees"));
    Addresses& target = required ? appointment.attendees : appointment.optional;
    if (deletion) target.clear();
    else if (append) target.insert(target.end(), list.begin(), list.end());
    else target = std::move(list);
    applied.attendeesTouched = true;
  }
}

// Whether the attendees would see a difference between the two versions of a meeting (its
// attendee lists aside).
bool differsForAttendees(const gw::NewAppointment& a, const gw::NewAppointment& b) {
  return a.subject != b.subject || a.start != b.start || a.end != b.end || a.allDay != b.allDay || a.place != b.place ||
         a.notes != b.notes;
}

}  // namespace

asio::awaitable<CalendarWriting::AppointmentUpdate> CalendarWriting::updateAppointment(std::string id,
                                                                                       const XMLNode& change,
                                                                                       bool sendInvites) const {
  // A body part that cannot be fetched fails only a change that writes the stored description
  // (below): an in-place change leaves the description alone unless the client changes it.
  writing::Outcome<GWItem> stored = co_await writing::attempt(gw::item(*session, id));
  if (stored.failure)
    co_return writing::updateError("ErrorItemNotFound",
                                   "Termin gibt es in GroupWise nicht mehr (" + errorText(stored.failure) + ").");
  const GWItem& item = *stored.value;
  // A task kept in the calendar has an id of the calendar, so a change naming only item fields
  // (a removed body or importance) arrives here; it is the task update's.
  if (!item.appointment && item.task) co_return AppointmentUpdate(std::move(*stored.value));
  if (!item.appointment) co_return writing::updateError("ErrorItemNotFound", "Kein Termin.");

  const GWFolder* calendar = tree.distinguished("calendar");
  gw::NewAppointment appointment = workingCopy(item, calendar ? calendar->id : gw::containerOfItem(id).value_or(""));
  const bool hadRecipients = !item.recipients.empty();
  gw::NewAppointment before = appointment;
  if (before.end < before.start) before.end = before.start;

  // A client sets the zone as a field of its own, beside Start and End.
  const Zones zones{calendarItemZone(change, ZoneSearch::descendants, false, timeZone),
                    calendarItemZone(change, ZoneSearch::descendants, true, timeZone)};
  Applied applied;
  bool tooMany = false;
  try {
    if (const XMLNode* updates = change.child("Updates"))
      for (const XMLNode* update : updates->children) apply(appointment, *update, applied, zones);
  } catch (const MIMEMessage::BeyondLimits&) {
    tooMany = true;
  }
  if (tooMany) co_return CalendarWriting::tooManyAttendees("UpdateItem");
  if (appointment.end < appointment.start) appointment.end = appointment.start;

  // The user is the organiser, never one of the attendees GroupWise is to invite.
  const std::string own = unicodeLower(session->email());
  std::erase_if(appointment.attendees, [&](const auto& a) { return unicodeLower(a.email) == own; });
  // Blind copies are shown to no client, so no list the client sets names them: they stay, as
  // blind copies, unless the client now invites the same address openly.
  std::set<std::string> visible = emails(appointment.attendees, own);
  visible.merge(emails(appointment.optional, own));
  std::erase_if(appointment.blind, [&](const auto& a) { return visible.contains(unicodeLower(a.email)); });

  bool attendeesChanged = false;
  if (applied.attendeesTouched) {
    Addresses stored;
    for (const auto& recipient : item.recipients) stored.push_back({recipient.name, recipient.email});
    Addresses now = appointment.attendees;
    now.insert(now.end(), appointment.optional.begin(), appointment.optional.end());
    now.insert(now.end(), appointment.blind.begin(), appointment.blind.end());
    attendeesChanged = emails(stored, own) != emails(now, own);
  }
  const bool organised = unicodeLower(item.appointment->source) == "sent" || !hadRecipients;
  const bool recreate = sendInvites && organised &&
                        (!appointment.attendees.empty() || !appointment.optional.empty() ||
                         !appointment.blind.empty() || hadRecipients) &&
                        (attendeesChanged || (hadRecipients && differsForAttendees(before, appointment)));
  // A meeting in the trash has been sent anew or cancelled already: a client's retry with its
  // id, or a second change made side by side, would send it out once more.
  const GWFolder* trash = tree.distinguished("deleteditems");
  if (recreate && item.liesInTrash(trash ? trash->id : std::string()))
    co_return writing::updateError("ErrorItemNotFound", "Der Termin liegt im Papierkorb; er wird nicht neu versandt.");

  // Attendees are written only when the client changes them or the meeting goes out anew: a
  // stored meeting beyond the bound can still be changed in place.
  const std::size_t recipients = appointment.attendees.size() + appointment.optional.size() + appointment.blind.size();
  if ((applied.attendeesTouched || recreate) && recipients > MIMEMessage::maxRecipients)
    co_return CalendarWriting::tooManyAttendees("UpdateItem");
  // The re-created meeting carries the stored description, and so does an appended body: then
  // all of it must be at hand, or GroupWise would get it cut short.
  if (item.bodyIncomplete && applied.storedNotesKept && (recreate || applied.bodyTouched))
    co_return writing::incompleteBody();

  std::optional<Step> failed;
  std::string answered = id;
  if (!recreate) {
    auto modified = gw::modifyAppointment(*session, id, std::move(appointment), applied.bodyTouched);
    if (auto error = co_await writing::attempt(std::move(modified))) failed = Step{"Termin ändern", error};
  } else {
    auto created = co_await writing::attempt(gw::createAppointment(*session, std::move(appointment)));
    if (created.failure) {
      failed = Step{"Besprechung senden", created.failure};
    } else if (const std::optional<std::string>& newID = *created.value; !newID) {
      // Without the new meeting's id nothing shows that it exists: the old one stays.
      failed = Step{"Besprechung senden", std::make_exception_ptr(GroupWiseError::invalidResponse())};
    } else {
      answered = *newID;
      // The old meeting goes only once the new one exists; failures here leave both in place.
      if (hadRecipients) co_await writing::attempt(gw::retract(*session, id, gw::Retraction::resent));
      co_await writing::attempt(gw::trash(*session, id));
    }
  }

  if (failed) {
    std::string description = failed->description();
    const bool withAttendees = !change.descendants("Attendee").empty();
    printOutputLine(std::string("Termin ändern fehlgeschlagen (") +
                    (withAttendees ? "mit Teilnehmern" : "ohne Teilnehmer") + "): " + description);
    co_return writing::updateError("ErrorItemSave", "GroupWise hat die Änderung nicht angenommen: " + description);
  }
  // After a re-creation the new meeting: the old one lies in the trash, and a further change
  // made with its id would start from the old version.
  co_return EWSXML::success("UpdateItem",
                            writing::itemsWith("CalendarItem", answered) + std::string(writing::noConflicts));
}

}  // namespace kw
