// The one place that knows the process's local time zone. All-day appointments, task dates and
// the vacation rule travel to and from GroupWise as bare days ("yyyy-MM-dd") in the zone of the
// gateway's users, which is the zone of this process: its TZ variable (unset or unknown: UTC);
// free/busy times without a zone of their own are its wall-clock times. No other code calls the
// C library's time functions.
//
// TZ is read by the C library, never set by us: the process starts with it (tests set it per
// test binary), so concurrent readers need no lock.
#pragma once

#include "platform/dates.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace kw {

// Local time minus UTC at an instant (Europe/Berlin in summer: +2 h).
std::chrono::seconds localUTCOffset(TimePoint moment);
// The local wall clock at an instant, to the second.
std::chrono::local_seconds localWallClock(TimePoint moment);
// The local calendar day an instant falls on.
std::chrono::year_month_day localDay(TimePoint moment);

// The first moment of a local day: its midnight, or, where daylight saving skips midnight
// (America/Havana in March), the moment the day begins. None for an invalid day and for days
// a TimePoint cannot hold (outside the years 1677 to 2262).
std::optional<TimePoint> localMidnight(std::chrono::year_month_day day);
// Where the local day after the one `moment` falls on begins (not 24 hours on: on the days the
// clocks change that would be 23:00 or 01:00). None as for localMidnight().
std::optional<TimePoint> nextLocalMidnight(TimePoint moment);

// "yyyy-MM-dd" of the local day an instant falls on.
std::string localDayText(TimePoint moment);

}  // namespace kw
