// The task operations: the user's tasks from the checklist and the calendar, and creating,
// changing and completing a task. Task dates travel as local days ("yyyy-MM-dd").
#pragma once

#include "groupwise/session_fwd.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kw::gw {

// The tasks of the checklist folder, then those of the calendar folder not already listed (the
// same task seen in both, under ids that agree before the first colon, comes once, as its
// checklist copy). A folder given as none is passed over; with neither nothing is sent. One
// failing request fails the whole listing.
asio::awaitable<std::vector<GWItem>> tasks(GroupWiseSession& session, std::optional<std::string> checklistID,
                                           std::optional<std::string> calendarID);

// A personal task; the notes only when not empty, the dates only when given, the priority
// ("A1", "B1", "C1", ...) only when not empty. Returns the new id, or none when the answer
// names none.
asio::awaitable<std::optional<std::string>> createTask(GroupWiseSession& session, std::string subject,
                                                       std::string notes, std::optional<TimePoint> start,
                                                       std::optional<TimePoint> due, std::string priority);

// The dates a change removes from a task.
struct ClearedDates {
  bool start = false;
  bool due = false;
};

// Changes a task in place: subject and notes always, the dates only when given, the priority
// only when not empty; what is not given stays as stored. A date to be removed goes into the
// change's delete section: left out of the update, GroupWise would keep it.
asio::awaitable<void> modifyTask(GroupWiseSession& session, std::string id, std::string subject, std::string notes,
                                 std::optional<TimePoint> start, std::optional<TimePoint> due, std::string priority,
                                 ClearedDates cleared = {});

asio::awaitable<void> setTask(GroupWiseSession& session, std::string id, bool completed);

}  // namespace kw::gw
