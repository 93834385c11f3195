/*
 * Holds readings in a map under a session's address and a folder id, with a running total of the
 * items in them. The public lookups and changes take the mutex, as the private helpers lock
 * nothing themselves. The total must follow the map: whatever erases an entry also subtracts the
 * count stored with it, and keep relies on that when it makes room.
 */
#include "ews/calendar/calendar_readings.hpp"

#include <algorithm>

namespace kw {

namespace {

// Compares control blocks, not addresses, so it works on an expired weak_ptr too. The map key
// holds a bare address, which a later session may get again once the first is freed.
bool sameOwner(const std::weak_ptr<const GroupWiseSession>& a, const std::shared_ptr<const GroupWiseSession>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

CalendarReadings& CalendarReadings::shared() {
  static CalendarReadings readings;
  return readings;
}

std::size_t CalendarReadings::itemsOf(const Reading& reading) {
  std::size_t items = reading.calendar.items ? reading.calendar.items->size() : 0;
  if (reading.inbox && reading.inbox->items) items += reading.inbox->items->size();
  return items;
}

void CalendarReadings::forgetStale(Clock::time_point now) {
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->second.session.expired() || now - it->second.reading.firstRead > maxAge) {
      items_ -= it->second.items;
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
}

CalendarReadings::Kept* CalendarReadings::current(const std::shared_ptr<const GroupWiseSession>& session,
                                                  const std::string& folderID, Clock::time_point now) {
  forgetStale(now);
  auto it = kept_.find(Key(session.get(), folderID));
  if (it == kept_.end() || !sameOwner(it->second.session, session)) return nullptr;
  return &it->second;
}

std::optional<CalendarReadings::Reading> CalendarReadings::find(const std::shared_ptr<const GroupWiseSession>& session,
                                                                const std::string& folderID, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Kept* kept = current(session, folderID, now);
  return kept ? std::optional<Reading>(kept->reading) : std::nullopt;
}

std::optional<CalendarReadings::Reading> CalendarReadings::take(const std::shared_ptr<const GroupWiseSession>& session,
                                                                const std::string& folderID, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Kept* kept = current(session, folderID, now);
  if (!kept) return std::nullopt;
  // Moved out before the erase destroys the entry; the count lies beside the reading and is still
  // intact for the subtraction.
  std::optional<Reading> taken(std::move(kept->reading));
  items_ -= kept->items;
  kept_.erase(Key(session.get(), folderID));
  return taken;
}

void CalendarReadings::keep(const std::shared_ptr<const GroupWiseSession>& session, const std::string& folderID,
                            Reading reading) {
  const std::size_t items = itemsOf(reading);
  std::lock_guard lock(mutex_);
  forgetStale(Clock::now());
  const Key key(session.get(), folderID);
  // The old reading goes even when the new one proves too large below, so no outdated one stays
  // behind.
  if (auto it = kept_.find(key); it != kept_.end()) {
    items_ -= it->second.items;
    kept_.erase(it);
  }
  // This also lets the loop below succeed: with the map empty the total is 0 and the reading fits.
  if (items > maxItems) return;
  // Room for it: the readings begun longest ago go.
  while (items_ + items > maxItems && !kept_.empty()) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.reading.firstRead < b.second.reading.firstRead;
    });
    items_ -= oldest->second.items;
    kept_.erase(oldest);
  }
  // The key is free by now; otherwise emplace would insert nothing while the total still grew.
  kept_.emplace(key, Kept{session, std::move(reading), items});
  items_ += items;
}

void CalendarReadings::drop(const std::shared_ptr<const GroupWiseSession>& session, const std::string& folderID) {
  std::lock_guard lock(mutex_);
  // No owner check: an entry under a live session's address is its own or a freed session's, and
  // either may go.
  auto it = kept_.find(Key(session.get(), folderID));
  if (it == kept_.end()) return;
  items_ -= it->second.items;
  kept_.erase(it);
}

std::size_t CalendarReadings::held() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace kw
