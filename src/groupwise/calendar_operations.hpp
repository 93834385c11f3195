// The calendar operations: creating and changing appointments, answering invitations, and the
// appointments of a calendar folder over a time window.
#pragma once

#include "groupwise/session_fwd.hpp"
#include "mail/mime_message.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kw::gw {

// The appointment the item-writing services hand over to create or change.
struct NewAppointment {
  std::string calendarID;  // the calendar folder that receives it (creating only)
  std::string subject;
  TimePoint start;
  TimePoint end;
  bool allDay = false;
  std::string place;                            // may be empty
  std::string acceptLevel = "Busy";             // "Free", "Tentative", "Busy" or "OutOfOffice"
  std::string notes;                            // plain text; may be empty
  std::vector<MIMEMessage::Address> attendees;  // required, in order
  std::vector<MIMEMessage::Address> optional;   // optional, in order
  std::vector<MIMEMessage::Address> blind;      // blind copies, in order (kept from a stored meeting)
  std::string recurrenceXML;                    // a whole GroupWise recurrence element, or empty
};

// Creates the appointment in its calendar (sendItemRequest: GroupWise sends the invitations when
// it has attendees; the user is then added as an attendee too). Returns the new item's id, or
// none when the answer names none.
asio::awaitable<std::optional<std::string>> createAppointment(GroupWiseSession& session, NewAppointment appointment);

// Changes subject, times, accept level, all-day flag and place of an appointment in place, and
// its notes when `withNotes` (otherwise the stored description is left as it is). Attendees,
// calendar and recurrence are not sent; no invitation goes out.
asio::awaitable<void> modifyAppointment(GroupWiseSession& session, std::string id, NewAppointment appointment,
                                        bool withNotes);

// Accepts (with the accept level) or declines an invitation, with an optional comment.
asio::awaitable<void> answer(GroupWiseSession& session, std::string id, bool accept, std::string level,
                             std::string comment);

// The appointments of a folder that start before `to` and end after `from`, in GroupWise's
// order; items without readable appointment details are left out.
asio::awaitable<std::vector<GWItem>> appointments(GroupWiseSession& session, std::string folderID, TimePoint from,
                                                  TimePoint to);

// The same, unless GroupWise answers byte for byte as it did when the list of `previousDigest`
// was read (then `items` is empty).
struct AppointmentsAnswer {
  std::optional<std::vector<GWItem>> items;
  std::string digest;
};
asio::awaitable<AppointmentsAnswer> appointmentsIfChanged(GroupWiseSession& session, std::string folderID,
                                                          TimePoint from, TimePoint to, std::string previousDigest);

}  // namespace kw::gw
