#include "ews/mail/mail_sync_state.hpp"

#include "ews/sync_state_text.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kw {

namespace json = boost::json;

namespace {

// 2001-01-01T00:00:00Z in seconds since the Unix epoch: the reference of the state's dates.
constexpr std::int64_t referenceDate = 978307200;
// The whole seconds a date of the state may take: all a TimePoint holds (the years 1677 to
// 2262, as far as dates are read from GroupWise), less the partial second at each end, so that
// the whole seconds and the fraction read back always fit a TimePoint. encode() keeps to this range and
// decode() takes all of it.
constexpr std::int64_t earliestDate =
    std::chrono::ceil<std::chrono::seconds>(TimePoint::min().time_since_epoch()).count();
constexpr std::int64_t latestDate =
    std::chrono::floor<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count() - 1;

std::optional<std::map<std::string, bool>> flags(const json::value& value) {
  if (!value.is_object() || value.get_object().size() > ItemSyncState::maxItems) return std::nullopt;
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

// A date of the state, or none when it is no number or out of range.
std::optional<TimePoint> dateOf(const json::value* value) {
  if (!value) return std::nullopt;
  auto seconds = number(*value);
  if (!seconds || !std::isfinite(*seconds) || *seconds < static_cast<double>(earliestDate - referenceDate) ||
      *seconds > static_cast<double>(latestDate - referenceDate))
    return std::nullopt;
  // Whole seconds and the fraction apart, so whole-second dates come back exactly.
  double whole = std::floor(*seconds);
  return TimePoint(std::chrono::seconds(static_cast<std::int64_t>(whole) + referenceDate) +
                   std::chrono::nanoseconds(std::llround((*seconds - whole) * 1e9)));
}

json::value secondsOf(TimePoint date) {
  // Only the last partial second at either end of a TimePoint lies outside; no mail date does.
  const TimePoint clamped = std::clamp(date, TimePoint(std::chrono::seconds(earliestDate)),
                                       TimePoint(std::chrono::seconds(latestDate)));
  auto whole = std::chrono::floor<std::chrono::seconds>(clamped.time_since_epoch());
  auto fraction = std::chrono::duration_cast<std::chrono::nanoseconds>(clamped.time_since_epoch() - whole);
  return static_cast<double>(whole.count() - referenceDate) + static_cast<double>(fraction.count()) / 1e9;
}

// A list of ids; absent reads as empty.
bool readIDs(const json::value* value, std::set<std::string>& out) {
  if (!value) return true;
  if (!value->is_array() || value->get_array().size() > ItemSyncState::maxTies) return false;
  for (const auto& id : value->get_array()) {
    if (!id.is_string()) return false;
    out.emplace(id.get_string());
  }
  return true;
}

json::array idsOf(const std::set<std::string>& ids) {
  json::array out;
  for (const auto& id : ids) out.emplace_back(id);
  return out;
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
  if (!readIDs(backfilled, state.backfilled) || !readIDs(object.if_contains("floorTies"), state.floorTies) ||
      !readIDs(object.if_contains("stopTies"), state.stopTies))
    return std::nullopt;
  state.backfillDone = done->get_bool();
  // A cursor that is no number or out of range reads as none: the backfill starts again from the
  // window. The window's mails Outlook knows are kept and not sent again; older mails the
  // backfill handed over before are sent once more. A floor read as none is set again from the
  // next full window, as in a state written before it was kept; a stop read as none lets the
  // backfill go on to the folder's end, sending the mails it finds that Outlook has not been
  // told about in this state.
  state.backfillBefore = dateOf(object.if_contains("backfillBefore"));
  state.floor = dateOf(object.if_contains("floor"));
  state.stop = dateOf(object.if_contains("stop"));
  if (!state.floor) state.floorTies.clear();
  if (!state.stop) state.stopTies.clear();
  return state;
}

}  // namespace

TimePoint ItemSyncState::beginning() { return TimePoint(std::chrono::seconds(earliestDate)); }

std::string ItemSyncState::encode() const {
  json::object object;
  json::object known;
  for (const auto& [id, read] : items) known[id] = read;
  object["items"] = std::move(known);
  object["backfilled"] = idsOf(backfilled);
  object["backfillDone"] = backfillDone;
  if (backfillBefore) object["backfillBefore"] = secondsOf(*backfillBefore);
  if (floor) {
    object["floor"] = secondsOf(*floor);
    if (!floorTies.empty()) object["floorTies"] = idsOf(floorTies);
  }
  if (stop) {
    object["stop"] = secondsOf(*stop);
    if (!stopTies.empty()) object["stopTies"] = idsOf(stopTies);
  }
  return writeStateText(object);
}

ItemSyncState ItemSyncState::decode(std::optional<std::string_view> text) {
  if (!text) return {};
  // The members of the state, its known mails and its three lists of ids.
  const auto value = readStateText(*text, maxText, 16 + maxItems + 3 * maxTies);
  if (!value) return {};
  if (auto state = currentForm(*value)) return std::move(*state);
  ItemSyncState state;
  if (auto older = flags(*value)) state.items = std::move(*older);
  return state;
}

}  // namespace kw
