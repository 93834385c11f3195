// What the GroupWise write operations share: the plain-text description of an item and the id
// that an answer names for what was created.
#pragma once

#include "platform/xml_tree.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kw::gw {

// "<types:message>" with one text/plain part: the standard Base64 of the text's UTF-8 bytes, its
// length attribute the number of Base64 characters. The text is taken as it is (not trimmed).
std::string plainTextMessage(std::string_view text);

// The trimmed text of the first "id" anywhere below an answer: the id of what was created; none
// when the answer holds no "id" or only a blank one.
std::optional<std::string> createdID(const XMLNode& response);

}  // namespace kw::gw
