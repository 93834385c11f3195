#include "groupwise/item_writing.hpp"

#include "groupwise/xml_reading.hpp"
#include "platform/text.hpp"

namespace kw::gw {

std::string plainTextMessage(std::string_view text) {
  const std::string encoded = base64Encode(text);
  return "<types:message><types:part contentType=\"text/plain\" length=\"" + std::to_string(encoded.size()) + "\">" +
         encoded + "</types:part></types:message>";
}

std::optional<std::string> createdID(const XMLNode& response) {
  auto ids = response.descendants("id");
  if (ids.empty()) return std::nullopt;
  // A blank id names nothing: a caller must not take it for proof that the item exists.
  std::string id = gwxml::trimmedText(*ids.front());
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace kw::gw
