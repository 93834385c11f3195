// One SyncFolderItems call on a mail folder: the newest mails of the folder (the sync window) are
// kept in step with Outlook (new mails, read flags, and removed mails while the whole folder fits
// into the window); older mail is handed over once, a page at a time, by a backfill that walks
// back in time behind a date cursor. Everything to remember travels in the SyncState.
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
#pragma once

#include "ews/ews_shape.hpp"
#include "ews/mail/mail_sync_state.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/models.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace kw {

class EWSMail;

// What the backfill reads in this call: at most `limit` mails dated on or before `before`; mails
// dated before `stop` lie below the gap being filled, and a reading that gets there need not read
// on.
struct BackfillQuery {
  std::int64_t limit = 0;
  TimePoint before;
  std::optional<TimePoint> stop;
};

// The steps of one call, in the order run() takes them, on one state. Tests hand each step its
// readings instead of a POA; a step left out leaves what it would have changed as it was.
class MailSyncRound {
 public:
  // `mail`, `folder` and `shape` outlive the round; `maxChanges` is the request's MaxChangesReturned.
  MailSyncRound(const EWSMail& mail, const GWFolder& folder, const EWSShape& shape, ItemSyncState state,
                std::int64_t maxChanges);

  // Reads the window and the backfill from GroupWise and gives the whole response element.
  asio::awaitable<std::string> run();

  // 1. The window: the newest mails.
  void takeWindow(gw::NewestItems newest);
  // 2. New mails and changed read flags, newest first.
  void reportWindow();
  // 3. Removed mails, only while the window is known to hold the whole folder.
  void reportRemoved();
  // 4. The floor, and a gap below the window. Only once every mail of the window has been
  // handled (room left): the floor then moves onto the window's oldest mail, which Outlook has.
  void settleFloor();
  // 5. Backfill of older mail, down to the folder's end or to the stop: the reading to take,
  // none when there is none in this call.
  std::optional<BackfillQuery> backfillQuery();
  // What that reading gave.
  void takeBackfill(const gw::NewestItems& older);
  // 6. Forgetting mails long gone from the window, only after a full window was read: while the
  // window holds the whole folder, the ids outside it are removed mails whose Deletes did not fit
  // into this answer; a reading cut short leaves out mails of the window that still exist, and
  // they would come back as Creates. Nor while a backfill runs or a gap waits to be opened: the
  // mails between the floor and the window are known by these ids, and would be sent again. A
  // gap gone through in this call forgets like a call without one: a folder that receives mail
  // between all its syncs would otherwise never forget.
  void forgetLongGone();
  // The SyncFolderItems response element, the state kept within its bounds first.
  std::string answer();

  const ItemSyncState& state() const { return state_; }
  // The t:Create, t:ReadFlagChange and t:Delete elements so far.
  const std::vector<std::string>& changes() const { return changes_; }
  // Outlook has everything for now and need not call again at once.
  bool includesLastItemInRange() const;

  // A response element with this state and these changes.
  static std::string response(const ItemSyncState& state, bool includesLast, const std::vector<std::string>& changes);

 private:
  bool room() const;  // fewer changes than MaxChangesReturned so far
  // A gap: mails may have passed below the window since the floor was set without being seen.
  bool gapBelowWindow() const;
  void endBackfillIfDone();
  void sendCreate(const GWItem& mail);

  const EWSMail& mail_;
  const GWFolder& folder_;
  const EWSShape& shape_;
  ItemSyncState state_;
  std::int64_t maxChanges_;
  std::int64_t window_;
  gw::NewestItems newest_;
  std::unordered_set<std::string> current_;
  std::vector<std::string> changes_;
  bool wholeFolder_ = false;
  bool fullWindow_ = false;
  bool doneBefore_ = false;
  bool stalled_ = false;  // nothing to go on from in this call; tried again in the next
};

}  // namespace kw
