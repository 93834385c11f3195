// The calendar view (FindItem with a CalendarView) and the synchronisation of calendar folders,
// both over the invitation merge: the folder's appointments, and for the main calendar the
// invitations still waiting in the inbox.
#include "ews/calendar/ews_calendar.hpp"

#include "ews/change_key_sync_state.hpp"
#include "ews/content_change_key.hpp"
#include "ews/ews_xml.hpp"
#include "ews/limits.hpp"
#include "ews/request_times.hpp"
#include "groupwise/calendar_operations.hpp"
#include "groupwise/session.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <limits>

namespace kw {

namespace {

struct Window {
  TimePoint from;
  TimePoint to;
};

Window defaultWindow() {
  const TimePoint now = std::chrono::system_clock::now();
  return {now - limits::calendarWindowBack, now + limits::calendarWindowAhead};
}

std::optional<std::string> folderIDOf(const FolderTree& tree, std::string_view name) {
  const GWFolder* folder = tree.distinguished(name);
  return folder ? std::optional<std::string>(folder->id) : std::nullopt;
}

// The dates of a CalendarView, read in `zone` when they carry no offset: each falls back to
// the default window on its own.
Window viewWindow(const XMLNode* view, const RequestZone& zone) {
  Window window = defaultWindow();
  if (!view) return window;
  auto date = [view, &zone](const char* name) -> std::optional<TimePoint> {
    const std::string* text = view->attribute(name);
    return text ? requestTime(*text, zone) : std::nullopt;
  };
  if (auto start = date("StartDate")) window.from = *start;
  if (auto end = date("EndDate")) window.to = *end;
  return window;
}

// MaxEntriesReturned as written (not trimmed); none, unreadable and negative mean no limit.
std::size_t viewLimit(const XMLNode* view) {
  constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  const std::string* text = view ? view->attribute("MaxEntriesReturned") : nullptr;
  auto number = text ? gwxml::integer(*text) : std::nullopt;
  if (!number || *number < 0) return unlimited;
  return static_cast<std::size_t>(*number);
}

}  // namespace

EWSCalendar EWSCalendar::of(std::shared_ptr<GroupWiseSession> session, const FolderTree& tree) {
  GWIdentity identity = session->identity();
  return EWSCalendar{
      std::move(session), std::move(identity), folderIDOf(tree, "calendar"), folderIDOf(tree, "inbox"), {}};
}

EWSCalendar EWSCalendar::of(std::shared_ptr<GroupWiseSession> session, const FolderTree& tree, GWIdentity identity,
                            std::size_t answerLimit, RequestZone timeZone) {
  EWSCalendar calendar = of(std::move(session), tree);
  calendar.identity = std::move(identity);
  calendar.answerLimit = answerLimit;
  calendar.timeZone = std::move(timeZone);
  return calendar;
}

asio::awaitable<std::vector<GWItem>> EWSCalendar::appointments(GWFolder folder, TimePoint from, TimePoint to) {
  std::vector<GWItem> list = co_await gw::appointments(*session, folder.id, from, to);
  if (!calendarFolderID || *calendarFolderID != folder.id || !mailboxFolderID) co_return list;

  std::vector<GWItem> inbox;
  try {
    inbox = co_await gw::appointments(*session, *mailboxFolderID, from, to);
  } catch (...) {
    // Shown without invitations this time; a synchronisation deletes and later re-creates them.
  }
  const std::size_t ownItems = list.size();
  const std::vector<const GWItem*> merged = mergeInvitations(list, &inbox);
  std::vector<std::size_t> invitations;  // where the pending ones sit in the inbox list
  for (std::size_t i = ownItems; i < merged.size(); ++i)
    invitations.push_back(static_cast<std::size_t>(merged[i] - inbox.data()));
  for (std::size_t at : invitations) list.push_back(std::move(inbox[at]));
  co_return list;
}

std::vector<const GWItem*> EWSCalendar::mergeInvitations(const std::vector<GWItem>& calendar,
                                                         const std::vector<GWItem>* inbox) {
  std::vector<const GWItem*> merged;
  merged.reserve(calendar.size() + (inbox ? inbox->size() : 0));
  for (const auto& item : calendar) merged.push_back(&item);
  if (!inbox) return merged;
  if (inbox->empty()) {
    invitationIDs.clear();
    return merged;
  }
  // GroupWise shows one item under one id per folder (the folder follows the first colon), so an
  // invitation that already sits in the calendar is recognised by its key, not its whole id.
  std::set<std::string, std::less<>> inCalendar;
  for (const auto& item : calendar) inCalendar.emplace(GWItem::key(item.id));
  std::set<std::string, std::less<>> kept;
  for (const auto& item : *inbox) {
    const bool declined = item.appointment && item.appointment->declined;
    if (declined || inCalendar.find(GWItem::key(item.id)) != inCalendar.end()) continue;
    kept.insert(item.id);
    merged.push_back(&item);
  }
  invitationIDs = std::move(kept);
  return merged;
}

asio::awaitable<CalendarReadings::Reading> EWSCalendar::syncReading(const GWFolder& folder,
                                                                    std::optional<CalendarReadings::Reading> kept) {
  const auto now = CalendarReadings::Clock::now();
  CalendarReadings::Reading reading;
  if (kept) {
    reading.from = kept->from;
    reading.to = kept->to;
    reading.firstRead = kept->firstRead;
  } else {
    const Window window = defaultWindow();
    reading.from = window.from;
    reading.to = window.to;
    reading.firstRead = now;
  }
  // Parsed only when GroupWise's answer differs from the kept one's.
  auto listing = [&](const std::string& folderID,
                     const CalendarReadings::Listing* before) -> asio::awaitable<CalendarReadings::Listing> {
    // In a statement of its own: g++ 12 mishandles a conditional expression beside a co_await.
    std::string digest;
    if (before) digest = before->digest;
    gw::AppointmentsAnswer answer = co_await gw::appointmentsIfChanged(*session, folderID, reading.from, reading.to,
                                                                       std::move(digest));
    if (!answer.items) co_return *before;
    CalendarReadings::Listing fresh;
    fresh.digest = std::move(answer.digest);
    fresh.items = std::make_shared<const std::vector<GWItem>>(std::move(*answer.items));
    co_return fresh;
  };
  // The calendar is listed again only when its mark tells of a change (or cannot tell).
  std::optional<gw::FolderLook> look;
  if (kept && !kept->unmarkable) {
    try {
      look = co_await gw::lookAtFolder(*session, folder.id, kept->calendar.mark);
    } catch (...) {
      // GroupWise could not tell: the listing decides.
    }
    reading.unmarkable = !look || !look->mark;
  }
  if (kept && kept->unmarkable) reading.unmarkable = true;
  if (look && !look->changed) {
    reading.calendar = kept->calendar;
  } else {
    const CalendarReadings::Listing* calendarBefore = nullptr;
    if (kept) calendarBefore = &kept->calendar;
    reading.calendar = co_await listing(folder.id, calendarBefore);
  }
  reading.calendar.mark = look ? look->mark : std::nullopt;
  if (calendarFolderID && *calendarFolderID == folder.id && mailboxFolderID) {
    try {
      const CalendarReadings::Listing* inboxBefore = nullptr;
      if (kept && kept->inbox) inboxBefore = &*kept->inbox;
      reading.inbox = co_await listing(*mailboxFolderID, inboxBefore);
    } catch (...) {
      // Shown without invitations this time; a synchronisation deletes and later re-creates them.
    }
  }
  co_return reading;
}

asio::awaitable<std::string> EWSCalendar::findItem(const XMLNode& request, GWFolder folder) {
  const EWSShape shape(request.child("ItemShape"));
  const XMLNode* view = request.child("CalendarView");
  const Window window = viewWindow(view, timeZone);
  const std::size_t limit = viewLimit(view);

  const std::vector<GWItem> items = co_await appointments(folder, window.from, window.to);
  // In order of their start; the items stay where they are, only their addresses are sorted.
  std::vector<const GWItem*> byStart;
  byStart.reserve(items.size());
  for (const auto& item : items) byStart.push_back(&item);
  std::stable_sort(byStart.begin(), byStart.end(), [](const GWItem* a, const GWItem* b) {
    const TimePoint aStart = a->appointment ? a->appointment->start : TimePoint::min();
    const TimePoint bStart = b->appointment ? b->appointment->start : TimePoint::min();
    return aStart < bStart;
  });

  // The items first, as the RootFolder says whether all of them are in: they stop at the
  // requested number, and once the list is longer than the answer limit (the first one is always
  // written). A view of a month runs to some 1.5 KB per appointment.
  const std::size_t wanted = std::min(limit, byStart.size());
  std::string xml;
  xml.reserve(std::min(wanted * 1536, answerLimit) + 4096);
  std::size_t taken = 0;
  while (taken < wanted && (taken == 0 || xml.size() <= answerLimit))
    appendCalendarItemXML(xml, *byStart[taken++], folder.id, shape, false);

  // The head goes in front of the items in the same buffer, so that an answer near the limit is
  // not held twice.
  std::string head;
  EWSXML::appendSuccessStart(head, "FindItem");
  head += "<m:RootFolder TotalItemsInView=\"" + std::to_string(items.size()) + "\" IncludesLastItemInRange=\"" +
          (taken == items.size() ? "true" : "false") + "\"><t:Items>";
  xml.insert(0, head);
  xml += "</t:Items></m:RootFolder>";
  EWSXML::appendSuccessEnd(xml, "FindItem");
  co_return xml;
}

asio::awaitable<std::string> EWSCalendar::syncFolderItems(const XMLNode& request, GWFolder folder) {
  const EWSShape shape(request.child("ItemShape"));
  const std::size_t limit = changeLimit(request);
  // A state that knows items comes from an earlier call, maybe of the same round: that round's
  // reading is used while GroupWise tells of no change, and its state while the request hands
  // back the one the round's last answer carried.
  const XMLNode* stateElement = request.child("SyncState");
  const std::string_view stateText = stateElement ? trimWhitespaceAndNewlines(stateElement->text) : "";
  std::optional<CalendarReadings::Reading> kept;
  if (readings && !stateText.empty()) kept = readings->take(session, folder.id, CalendarReadings::Clock::now());
  ChangeKeySyncState state;
  if (kept && kept->stateText == stateText) state = std::move(kept->state);
  else state = ChangeKeySyncState::decode(stateText);
  if (state.items.empty()) kept.reset();
  const std::set<std::string> invitationsRead = state.invitations;
  CalendarReadings::Reading reading = co_await syncReading(folder, std::move(kept));
  // The main calendar whose inbox could not be read shows no invitations.
  static const std::vector<GWItem> noInvitations;
  const bool mainCalendar = calendarFolderID && *calendarFolderID == folder.id && mailboxFolderID;
  const std::vector<const GWItem*> items = mergeInvitations(*reading.calendar.items, reading.inbox
                                                                                         ? reading.inbox->items.get()
                                                                                     : mainCalendar ? &noInvitations
                                                                                                    : nullptr);

  // The state keeps compact keys (states written before kept whole ones). Those of the calendar's
  // own items are made once per listing: the calls of a round share them.
  const std::vector<GWItem>& listed = *reading.calendar.items;
  if (!reading.calendar.stateKeys) {
    auto keys = std::make_shared<std::vector<std::string>>();
    keys->reserve(listed.size());
    for (const GWItem& item : listed) keys->push_back(changekey::compact(changeKey(item)));
    reading.calendar.stateKeys = std::move(keys);
  }
  SyncChanges changes(state, limit);
  // Each call passes over every item: the writers capture two pointers at most, which a
  // std::function holds without allocating.
  const auto write = [&](const GWItem& item) { return calendarItemXML(item, folder.id, shape, false); };
  std::string invitationKey;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const GWItem& item = *items[i];
    // The merge puts the calendar's items first, in their order.
    const std::string& key = i < listed.size() ? (*reading.calendar.stateKeys)[i]
                                               : (invitationKey = changekey::compact(changeKey(item)));
    changes.item(
        item.id, key, [&write, &item] { return write(item); }, [&item] { return changeKey(item); });
  }
  changes.deletes([&](const std::string& id) { return invitationsRead.count(id) ? "C" : "I"; });

  // Invitations already reported and still known, and every pending one (also those the limit
  // held back), so that a later Delete of them carries kind "C".
  std::set<std::string> invitations;
  for (const auto& id : invitationsRead)
    if (state.items.count(id)) invitations.insert(id);
  invitations.insert(invitationIDs.begin(), invitationIDs.end());
  state.invitations = std::move(invitations);
  std::string sent;
  std::string answer = changes.response(&sent);

  // The round goes on while an answer is full; its last answer ends it.
  if (readings) {
    if (changes.full()) {
      // Only a state no larger than the listings: the store's bound counts listed items.
      if (state.items.size() <= items.size()) {
        reading.stateText = std::move(sent);
        reading.state = std::move(state);
      }
      readings->keep(session, folder.id, std::move(reading));
    } else {
      readings->drop(session, folder.id);
    }
  }
  co_return answer;
}

}  // namespace kw
