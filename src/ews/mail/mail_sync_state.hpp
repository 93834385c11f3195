// What the gateway remembers between two SyncFolderItems calls on a mail folder. It travels in
// the SyncState text, which Outlook stores and sends back; the gateway keeps nothing.
//
// The floor marks how far down Outlook has everything: each mail dated before it, and each one
// dated at it whose id is among the floor's ties, has been handed over (through the window or
// the backfill) or is being handed over by the backfill now running. The floor is set when a
// backfill starts (its cursor's start), is "the beginning" while the window holds the whole
// folder, and follows the window's oldest mail once no backfill runs. When the window's oldest
// mail lies above the floor, mails may have passed below the window unseen (more new mail than
// the window holds arrived between two calls): the backfill is opened again for that gap, down
// to the old floor, which it keeps as its stop.
#pragma once

#include "ews/limits.hpp"
#include "platform/dates.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kw {

struct ItemSyncState {
  // Every mail of the window Outlook has been told about, with the read flag last reported.
  std::map<std::string, bool> items;
  // The backfill's date cursor: older mail is fetched on or before it.
  std::optional<TimePoint> backfillBefore;
  // The mails the backfill has sent that carry the cursor's date (the tie set).
  std::set<std::string> backfilled;
  // No backfill is running: all older mail has been handed over, down to the floor.
  bool backfillDone = false;
  // See above; absent in states written before it was kept, until it is known again.
  std::optional<TimePoint> floor;
  std::set<std::string> floorTies;
  // Where a backfill that fills a gap ends: mails dated before the stop, and those at its date
  // among its ties, were handed over before; the backfill takes them for the folder's end.
  std::optional<TimePoint> stop;
  std::set<std::string> stopTies;

  bool operator==(const ItemSyncState&) const = default;

  // Bounds on a state read back, which may be forged (a request body may hold 32 MiB): a longer
  // text, more known mails, or a longer tie set (backfilled, floorTies, stopTies) reads as the
  // fresh state. Without them, one request could make millions of entries, and a long tie set
  // would make every call read the whole folder (a backfill reading takes as many mails more as
  // its tie set holds). A state the gateway writes stays within them: it knows the window's
  // mails (at most maxSyncWindow) about three times over, more only by the mail arriving while a
  // backfill runs, and a tie set holds mails of one second (the rare more are passed over, see
  // mail_sync_round.cpp).
  static constexpr std::size_t maxText = limits::mailStateText;
  static constexpr std::size_t maxItems = limits::mailStateItems;
  static constexpr std::size_t maxTies = limits::mailStateTies;
  // The largest sync window (--sync-window) whose states keep within these bounds.
  static constexpr std::uint64_t maxSyncWindow = limits::longestSyncWindow;

  // The floor below which there is nothing: the earliest date a state holds.
  static TimePoint beginning();

  // Base64 of the JSON object {"items": {id: bool}, "backfilled": [id], "backfillDone": bool,
  // "backfillBefore", "floor", "stop": seconds since 2001-01-01T00:00:00Z, "floorTies",
  // "stopTies": [id]} (dates and their ties left out when absent or empty).
  std::string encode() const;
  // The same form, or the older one (Base64 of a JSON object of id to bool, read as `items`).
  // Anything else (missing, not strict Base64, neither JSON form, beyond the bounds) gives the
  // fresh state; a date that is no number or lies outside what a TimePoint holds reads as absent.
  static ItemSyncState decode(std::optional<std::string_view> text);
};

}  // namespace kw
