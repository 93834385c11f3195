#include "ews/items/item_sync_state.hpp"

#include "platform/text.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kw {

namespace json = boost::json;

namespace {

// 2001-01-01T00:00:00Z in seconds since the Unix epoch: the reference of backfillBefore.
constexpr std::int64_t referenceDate = 978307200;
// The whole seconds a cursor may take: all a TimePoint holds (the years 1677 to 2262, as far as
// dates are read from GroupWise), less the partial second at each end, so that the whole
// seconds and the fraction read back always fit a TimePoint. encode() keeps to this range and
// decode() takes all of it.
constexpr std::int64_t earliestCursor =
    std::chrono::ceil<std::chrono::seconds>(TimePoint::min().time_since_epoch()).count();
constexpr std::int64_t latestCursor =
    std::chrono::floor<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count() - 1;

std::optional<std::map<std::string, bool>> flags(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  std::map<std::string, bool> out;
  for (const auto& [id, flag] : value.get_object()) {
    if (!flag.is_bool()) return std::nullopt;
    out.emplace(std::string(id), flag.get_bool());
  }
  return out;
}

std::optional<double> number(const json::value& value) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return std::nullopt;
}

std::optional<ItemSyncState> currentForm(const json::value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::object& object = value.get_object();
  const json::value* items = object.if_contains("items");
  const json::value* backfilled = object.if_contains("backfilled");
  const json::value* done = object.if_contains("backfillDone");
  if (!items || !backfilled || !done || !backfilled->is_array() || !done->is_bool()) return std::nullopt;
  ItemSyncState state;
  auto known = flags(*items);
  if (!known) return std::nullopt;
  state.items = std::move(*known);
  for (const auto& id : backfilled->get_array()) {
    if (!id.is_string()) return std::nullopt;
    state.backfilled.emplace(id.get_string());
  }
  state.backfillDone = done->get_bool();
  // A cursor that is no number or out of range reads as none: the backfill starts again from the
  // window. The window's mails Outlook knows are kept and not sent again; older mails the
  // backfill handed over before are sent once more.
  if (const json::value* before = object.if_contains("backfillBefore")) {
    auto seconds = number(*before);
    if (seconds && std::isfinite(*seconds) && *seconds >= static_cast<double>(earliestCursor - referenceDate) &&
        *seconds <= static_cast<double>(latestCursor - referenceDate)) {
      // Whole seconds and the fraction apart, so whole-second dates come back exactly.
      double whole = std::floor(*seconds);
      state.backfillBefore = TimePoint(std::chrono::seconds(static_cast<std::int64_t>(whole) + referenceDate) +
                                       std::chrono::nanoseconds(std::llround((*seconds - whole) * 1e9)));
    }
  }
  return state;
}

}  // namespace

std::string ItemSyncState::encode() const {
  json::object object;
  json::object known;
  for (const auto& [id, read] : items) known[id] = read;
  object["items"] = std::move(known);
  json::array ties;
  for (const auto& id : backfilled) ties.emplace_back(id);
  object["backfilled"] = std::move(ties);
  object["backfillDone"] = backfillDone;
  if (backfillBefore) {
    // Only the last partial second at either end of a TimePoint lies outside; no mail date does.
    const TimePoint cursor = std::clamp(*backfillBefore, TimePoint(std::chrono::seconds(earliestCursor)),
                                        TimePoint(std::chrono::seconds(latestCursor)));
    auto whole = std::chrono::floor<std::chrono::seconds>(cursor.time_since_epoch());
    auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(cursor.time_since_epoch() - whole);
    object["backfillBefore"] =
        static_cast<double>(whole.count() - referenceDate) + static_cast<double>(fraction.count()) / 1e9;
  }
  return base64Encode(json::serialize(object));
}

ItemSyncState ItemSyncState::decode(std::optional<std::string_view> text) {
  if (!text) return {};
  auto bytes = base64Decode(*text);
  if (!bytes) return {};
  boost::system::error_code error;
  json::value value = json::parse(*bytes, error);
  if (error) return {};
  if (auto state = currentForm(value)) return std::move(*state);
  ItemSyncState state;
  if (auto older = flags(value)) state.items = std::move(*older);
  return state;
}

}  // namespace kw
