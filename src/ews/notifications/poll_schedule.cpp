#include "ews/notifications/poll_schedule.hpp"

#include <stdexcept>

namespace kw {

PollSchedules::Schedule::Schedule(Clock::time_point origin, std::chrono::nanoseconds interval)
    : origin_(origin), interval_(interval) {}

PollSchedules::Poll PollSchedules::Schedule::next(Clock::time_point now) const {
  // Steps are counted in nanoseconds from the origin; an interval too long for the clock is
  // never reached (the stream's own deadline comes first).
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin_).count();
  const std::int64_t round = elapsed < 0 ? 1 : elapsed / interval_.count() + 1;
  const auto max = std::chrono::nanoseconds::max().count();
  if (round > max / interval_.count()) return {Clock::time_point::max(), round};
  const auto offset = std::chrono::nanoseconds(round * interval_.count());
  if (origin_ > Clock::time_point::max() - offset) return {Clock::time_point::max(), round};
  return {origin_ + offset, round};
}

PollSchedules::PollSchedules(std::chrono::nanoseconds interval) : interval_(interval) {
  if (interval_.count() <= 0) throw std::invalid_argument("poll interval not positive");
}

std::shared_ptr<const PollSchedules::Schedule> PollSchedules::join(const std::string& account, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Schedules no stream holds any longer go, so the map holds only accounts with open streams.
  std::erase_if(schedules_, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<const Schedule>& slot = schedules_[account];
  if (auto held = slot.lock()) return held;
  auto schedule = std::make_shared<const Schedule>(now, interval_);
  slot = schedule;
  return schedule;
}

std::size_t PollSchedules::accounts() const {
  std::lock_guard lock(mutex_);
  std::size_t held = 0;
  for (const auto& [account, schedule] : schedules_) held += !schedule.expired();
  return held;
}

}  // namespace kw
