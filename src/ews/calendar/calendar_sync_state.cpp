/*
 * Turns the calendar's synchronisation state into Base64 over JSON and back, and collects the
 * changes of one SyncFolderItems answer against such a state. Every listed item has to pass
 * through item before deletes runs, since deletes takes whatever was not seen for gone; response
 * comes last and encodes the state as the two left it. The state changes only along with a change
 * that is written, so what the limit holds back is found again by the next call.
 */
#include "ews/calendar/calendar_sync_state.hpp"

#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/bounded_json.hpp"
#include "platform/text.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace kw {

namespace json = boost::json;

namespace {

constexpr std::int64_t defaultChangeLimit = 100;
constexpr std::int64_t largestChangeLimit = 512;

// One missing member or one value of the wrong type rejects the whole text; no half-read state
// comes out. The value of kind is left to decode.
std::optional<CalendarSyncState> fromJSON(std::string_view text) {
  // The three members of the state, its items and its invitations.
  const auto value = parseBoundedJSON(text, 3 + 2 * CalendarSyncState::maxItems);
  if (!value || !value->is_object()) return std::nullopt;
  const json::object& object = value->get_object();
  const json::value* items = object.if_contains("items");
  const json::value* invitations = object.if_contains("invitations");
  const json::value* kind = object.if_contains("kind");
  if (!items || !items->is_object() || !invitations || !invitations->is_array() || !kind || !kind->is_string())
    return std::nullopt;
  // The parse bound covers both lists together, so one alone could still exceed maxItems while the
  // other is short.
  if (items->get_object().size() > CalendarSyncState::maxItems ||
      invitations->get_array().size() > CalendarSyncState::maxItems)
    return std::nullopt;

  CalendarSyncState state;
  state.kind = std::string(kind->get_string());
  for (const auto& [id, key] : items->get_object()) {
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

CalendarSyncState CalendarSyncState::read(const XMLNode* syncState) {
  if (!syncState) return {};
  return decode(trimWhitespaceAndNewlines(syncState->text));
}

// Text that is too long, unreadable or of another kind gives a default state instead of an error.
// The length is checked first, before any decoding work.
CalendarSyncState CalendarSyncState::decode(std::string_view text) {
  if (text.size() > maxText) return {};
  auto bytes = base64Decode(text);
  if (!bytes) return {};
  auto state = fromJSON(*bytes);
  if (!state || state->kind != "calendar") return {};
  return std::move(*state);
}

// The member names must stay those fromJSON looks up; their order does not matter to it.
std::string CalendarSyncState::encode() const {
  json::object itemsJSON;
  for (const auto& [id, key] : items) itemsJSON[id] = key;
  json::array invitationsJSON;
  for (const auto& id : invitations) invitationsJSON.emplace_back(id);
  json::object object;
  object["items"] = std::move(itemsJSON);
  object["invitations"] = std::move(invitationsJSON);
  object["kind"] = kind;
  return base64Encode(json::serialize(object));
}

std::size_t changeLimit(const XMLNode& request) {
  const XMLNode* max = request.child("MaxChangesReturned");
  auto number = max ? gwxml::integer(trimWhitespaceAndNewlines(max->text)) : std::nullopt;
  if (!number) return defaultChangeLimit;
  // 0 and -5 become 1, as a limit of 0 would leave no room for a change; 1000 becomes 512.
  return static_cast<std::size_t>(std::clamp<std::int64_t>(*number, 1, largestChangeLimit));
}

// If the state holds a with key k1, then a with k1 writes nothing, a with k2 an Update, and an
// unknown b a Create. olderKey is asked only when the key differs, and a match there leaves the
// stored key as it was.
void SyncChanges::item(const std::string& id, const std::string& key, const std::function<std::string()>& element,
                       const std::function<std::string()>& olderKey) {
  // Unchanged items must be marked too, or deletes would report them as gone.
  seen_.insert(id);
  if (full()) return;
  auto known = state_.items.find(id);
  if (known != state_.items.end() && (known->second == key || (olderKey && known->second == olderKey()))) return;
  const char* change = known == state_.items.end() ? "Create" : "Update";
  changes_ += std::string("<t:") + change + ">" + element() + "</t:" + change + ">";
  state_.items[id] = key;
  ++count_;
}

void SyncChanges::deletes(const std::function<std::string_view(const std::string& id)>& kind) {
  for (auto it = state_.items.begin(); it != state_.items.end() && !full();) {
    if (seen_.count(it->first)) {
      ++it;
      continue;
    }
    // The kind has to give the same EWS id the client knows the item by. Both uses of the id come
    // before the erase, which frees it.
    changes_ += "<t:Delete><t:ItemId Id=\"" + EWSId::encode(kind(it->first), it->first) + "\" ChangeKey=\"" +
                std::string(EWSId::changeKey) + "\"/></t:Delete>";
    ++count_;
    it = state_.items.erase(it);
  }
}

// A full answer says there is more even if its last change just fitted; a further call then finds
// nothing left and says true.
std::string SyncChanges::response() const {
  return EWSXML::response(
      "SyncFolderItems",
      {EWSXML::success("SyncFolderItems", "<m:SyncState>" + state_.encode() +
                                              "</m:SyncState><m:IncludesLastItemInRange>" +
                                              (full() ? "false" : "true") +
                                              "</m:IncludesLastItemInRange><m:Changes>" + changes_ +
                                              "</m:Changes>")});
}

}  // namespace kw
