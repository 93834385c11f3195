// The program's fixed bounds on its command line, each with why.
#pragma once

#include <cstdint>

namespace kw::limits {

// The longest poll interval in seconds, 30 minutes: the longest a notification stream stays
// open. A stream sleeps no further than its own end anyway, so a longer interval would only mean
// one poll per stream, and an interval beyond the subscriptions' unused bound would let them
// expire while in use.
inline constexpr std::uint64_t longestPollInterval = 1800;
// The longest time-out in seconds, a day: beyond it a slow client is no longer held to anything.
inline constexpr std::uint64_t longestTimeout = 86400;

}  // namespace kw::limits
