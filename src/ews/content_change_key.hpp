// The content change keys of calendar, task and contact items: Base64 of the fields that the item
// shows, joined by "|". A synchronisation keeps the key it last reported per item and reports an
// Update when it differs; Outlook treats the key as opaque.
#pragma once

#include "groupwise/models.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kw::changekey {

// Seconds since 1970 in the shortest decimal form that reads back to the same double, always
// with a decimal point: "1740992400.0", "1740992400.25", "-86400.0".
std::string seconds(TimePoint moment);

// A short fingerprint (16 hexadecimal digits) of the item's description: each body part as it
// came in the listing (a part sent separately by its reference, not its bytes, so that GetItem,
// which fetches those bytes, gives the same key), without the HTML body GetItem adds from
// GroupWise's hidden copy.
std::string bodyFingerprint(const GWItem& item);

// A short fingerprint of the recipients (kind, name and address of each, in order).
std::string recipientsFingerprint(const GWItem& item);

// Standard Base64 of the fields joined by "|".
std::string encode(const std::vector<std::string>& fields);

// What a synchronisation state keeps of a key: a fingerprint of it (16 hexadecimal digits), a
// fraction of the key's length, as the state travels whole with every answer.
std::string compact(const std::string& key);

}  // namespace kw::changekey
