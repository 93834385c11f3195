/*
 * Turns the text and attributes of parsed XML nodes into strings, flags, numbers and type names.
 * The node readers cope with missing children and attributes by giving none, false or the caller's
 * fallback. The number readers take bare text and do not trim it, so white space around a number
 * makes it unreadable.
 */
#include "groupwise/xml_reading.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace kw::gwxml {

std::string trimmedText(const XMLNode& node) { return std::string(trimWhitespaceAndNewlines(node.text)); }

std::optional<std::string> childText(const XMLNode& node, std::string_view name) {
  const XMLNode* child = node.child(name);
  if (!child) return std::nullopt;
  return trimmedText(*child);
}

std::string childText(const XMLNode& node, std::string_view name, std::string_view fallback) {
  const XMLNode* child = node.child(name);
  return child ? trimmedText(*child) : std::string(fallback);
}

bool flag(const XMLNode* node) {
  if (!node) return false;
  // ASCII case folding suffices: no other character lower-cases into "true".
  std::string_view text = trimWhitespaceAndNewlines(node->text);
  return text == "1" || equalsIgnoringASCIICase(text, "true");
}

std::optional<std::int64_t> integer(std::string_view text) {
  // std::from_chars accepts a leading "-" but no "+", so the plus is taken off here. "+5" gives 5,
  // while "+-5" is refused, as it would otherwise pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // The whole text has to be used up: "12" is a number, "12kB" is none.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> count(std::string_view text) {
  auto value = integer(text);
  if (!value) return std::nullopt;
  // -5 becomes 0 and 5000000000 becomes 2147483647. A figure too large even for 64 bits has
  // already failed in integer() and gives none.
  return std::clamp<std::int64_t>(*value, 0, std::numeric_limits<std::int32_t>::max());
}

std::string typeName(const XMLNode& node, std::string_view fallback) {
  const std::string* type = node.attribute("type");
  if (!type) return std::string(fallback);
  std::string_view text = *type;
  std::string_view last;
  std::size_t start = 0;
  // The "<=" admits a start just past a final colon, where the piece is empty. "types:Mail" sets
  // last to "types" and then "Mail"; "Mail:" keeps "Mail", because empty pieces are passed over.
  while (start <= text.size()) {
    std::size_t colon = text.find(':', start);
    std::string_view piece = text.substr(start,
                                         colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (!piece.empty()) last = piece;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return last.empty() ? std::string(fallback) : std::string(last);
}

std::string base64OrText(std::string_view trimmed) {
  if (auto bytes = base64DecodeLenient(trimmed)) return std::move(*bytes);
  return std::string(trimmed);
}

}  // namespace kw::gwxml
