#include "platform/bounded_json.hpp"

#include <boost/json/parse.hpp>

namespace kw {

namespace {

// Whether the text holds more than `most` values: each follows an opening bracket or a comma
// outside strings.
bool beyondBounds(std::string_view text, std::size_t most) {
  std::size_t count = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if ((c == ',' || c == '{' || c == '[') && ++count > most) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<boost::json::value> parseBoundedJSON(std::string_view text, std::size_t maxValues) {
  if (beyondBounds(text, maxValues)) return std::nullopt;
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error) return std::nullopt;
  return value;
}

}  // namespace kw
