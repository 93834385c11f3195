// The one place where the gateway turns moments into date texts (and back).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

using TimePoint = std::chrono::system_clock::time_point;

// ISO 8601 in UTC with whole seconds and the suffix "Z": "2026-12-15T06:50:11Z".
std::string isoUTC(TimePoint moment);

// The date of a mail header (RFC 5322) in the process's local time zone (TZ), with English
// names whatever the locale: "Wed, 01 May 2024 10:30:00 +0200".
std::string mailDateLocal(TimePoint moment);

// Reading dates from outside input: exact forms only, every field checked (a 30 February or a
// 25th hour gives none), no white space allowed, and only days a TimePoint can hold (the years
// 1677 to 2262; others give none).
//
// ISO 8601 internet date and time, "yyyy-MM-ddTHH:mm:ss" followed by "Z" or an offset "+hh:mm" /
// "-hh:mm". With `fractionalSeconds`, the seconds must carry "." and at least one digit;
// without, they must not.
std::optional<TimePoint> parseISODateTime(std::string_view text, bool fractionalSeconds);
// "yyyyMMddTHHmmssZ", in UTC.
std::optional<TimePoint> parseCompactUTC(std::string_view text);
// A day "yyyy-MM-dd" as its first moment (local midnight) in the process's time zone (TZ), as
// platform/local_time.hpp computes it.
std::optional<TimePoint> parseLocalDay(std::string_view text);

// Whether a day lies where a TimePoint (nanoseconds in 64 bits) can hold it and a few hours
// around it: the years 1677 to 2262, less two days of margin at each end.
bool representableDay(std::chrono::sys_days day);

}  // namespace kw
