// Writing appointments: CreateItem of calendar items and meeting responses, and the change of
// an appointment that UpdateItem hands over. A plain value made per request (the session, the
// GroupWise id of the user's calendar, the folder tree, the request's zone); it keeps nothing
// between requests. Every operation reports each item's failure inside its answer and never
// throws.
//
// Files: appointments.cpp, recurrence.cpp, meeting_responses.cpp, update_appointment.cpp.
#pragma once

#include "ews/folder_tree.hpp"
#include "ews/request_times.hpp"
#include "groupwise/models.hpp"
#include "groupwise/session_fwd.hpp"
#include "mail/mime_message.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

struct EWSRequest;

struct CalendarWriting {
  std::shared_ptr<GroupWiseSession> session;
  std::optional<std::string> calendarFolderID;  // the distinguished calendar's GroupWise id
  FolderTree tree;                              // the appointment update's: the calendar and the trash
  // The zone of the request's TimeZoneContext, for times without an offset.
  RequestZone timeZone;

  CalendarWriting(std::shared_ptr<GroupWiseSession> session, std::optional<std::string> calendarFolderID,
                  FolderTree tree, RequestZone timeZone = std::nullopt)
      : session(std::move(session)),
        calendarFolderID(std::move(calendarFolderID)),
        tree(std::move(tree)),
        timeZone(std::move(timeZone)) {}
  // The request's session, zone and tree, and the calendar of the tree.
  explicit CalendarWriting(const EWSRequest& request);

  // CreateItem's answer for calendar items: one appointment each, in the calendar the request
  // names with a folder id, else the user's. The request element must outlive the call.
  asio::awaitable<std::string> createAppointments(const XMLNode& request, std::vector<const XMLNode*> items) const;
  // CreateItem's answer for meeting responses (AcceptItem, TentativelyAcceptItem, DeclineItem).
  asio::awaitable<std::string> answerInvitations(std::vector<const XMLNode*> items) const;

  // What the appointment update hands back: its UpdateItem response message; or, when the item
  // it read is a task kept in the calendar, that task (with whatever body it read) for the task
  // update to change, and no message.
  struct AppointmentUpdate {
    std::string message;
    std::optional<GWItem> task;

    AppointmentUpdate() = default;
    // Implicit: every message the update answers is one.
    AppointmentUpdate(std::string message) : message(std::move(message)) {}
    explicit AppointmentUpdate(GWItem task) : task(std::move(task)) {}
  };
  // One UpdateItem response message for an ItemChange of the appointment `id` (a GroupWise item
  // id). Changed in place; or, when invitations may be sent (`sendInvites`), the user organises
  // the meeting and the change is one its attendees see, created anew with its attendees, then
  // the old one retracted and trashed. A meeting the user received is always changed in place,
  // and one in the trash is never sent anew. Never throws.
  asio::awaitable<AppointmentUpdate> updateAppointment(std::string id, const XMLNode& change, bool sendInvites) const;

  // EWS LegacyFreeBusyStatus -> GroupWise accept level ("Busy" for anything unknown or none).
  static std::string acceptLevel(std::optional<std::string_view> status);
  // The Attendee children of a RequiredAttendees or OptionalAttendees element, those with an
  // address; duplicates kept.
  // BeyondLimits for a list of more than MIMEMessage::maxRecipients attendees.
  static std::vector<MIMEMessage::Address> attendees(const XMLNode* list);
  // The message for a meeting of more attendees than MIMEMessage::maxRecipients.
  static std::string tooManyAttendees(std::string_view operation);
  // The GroupWise recurrence rule of an EWS Recurrence element, or none for a series GroupWise
  // cannot be given (relative patterns, no pattern, a day of the month other than a number from
  // 1 to 31). Whatever the client wrote in it is escaped or checked.
  static std::optional<std::string> groupWiseRule(const XMLNode& recurrence);

  // The comment of a meeting response that proposes another time: the German sentence naming
  // the time on the gateway's clock, an empty line, then the notes.
  static std::string proposalComment(TimePoint start, TimePoint end, std::string_view notes);

 private:
  // The calendar a CreateItem names with a folder id, else the user's calendar.
  std::optional<std::string> targetCalendar(const XMLNode& request) const;
};

}  // namespace kw
