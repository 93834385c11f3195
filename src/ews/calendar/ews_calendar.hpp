// The calendar service: FindItem with a calendar view and SyncFolderItems of calendar folders,
// and the writer of CalendarItem elements (also for GetItem). The user's main calendar also
// shows the meeting invitations still waiting in the inbox, with EWS ids of kind "C".
//
// A plain value made for one request by the mail item service and dropped after the call.
// Writers: calendar_items.cpp; view and synchronisation: calendar_view.cpp.
#pragma once

#include "ews/calendar/calendar_readings.hpp"
#include "ews/ews_shape.hpp"
#include "ews/ews_xml.hpp"
#include "ews/folder_tree.hpp"
#include "ews/limits.hpp"
#include "ews/request_times.hpp"
#include "groupwise/models.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kw {

namespace asio = boost::asio;

class GroupWiseSession;

struct EWSCalendar {
  std::shared_ptr<GroupWiseSession> session;
  GWIdentity identity;                          // the mailbox owner: organiser of what the owner sent
  std::optional<std::string> calendarFolderID;  // the distinguished calendar
  std::optional<std::string> mailboxFolderID;   // the distinguished inbox
  // The inbox appointments the last invitation merge added to a list; the writer gives them ids
  // of kind "C". GetItem of a "C" id sets it to that item's id.
  std::set<std::string, std::less<>> invitationIDs;
  // FindItem writes no further appointment once its answer is this long (the mail item
  // service's bound; smaller in tests).
  std::size_t answerLimit = limits::answerBytes;
  RequestZone timeZone = std::nullopt;  // the request's TimeZoneContext, for the view's dates
  // Where the calls of one synchronisation round find what its first call read; none: each
  // call reads anew.
  CalendarReadings* readings = &CalendarReadings::shared();

  // The session's identity and the tree's distinguished calendar and inbox.
  static EWSCalendar of(std::shared_ptr<GroupWiseSession> session, const FolderTree& tree);
  // For one item operation: the mailbox owner, answer limit and zone of its request besides.
  static EWSCalendar of(std::shared_ptr<GroupWiseSession> session, const FolderTree& tree, GWIdentity identity,
                        std::size_t answerLimit, RequestZone timeZone);

  // The appointments of the folder overlapping the window; for the main calendar followed by the
  // pending invitations of the inbox (which become `invitationIDs`). A failing calendar query is
  // thrown; a failing inbox query counts as an empty inbox.
  asio::awaitable<std::vector<GWItem>> appointments(GWFolder folder, TimePoint from, TimePoint to);

 private:
  // The merge of the two listings, pointing into them: the calendar's items, then the inbox's
  // pending invitations (which become `invitationIDs`).
  std::vector<const GWItem*> mergeInvitations(const std::vector<GWItem>& calendar, const std::vector<GWItem>* inbox);
  // The listings of a synchronisation call, from the round's kept reading (none: the round
  // begins) while GroupWise tells of no change.
  asio::awaitable<CalendarReadings::Reading> syncReading(const GWFolder& folder,
                                                         std::optional<CalendarReadings::Reading> kept);

 public:
  // One FindItem response message (a RootFolder with the view's items, earliest first, as many
  // as MaxEntriesReturned and the answer limit let in); reads ItemShape and CalendarView of the
  // request. The request element must outlive the call.
  asio::awaitable<std::string> findItem(const XMLNode& request, GWFolder folder);
  // The complete SyncFolderItems response; reads ItemShape, MaxChangesReturned and SyncState.
  asio::awaitable<std::string> syncFolderItems(const XMLNode& request, GWFolder folder);

  // One t:CalendarItem element, or "" for an item without appointment details. The summary form
  // (lists) gets the id of the listed folder; the detailed form (GetItem) none, and adds body,
  // attachments and attendees. Makes no call, never fails.
  std::string calendarItemXML(const GWItem& item, const std::optional<std::string>& folderID, const EWSShape& shape,
                              bool detailed) const;
  // The same element appended to `out`, for writers of long lists.
  void appendCalendarItemXML(std::string& out, const GWItem& item, const std::optional<std::string>& folderID,
                             const EWSShape& shape, bool detailed) const;

  // The content change key: what the item shows (times, subject, place, accept level, answer,
  // all-day flag, description, attendees). The constant key for an item without appointment
  // details.
  static std::string changeKey(const GWItem& item);

  // GroupWise accept level -> LegacyFreeBusyStatus ("Free", "Tentative", "OOF", else "Busy").
  static std::string freeBusy(std::string_view acceptLevel);
};

}  // namespace kw
