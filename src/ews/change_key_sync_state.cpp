/*
 * Reads the text a client sends back as its sync state, compares a folder's current items with it
 * and writes the answer together with the renewed state. SyncChanges works on the caller's state
 * by reference: item runs for each current item, deletes after the complete list, response last.
 * Each reported change is recorded in the state at once, so the text encoded at the end matches
 * the changes beside it. What the limit held back still differs from the state and turns up in the
 * next comparison.
 */
#include "ews/change_key_sync_state.hpp"

#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_elements.hpp"
#include "ews/sync_state_text.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/text.hpp"

#include <boost/json/serializer.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace kw {

namespace json = boost::json;

namespace {

// A JSON string written by boost::json straight into the state's text (no string of its own for
// each of the many ids and keys).
void appendJSONString(std::string& out, std::string_view text) {
  const json::string_view view(text.data(), text.size());
  json::serializer writer;
  writer.reset(view);
  char piece[512];
  while (!writer.done()) out += writer.read(piece, sizeof piece);
}

std::optional<ChangeKeySyncState> fromText(std::string_view text) {
  // The three members of the state, its items and its invitations.
  const auto value = readStateText(text, ChangeKeySyncState::maxText, 3 + 2 * ChangeKeySyncState::maxItems);
  if (!value || !value->is_object()) return std::nullopt;
  const json::object& object = value->get_object();
  const json::value* items = object.if_contains("items");
  const json::value* invitations = object.if_contains("invitations");
  const json::value* kind = object.if_contains("kind");
  if (!items || !items->is_object() || !invitations || !invitations->is_array() || !kind || !kind->is_string())
    return std::nullopt;
  // Each collection is held to the bound separately: the sum passed above would also cover 2 *
  // maxItems items with no invitations.
  if (items->get_object().size() > ChangeKeySyncState::maxItems ||
      invitations->get_array().size() > ChangeKeySyncState::maxItems)
    return std::nullopt;

  ChangeKeySyncState state;
  state.kind = std::string(kind->get_string());
  for (const auto& [id, key] : items->get_object()) {
    // One value of the wrong type drops the whole state, so a caller never gets a half-read one.
    if (!key.is_string()) return std::nullopt;
    state.items[std::string(id)] = std::string(key.get_string());
  }
  for (const auto& id : invitations->get_array()) {
    if (!id.is_string()) return std::nullopt;
    state.invitations.emplace(id.get_string());
  }
  return state;
}

}  // namespace

ChangeKeySyncState ChangeKeySyncState::read(const XMLNode* syncState) {
  if (!syncState) return {};
  return decode(trimWhitespaceAndNewlines(syncState->text));
}

ChangeKeySyncState ChangeKeySyncState::decode(std::string_view text) {
  auto state = fromText(text);
  // With the empty state returned here, each current item counts as new and there is nothing to
  // delete.
  if (!state || state->kind != "calendar") return {};
  return std::move(*state);
}

std::string ChangeKeySyncState::encode() const {
  // Written straight into one buffer: a state of thousands of items goes out with every answer
  // of a synchronisation, and a JSON document built first would cost several times as much.
  std::size_t size = 64 + kind.size();
  // Six covers four quotes, a colon and a comma; the three below covers two quotes and a comma.
  // Escaped characters may exceed the estimate, and the string then simply grows.
  for (const auto& [id, key] : items) size += id.size() + key.size() + 6;
  for (const auto& id : invitations) size += id.size() + 3;
  std::string text;
  text.reserve(size);
  text += "{\"items\":{";
  for (const auto& [id, key] : items) {
    // A written entry ends in a quote, so a brace here can only be the opening one, even if a key
    // ends in a brace.
    if (text.back() != '{') text += ',';
    appendJSONString(text, id);
    text += ':';
    appendJSONString(text, key);
  }
  text += "},\"invitations\":[";
  for (const auto& id : invitations) {
    if (text.back() != '[') text += ',';
    appendJSONString(text, id);
  }
  text += "],\"kind\":";
  appendJSONString(text, kind);
  text += '}';
  return writeStateText(text);
}

std::size_t changeLimit(const XMLNode& request) {
  const XMLNode* max = request.child("MaxChangesReturned");
  auto number = max ? gwxml::integer(trimWhitespaceAndNewlines(max->text)) : std::nullopt;
  if (!number) return limits::defaultChangesReturned;
  // Clamped while still signed: -5 becomes 1, where a direct cast to size_t would give a huge
  // limit.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(*number, 1, limits::mostChangesReturned));
}

void SyncChanges::item(const std::string& id, const std::string& key, const std::function<std::string()>& element,
                       const std::function<std::string()>& olderKey) {
  auto known = state_.items.find(id);
  // Marked before the returns below, because deletes takes an unmarked entry as gone, and an
  // unchanged item must not look like that.
  if (known != state_.items.end()) seen_.insert(&*known);
  if (full()) return;
  // A match with the older key leaves that key in the state, so olderKey is asked again next time.
  if (known != state_.items.end() && (known->second == key || (olderKey && known->second == olderKey()))) return;
  const char* change = known == state_.items.end() ? "Create" : "Update";
  // If element throws, neither the stored key nor the count has changed yet.
  changes_ += std::string("<t:") + change + ">" + element() + "</t:" + change + ">";
  if (known != state_.items.end()) known->second = key;
  else seen_.insert(&*state_.items.emplace(id, key).first);
  ++count_;
}

void SyncChanges::deletes(const std::function<std::string_view(const std::string& id)>& kind) {
  if (seen_.size() == state_.items.size()) return;  // every entry is still there
  // With a limit of 100, 98 earlier changes and 5 entries gone, two Deletes go out and three
  // entries stay for the next request.
  for (auto it = state_.items.begin(); it != state_.items.end() && !full();) {
    if (seen_.count(&*it)) {
      ++it;
      continue;
    }
    changes_ += "<t:Delete>";
    // Written before the erase below, which destroys the id.
    appendItemId(changes_, kind(it->first), it->first);
    changes_ += "</t:Delete>";
    ++count_;
    it = state_.items.erase(it);
  }
}

std::string SyncChanges::response(std::string* stateText) const {
  // Written into one buffer: the state, hundreds of KB in a large folder, is copied once.
  std::string text = state_.encode();
  std::string out = EWSXML::answerBuffer(text.size() + changes_.size() + 1024);
  EWSXML::appendResponseStart(out, "SyncFolderItems");
  EWSXML::appendSuccessStart(out, "SyncFolderItems");
  out += "<m:SyncState>";
  out += text;
  out += "</m:SyncState><m:IncludesLastItemInRange>";
  // Exactly as many changes as the limit also gives "false", even with nothing left; the next
  // request then settles it.
  out += full() ? "false" : "true";
  out += "</m:IncludesLastItemInRange><m:Changes>";
  out += changes_;
  out += "</m:Changes>";
  EWSXML::appendSuccessEnd(out, "SyncFolderItems");
  EWSXML::appendResponseEnd(out, "SyncFolderItems");
  if (stateText) *stateText = std::move(text);
  return out;
}

}  // namespace kw
