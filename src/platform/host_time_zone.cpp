/*
 * Derives the host's wall-clock time and calendar day from a single offset lookup, each function
 * building on the one before it.
 */
#include "platform/host_time_zone.hpp"

#include <ctime>

namespace kw {

std::chrono::seconds hostUTCOffset(TimePoint moment) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
  std::tm parts{};
  if (!localtime_r(&seconds, &parts)) return std::chrono::seconds(0);
  return std::chrono::seconds(parts.tm_gmtoff);
}

std::chrono::local_seconds hostWallClock(TimePoint moment) {
  auto whole = std::chrono::floor<std::chrono::seconds>(moment);
  // At +2 h, 22:30 UTC becomes 00:30, so hostDay reports the next day.
  return std::chrono::local_seconds(whole.time_since_epoch() + hostUTCOffset(moment));
}

std::chrono::year_month_day hostDay(TimePoint moment) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(hostWallClock(moment)));
}

}  // namespace kw
