/*
 * Packs JSON into Base64 and unpacks it again; reading checks the text's length before decoding
 * and leaves the limit on values to the parser, and a failure at either stage gives none.
 */
#include "ews/sync_state_text.hpp"

#include "platform/bounded_json.hpp"
#include "platform/text.hpp"

#include <boost/json/serialize.hpp>

namespace kw {

std::optional<boost::json::value> readStateText(std::string_view text, std::size_t maxText, std::size_t maxValues) {
  if (text.size() > maxText) return std::nullopt;
  auto bytes = base64Decode(text);
  if (!bytes) return std::nullopt;
  return parseBoundedJSON(*bytes, maxValues);
}

std::string writeStateText(std::string_view json) { return base64Encode(json); }

std::string writeStateText(const boost::json::object& state) { return base64Encode(boost::json::serialize(state)); }

}  // namespace kw
