// The fixed bounds and defaults of talking to GroupWise, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace kw::limits {

// Login redirects followed: one POA names another, and a loop must end.
inline constexpr int loginRedirects = 3;
// Address-book entries read per call: pages keep one answer small.
inline constexpr std::size_t addressBookPage = 50;
// Items read per cursor call: pages keep one answer small.
inline constexpr int itemPage = 50;
// Free/busy polls of one query: GroupWise answers within a few; a stuck search must end.
inline constexpr int freeBusyPolls = 12;

// Session pool defaults (settings can change them):
// a pooled session is checked against GroupWise again after this, so a changed password stops working;
inline constexpr std::chrono::minutes sessionLifetime{15};
// a session nobody asked for this long is logged out, and its lists are forgotten;
inline constexpr std::chrono::minutes idleLifetime{30};
// the address-book list is reused this long: books change seldom;
inline constexpr std::chrono::seconds bookCacheAge{300};
// after a failed book fetch GroupWise is asked again only after this, not for every request;
inline constexpr std::chrono::seconds bookRetryInterval{30};
// sessions kept per short user name, so that "anna@1", "anna@2", ... do not each hold one;
inline constexpr std::size_t sessionsPerShortName = 4;
// logins at once of unknown credentials: anyone can send made-up names by the thousand;
inline constexpr std::size_t unknownLogins = 16;
// how long such a login waits for one of them to end before it is turned away.
inline constexpr std::chrono::seconds unknownLoginWait{5};

}  // namespace kw::limits
