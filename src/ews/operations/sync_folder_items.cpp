// SyncFolderItems of a mail folder: the newest mails of the folder (the sync window) are kept in
// step with Outlook (new mails, read flags, and removed mails while the whole folder fits into
// the window); older mail is handed over once, a page at a time, by a backfill that walks back
// in time behind a date cursor. Everything to remember travels in the SyncState.
//
// The state's floor says how far down Outlook has everything (see item_sync_state.hpp): it is
// the cursor's start while the backfill runs, and follows the window's oldest mail afterwards.
// More new mail than the window holds may arrive between two calls; the mails pushed below the
// window then were never among the newest while a sync ran. The window's oldest mail then lies
// above the floor: the backfill is opened again for the gap, from the window down to the old
// floor (its stop), and sends what Outlook does not know there. A gap that opens while a backfill
// runs is found by the first call after that backfill ends. An old mail moved into the folder
// below the floor is not found: nothing tells it from the mails Outlook already has.
//
// Removed mails and "no older mail" are only ever concluded from a reading that saw the end of
// GroupWise's cursor (or, for a gap, reached below its stop): a reading cut short (a page with
// an item without id) says nothing about the mails beyond it, and taking it for the whole
// folder would delete them from Outlook; nor are the known mails it left out forgotten, which
// would send them again as Creates.
#include "ews/mail/ews_mail.hpp"

#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/operations/hand_offs.hpp"
#include "ews/mail/mail_sync_state.hpp"
#include "groupwise/folders_and_items.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_set>

namespace kw {

namespace {

constexpr std::int64_t defaultMaxChanges = 100;
constexpr std::int64_t maxMaxChanges = 512;

std::string itemIdElement(const std::string& id) {
  return "<t:ItemId Id=\"" + EWSId::encode("I", id) + "\" ChangeKey=\"" + std::string(EWSId::changeKey) + "\"/>";
}

std::string answer(const ItemSyncState& state, bool includesLast, const std::vector<std::string>& changes) {
  std::string inner = "<m:SyncState>" + state.encode() + "</m:SyncState><m:IncludesLastItemInRange>" +
                      (includesLast ? "true" : "false") + "</m:IncludesLastItemInRange>";
  if (changes.empty()) {
    inner += "<m:Changes/>";
  } else {
    inner += "<m:Changes>";
    for (const auto& change : changes) inner += change;
    inner += "</m:Changes>";
  }
  return EWSXML::response("SyncFolderItems", {EWSXML::success("SyncFolderItems", inner)});
}

// The window's oldest mail date and the ids of the window's mails that carry it.
std::pair<TimePoint, std::set<std::string>> windowBottom(const std::vector<GWItem>& window) {
  const TimePoint oldest = mailDate(window.back());
  std::set<std::string> ties;
  for (const auto& mail : window)
    if (mailDate(mail) == oldest) ties.insert(mail.id);
  return {oldest, std::move(ties)};
}

// The new tie set after the cursor moves to `date`: the ids carrying that date, together with
// the old ones when the cursor stays where it was.
void moveCursor(ItemSyncState& state, TimePoint date, std::set<std::string> ties) {
  if (state.backfillBefore && *state.backfillBefore == date) ties.insert(state.backfilled.begin(), state.backfilled.end());
  state.backfilled = std::move(ties);
  state.backfillBefore = date;
}

// About how long the state's text is (Base64 of its JSON, ids unescaped): half of what a state may
// hold leaves room for ids that need escaping.
std::size_t textEstimate(const ItemSyncState& state) {
  std::size_t json = 128;
  for (const auto& entry : state.items) json += entry.first.size() + 10;
  for (const auto* ties : {&state.backfilled, &state.floorTies, &state.stopTies})
    for (const auto& id : *ties) json += id.size() + 4;
  return json / 3 * 4 + 4;
}

// A state beyond ItemSyncState's bounds would read as the fresh state, and the folder would be
// sent again from the start, again and again. Only a folder with thousands of mails of one
// second gets near them; the state is kept within them at the cost of a few of its mails.
void keepWithinBounds(ItemSyncState& state, const std::unordered_set<std::string>& current) {
  if (state.backfillBefore && state.backfilled.size() > ItemSyncState::maxTies) {
    // The backfill passes over the rest of its cursor's second: those mails do not reach Outlook.
    state.backfillBefore = std::chrono::floor<std::chrono::seconds>(*state.backfillBefore) - std::chrono::seconds(1);
    state.backfilled.clear();
  }
  // Fewer ties at the floor or the stop only make a later gap send those mails again.
  if (state.floorTies.size() > ItemSyncState::maxTies) state.floorTies.clear();
  if (state.stopTies.size() > ItemSyncState::maxTies) state.stopTies.clear();
  if (state.items.size() > ItemSyncState::maxItems || textEstimate(state) > ItemSyncState::maxText / 2)
    std::erase_if(state.items, [&](const auto& entry) { return !current.contains(entry.first); });
}

}  // namespace

asio::awaitable<std::string> EWSItems::syncFolderItems(const XMLNode& request) const {
  const EWSShape shape(request.child("ItemShape"));
  std::int64_t maxChanges = defaultMaxChanges;
  if (const XMLNode* max = request.child("MaxChangesReturned"))
    maxChanges = std::min(parseSignedDecimal(trimWhitespaceAndNewlines(max->text)).value_or(defaultMaxChanges),
                          maxMaxChanges);

  const XMLNode* syncFolder = request.child("SyncFolderId");
  FolderTree::Resolved resolved;
  if (syncFolder && !syncFolder->children.empty()) resolved = tree_.resolve(*syncFolder->children.front());
  if (resolved.kind != FolderTree::Resolved::Kind::folder) {
    if (syncFolder && !syncFolder->children.empty() && tree_.unknownForNow(*syncFolder->children.front()))
      co_return EWSXML::response("SyncFolderItems",
                                 {EWSXML::error("SyncFolderItems", booksUnknownCode, booksUnknownText)});
    co_return EWSXML::response("SyncFolderItems",
                               {EWSXML::error("SyncFolderItems", "ErrorFolderNotFound", "Ordner nicht gefunden.")});
  }
  const GWFolder& folder = *resolved.folder;
  const std::string folderClass = folder.ewsFolderClass();
  const bool isVirtual = folder.id.starts_with(virtualFolderPrefix);

  std::optional<handOff::FolderService> service;
  if (folderClass == "IPF.Appointment" && !isVirtual) service = handOff::FolderService::calendar;
  else if (isContactsFolder(folder)) service = handOff::FolderService::contacts;
  else if (unicodeLower(folder.folderType) == "checklist") service = handOff::FolderService::tasks;
  if (service) co_return co_await handOff::syncFolderItems(*service, *this, request, folder);

  std::optional<std::string_view> stateText;
  if (const XMLNode* syncState = request.child("SyncState")) stateText = trimWhitespaceAndNewlines(syncState->text);
  ItemSyncState state = ItemSyncState::decode(stateText);
  if (folderClass != "IPF.Note" || isVirtual) co_return answer(state, true, {});

  const std::int64_t window = syncWindow_;
  const auto room = [&](const std::vector<std::string>& changes) {
    return static_cast<std::int64_t>(changes.size()) < maxChanges;
  };
  std::vector<std::string> changes;

  // 1. The window: the newest mails.
  gw::NewestItems newest;
  if (window > 0) newest = co_await gw::readNewestItems(*session_, folder.id, window, 0, std::nullopt);
  std::unordered_set<std::string> current;
  for (const auto& mail : newest.items) current.insert(mail.id);
  const bool wholeFolder = static_cast<std::int64_t>(newest.items.size()) < window && newest.exhausted;

  // 2. New mails and changed read flags, newest first.
  for (const auto& mail : newest.items) {
    if (!room(changes)) break;
    auto known = state.items.find(mail.id);
    if (known != state.items.end()) {
      if (known->second == mail.isRead) continue;
      known->second = mail.isRead;
      changes.push_back("<t:ReadFlagChange>" + itemIdElement(mail.id) + "<t:IsRead>" +
                        (mail.isRead ? "true" : "false") + "</t:IsRead></t:ReadFlagChange>");
    } else if (state.backfilled.contains(mail.id)) {
      state.items[mail.id] = mail.isRead;
    } else {
      state.items[mail.id] = mail.isRead;
      std::string change = "<t:Create>";
      appendMessageXML(change, mail, folder.id, shape, false);
      change += "</t:Create>";
      changes.push_back(std::move(change));
    }
  }

  // 3. Removed mails, only while the window is known to hold the whole folder.
  if (wholeFolder) {
    for (auto it = state.items.begin(); it != state.items.end() && room(changes);) {
      if (current.contains(it->first)) {
        ++it;
        continue;
      }
      changes.push_back("<t:Delete>" + itemIdElement(it->first) + "</t:Delete>");
      it = state.items.erase(it);
    }
  }

  // 4. The floor, and a gap below the window. Only once every mail of the window has been
  // handled (room left): the floor then moves onto the window's oldest mail, which Outlook has.
  const bool fullWindow = !newest.items.empty() && static_cast<std::int64_t>(newest.items.size()) >= window;
  // A gap: mails may have passed below the window since the floor was set without being seen.
  const auto gapBelowWindow = [&] {
    return fullWindow && state.backfillDone && state.floor && mailDate(newest.items.back()) > *state.floor;
  };
  if (wholeFolder) {
    state.floor = ItemSyncState::beginning();
    state.floorTies.clear();
  } else if (fullWindow && state.backfillDone && room(changes)) {
    if (gapBelowWindow()) {
      // The backfill goes through the gap, from the window down to the old floor: step 5 starts
      // it afresh at the window's oldest mail and moves the floor there.
      state.backfillDone = false;
      state.stop = state.floor;
      state.stopTies = std::move(state.floorTies);
      state.floorTies.clear();
      state.backfillBefore.reset();
      state.backfilled.clear();
    } else if (auto [oldest, ties] = windowBottom(newest.items); !state.floor || oldest != *state.floor) {
      // Without a floor (a state written before it was kept), what passed below the window
      // before cannot be known; from here on it is. A floor above the window's oldest mail
      // (newer mails were removed) comes down to it.
      state.floor = oldest;
      state.floorTies = std::move(ties);
    }
  }

  // 5. Backfill of older mail, down to the folder's end or to the stop.
  const bool doneBefore = state.backfillDone;
  bool stalled = false;  // nothing to go on from in this call; tried again in the next
  if (!state.backfillDone && room(changes)) {
    if (!state.backfillBefore) {
      if (wholeFolder) {
        state.backfillDone = true;
      } else if (!newest.items.empty()) {
        auto [oldest, ties] = windowBottom(newest.items);
        state.floor = oldest;
        state.floorTies = ties;
        moveCursor(state, oldest, std::move(ties));
      } else {
        stalled = true;
      }
    }
    if (!state.backfillDone && state.backfillBefore) {
      const std::int64_t remaining = maxChanges - static_cast<std::int64_t>(changes.size());
      const std::int64_t limit = remaining + static_cast<std::int64_t>(state.backfilled.size()) +
                                 static_cast<std::int64_t>(state.stopTies.size());
      // Below the stop lies what Outlook had before: a reading that gets there has seen the end,
      // and need not read on.
      const std::optional<TimePoint> stop = state.stop;
      const std::function<bool(const GWItem&)> belowStop = [stop](const GWItem& mail) {
        return stop && mailDate(mail) < *stop;
      };
      gw::NewestItems older =
          co_await gw::readNewestItems(*session_, folder.id, limit, 0, state.backfillBefore, belowStop);
      const bool end = older.exhausted || std::any_of(older.items.begin(), older.items.end(), belowStop);
      std::vector<const GWItem*> sent;
      // GroupWise may list a mail twice in one reading (pages that overlap while the folder
      // changes); Outlook is sent one Create per id.
      std::unordered_set<std::string_view> sentIDs;
      bool leftOver = false;
      for (const auto& mail : older.items) {
        if (belowStop(mail) || (stop && mailDate(mail) == *stop && state.stopTies.contains(mail.id))) continue;
        // The mails at the floor's date that Outlook has join the floor's ties: a later gap
        // that stops there does not send them again.
        const bool atFloor = state.floor && mailDate(mail) == *state.floor;
        if (state.backfilled.contains(mail.id) || state.items.contains(mail.id) || current.contains(mail.id) ||
            sentIDs.contains(mail.id)) {
          if (atFloor) state.floorTies.insert(mail.id);
          continue;
        }
        if (static_cast<std::int64_t>(sent.size()) >= remaining) {
          leftOver = true;
          continue;
        }
        std::string change = "<t:Create>";
        appendMessageXML(change, mail, folder.id, shape, false);
        change += "</t:Create>";
        changes.push_back(std::move(change));
        sent.push_back(&mail);
        sentIDs.insert(mail.id);
        if (atFloor) state.floorTies.insert(mail.id);
      }
      // Where the next page starts: behind the oldest mail sent; when nothing was sent because
      // all were known, behind the oldest mail read.
      const GWItem* last = !sent.empty() ? sent.back() : older.items.empty() ? nullptr : &older.items.back();
      if (end && !leftOver) {
        state.backfillDone = true;
      } else if (last) {
        TimePoint date = mailDate(*last);
        std::set<std::string> ties;
        for (const auto& mail : older.items)
          if (mailDate(mail) == date &&
              (sent.empty() || std::find(sent.begin(), sent.end(), &mail) != sent.end()))
            ties.insert(mail.id);
        // A reading cut short that sends nothing and moves neither the cursor nor its tie set
        // would give the same answer again and again: nothing to go on from in this call either.
        if (sent.empty() && state.backfillBefore == date &&
            std::includes(state.backfilled.begin(), state.backfilled.end(), ties.begin(), ties.end()))
          stalled = true;
        moveCursor(state, date, std::move(ties));
      } else {
        stalled = true;
      }
    }
    if (state.backfillDone) {
      state.backfillBefore.reset();
      state.backfilled.clear();
      state.stop.reset();
      state.stopTies.clear();
    }
  }

  // A backfill that ended here may leave a gap that opened while it ran (the window's oldest mail
  // above its floor): Outlook is to call again at once, and that call goes through the gap.
  const bool gapWaits = gapBelowWindow();

  // 6. Forgetting mails long gone from the window, only after a full window was read: while the
  // window holds the whole folder, the ids outside it are removed mails whose Deletes did not fit
  // into this answer; a reading cut short leaves out mails of the window that still exist, and
  // they would come back as Creates. Nor while a backfill runs or a gap waits to be opened: the
  // mails between the floor and the window are known by these ids, and would be sent again. A
  // gap gone through in this call forgets like a call without one: a folder that receives mail
  // between all its syncs would otherwise never forget.
  if (fullWindow && state.backfillDone && !gapWaits && window <= std::numeric_limits<std::int64_t>::max() / 2 &&
      static_cast<std::int64_t>(state.items.size()) > 2 * window)
    std::erase_if(state.items, [&](const auto& entry) { return !current.contains(entry.first); });

  keepWithinBounds(state, current);

  const bool includesLast = (doneBefore || state.backfillDone || stalled) && room(changes) && !gapWaits;
  co_return answer(state, includesLast, changes);
}

}  // namespace kw
