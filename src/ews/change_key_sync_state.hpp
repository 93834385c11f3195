// The synchronisation state of calendar, task and contact folders, and the comparison of a
// folder's current items with it that SyncFolderItems answers with.
//
// The state travels to Outlook as the SyncState text (Base64 of compact JSON with "items",
// "invitations" and "kind") and comes back with the next request; the gateway keeps no copy. All
// three folder kinds write the kind "calendar" and read one another's states.
#pragma once

#include "ews/limits.hpp"
#include "platform/xml_tree.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kw {

struct ChangeKeySyncState {
  std::map<std::string, std::string> items;  // GroupWise item id -> content change key last reported
  std::set<std::string> invitations;         // ids reported as pending invitations (the calendar only)
  std::string kind = "calendar";

  // The state a request's SyncState element carries (its text trimmed). Anything that is not
  // such a state (no element, empty text, not strict Base64, not JSON of this shape, another
  // kind: a mail folder's state or an older form, or beyond the bounds below) reads as a fresh
  // state, silently.
  static ChangeKeySyncState read(const XMLNode* syncState);
  static ChangeKeySyncState decode(std::string_view text);

  // The most items, and the most invitations, a state holds. A contacts folder's state holds
  // one book as far as it is read (limits::bookEntries), and up to twice that while a book
  // replaced whole is reported (the new entries first, then the Deletes); a calendar's window of
  // three years holds far fewer.
  static constexpr std::size_t maxItems = limits::changeKeyStateItems;
  // A state the gateway wrote takes about 200 bytes of text per contact (book id, contact id and
  // a fingerprint), a little more per appointment (its key holds subject and place).
  static constexpr std::size_t maxText = limits::changeKeyStateText;

  // The SyncState text.
  std::string encode() const;
};

// How many changes one SyncFolderItems answer may hold: MaxChangesReturned (trimmed, a decimal
// integer with an optional sign), 100 when it is missing or unreadable, at most 512. Zero or
// less counts as 1: a limit that allows no change would answer "not done" forever.
std::size_t changeLimit(const XMLNode& request);

// Compares the current items of a folder with a state, in list order, at most `limit` changes:
// Creates and Updates first, then Deletes. The state is changed to record exactly what was
// reported, so a later call reports what the limit held back.
class SyncChanges {
 public:
  SyncChanges(ChangeKeySyncState& state, std::size_t limit) : state_(state), limit_(limit) {
    seen_.reserve(state.items.size());
  }

  // One current item with its content change key; `element` writes its item element (called
  // only when the item is reported). `olderKey`, when given, makes the key a state of an earlier
  // form may hold for the unchanged item (called only when the state holds another key).
  void item(const std::string& id, const std::string& key, const std::function<std::string()>& element,
            const std::function<std::string()>& olderKey = {});
  // A Delete for each id of the state not seen among the items, while the limit allows; `kind`
  // gives the EWS id kind of each ("I", or "C" for an invitation).
  void deletes(const std::function<std::string_view(const std::string& id)>& kind);

  // The complete SyncFolderItems response with the state (as it is now) as its SyncState, whose
  // text also goes to `stateText` when given.
  std::string response(std::string* stateText = nullptr) const;
  // Whether the answer holds as many changes as allowed (IncludesLastItemInRange "false").
  bool full() const { return count_ >= limit_; }

 private:
  ChangeKeySyncState& state_;
  std::size_t limit_;
  // The state's entries that current items named: what is left at the end is gone. Entries are
  // told apart by address (a map's entries stay where they are), cheaper than by id.
  std::unordered_set<const void*> seen_;
  std::string changes_;
  std::size_t count_ = 0;
};

}  // namespace kw
