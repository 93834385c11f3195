// The poll times of each GroupWise account. Every open stream of an account polls at the same
// moments, so that its streams share one folder-list call per interval however many there are
// and whenever they were opened: the account's schedule begins when the first of its open
// streams begins, and goes on in steps of the poll interval while any of them is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kw {

class PollSchedules {
 public:
  using Clock = std::chrono::steady_clock;

  struct Poll {
    Clock::time_point at;
    std::int64_t round = 0;  // the step of the schedule: equal for polls of one moment
  };

  // One account's schedule; held by each of its open streams.
  class Schedule {
   public:
    Schedule(Clock::time_point origin, std::chrono::nanoseconds interval);
    // The first moment of the schedule after `now`.
    Poll next(Clock::time_point now) const;

   private:
    Clock::time_point origin_;
    std::chrono::nanoseconds interval_;
  };

  // `interval` must be positive.
  explicit PollSchedules(std::chrono::nanoseconds interval);

  // The account's schedule, begun at `now` when none of its streams holds one.
  std::shared_ptr<const Schedule> join(const std::string& account, Clock::time_point now);

  // Accounts with a schedule held (for tests).
  std::size_t accounts() const;

 private:
  std::chrono::nanoseconds interval_;
  mutable std::mutex mutex_;
  std::map<std::string, std::weak_ptr<const Schedule>> schedules_;
};

}  // namespace kw
