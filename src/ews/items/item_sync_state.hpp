// What the gateway remembers between two SyncFolderItems calls on a mail folder. It travels in
// the SyncState text, which Outlook stores and sends back; the gateway keeps nothing.
#pragma once

#include "platform/dates.hpp"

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
  // All older mail has been handed over.
  bool backfillDone = false;

  bool operator==(const ItemSyncState&) const = default;

  // Base64 of the JSON object {"items": {id: bool}, "backfilled": [id], "backfillDone": bool,
  // "backfillBefore": seconds since 2001-01-01T00:00:00Z (left out when absent)}.
  std::string encode() const;
  // The same form, or the older one (Base64 of a JSON object of id to bool, read as `items`).
  // Anything else (missing, not strict Base64, neither JSON form) gives the fresh state; a
  // backfillBefore that is no number or lies outside what a TimePoint holds reads as no cursor.
  static ItemSyncState decode(std::optional<std::string_view> text);
};

}  // namespace kw
