/*
 * Dates the changes of a user's items by comparing values. noteChanges holds the items against the
 * copies in user.noted and gives the differences a stamp from preciseStamp, which moves
 * mailbox.lastStamp forward. Both preciseStamp and preciseMoment give texts of one fixed width, so
 * stamps and a request's moments can be compared as plain strings.
 */
#include "fake-poa/item_changes.hpp"

#include "fake-poa/moments.hpp"
#include "platform/dates.hpp"

#include <algorithm>
#include <cstdio>

namespace kw::fakepoa {

namespace {

constexpr std::size_t secondsForm = 20;  // "2025-03-10T09:00:00Z"
constexpr std::size_t preciseForm = 27;  // "2025-03-10T09:00:00.000000Z"

// Puts the fraction in place of the final Z, so moment must be in the seconds form and
// microseconds within 0 to 999999: 42 gives ".000042Z".
std::string withFraction(const std::string& moment, long microseconds) {
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06ldZ", microseconds);
  return moment.substr(0, secondsForm - 1) + fraction;
}

}  // namespace

std::string preciseStamp(Mailbox& mailbox) {
  using namespace std::chrono;
  const auto now = floor<microseconds>(system_clock::now());
  // If the clock stands still or goes back, the last stamp plus one microsecond wins, which keeps
  // stamps strictly rising.
  mailbox.lastStamp = std::max(now, mailbox.lastStamp + microseconds(1));
  const auto second = floor<seconds>(mailbox.lastStamp);
  return withFraction(isoUTC(second), static_cast<long>((mailbox.lastStamp - second).count()));
}

std::optional<std::string> preciseMoment(std::string_view text) {
  if (text.size() == preciseForm && text[secondsForm - 1] == '.' && text.back() == 'Z') {
    auto whole = normalMoment(std::string(text.substr(0, secondsForm - 1)) + "Z");
    const auto digits = text.substr(secondsForm, 6);
    if (whole && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::string(text);
    return std::nullopt;
  }
  auto moment = normalMoment(text);
  if (!moment || moment->size() != secondsForm) return std::nullopt;
  return withFraction(*moment, 0);
}

void noteChanges(Mailbox& mailbox, User& user) {
  // One stamp, taken at the first difference, serves the whole call; a call that finds none leaves
  // mailbox.lastStamp alone.
  std::string now;
  auto stamp = [&]() -> const std::string& {
    if (now.empty()) now = preciseStamp(mailbox);
    return now;
  };
  std::erase_if(user.noted, [&](const auto& entry) { return !user.items.count(entry.first); });
  for (const auto& [key, item] : user.items) {
    auto it = user.noted.find(key);
    if (it == user.noted.end()) {
      user.noted.emplace(key, NotedItem{item, stamp(), stamp()});
    } else if (!(it->second.item == item)) {
      it->second.item = item;
      it->second.modified = stamp();
    }
  }
}

}  // namespace kw::fakepoa
