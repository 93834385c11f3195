// The reading rules every GroupWise model reader shares: values are an element's own text
// trimmed of white space and line breaks, and a missing element gives the field's default.
#pragma once

#include "platform/xml_tree.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw::gwxml {

// The own text of `node`, trimmed of white space and line breaks.
std::string trimmedText(const XMLNode& node);
// The trimmed text of the first child `name`; none when there is no such child.
std::optional<std::string> childText(const XMLNode& node, std::string_view name);
// The same with a default for a missing child (a present, empty child gives "").
std::string childText(const XMLNode& node, std::string_view name, std::string_view fallback);

// A GroupWise flag: the trimmed text, lower-cased, is "1" or "true". A null node is false.
bool flag(const XMLNode* node);

// A decimal integer with an optional leading "+" or "-"; none for anything else (also overflow).
std::optional<std::int64_t> integer(std::string_view text);
// A size or count as EWS can show it (a 32-bit int, never negative): integer(), clamped to
// 0..2147483647, so that a broken or hostile POA's figure cannot make an answer invalid.
std::optional<std::int64_t> count(std::string_view text);

// The last non-empty piece of the attribute "type" (an xsi:type such as "types:Mail") split at
// ":"; `fallback` when there is none.
std::string typeName(const XMLNode& node, std::string_view fallback);

// Base64 as GroupWise sends it: characters outside the alphabet are skipped; text that still
// does not decode is taken as its own bytes.
std::string base64OrText(std::string_view trimmed);

}  // namespace kw::gwxml
