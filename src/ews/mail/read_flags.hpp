// What an UpdateItem that changes no more than read flags reads from its ItemChange: the item it
// names and the read states it sets.
#pragma once

#include "platform/xml_tree.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

// The GroupWise item id of an id element of kind "I" or "C"; none for any other kind, a
// missing Id or one that does not decode.
std::optional<std::string> gwID(const XMLNode& idElement);
// The read states an ItemChange sets, in order: one for each update that names
// "message:IsRead" and holds an IsRead element.
std::vector<bool> readStates(const XMLNode& itemChange);
// An IsRead text: "true" (any case) or "1" once blanks and tabs are trimmed; line breaks are
// not trimmed.
bool readState(std::string_view text);

}  // namespace kw
