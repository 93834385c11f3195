// The gateway host's time zone (the process's TZ) as an offset from UTC at a given moment. The
// availability service and the vacation rule need wall-clock times and days of the host; every
// such conversion is plain arithmetic over this one function.
#pragma once

#include "platform/dates.hpp"

#include <chrono>

namespace kw {

// Local time minus UTC at `moment` in the process's zone (Europe/Berlin in summer: +2 h). Zero
// where the C library cannot tell.
std::chrono::seconds hostUTCOffset(TimePoint moment);

// The host's wall-clock time at `moment`, and the host's calendar day it falls on.
std::chrono::local_seconds hostWallClock(TimePoint moment);
std::chrono::year_month_day hostDay(TimePoint moment);

}  // namespace kw
