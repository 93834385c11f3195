/*
 * Packs an id's kind and value into one Base64 text and splits it again without stored state, so
 * both directions must agree on the separator.
 */
#include "ews/ews_id.hpp"

#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

namespace kw {

std::string EWSId::encode(std::string_view kind, std::string_view value) {
  std::string text;
  text.reserve(kind.size() + 1 + value.size());
  // A colon inside the kind would move the split decode makes.
  text.append(kind).append(":").append(value);
  return base64Encode(text);
}

std::optional<EWSId::Decoded> EWSId::decode(std::string_view idText) {
  auto bytes = base64Decode(idText);
  if (!bytes || !isValidUTF8(*bytes)) return std::nullopt;
  auto colon = bytes->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // "I:12:3" yields "I" and "12:3"; "F:" yields an empty value, not none.
  return Decoded{bytes->substr(0, colon), bytes->substr(colon + 1)};
}

std::optional<EWSId::Decoded> EWSId::decode(const XMLNode& idElement) {
  const std::string* id = idElement.attribute("Id");
  if (id == nullptr) return std::nullopt;
  return decode(*id);
}

}  // namespace kw
