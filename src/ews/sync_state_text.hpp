// The text form every sync state shares: JSON in standard Base64. A client hands such a text
// back with every synchronisation, so it is read within bounds before anything is built from it;
// what the JSON holds is each state's own affair.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

// The JSON document of a state text; none when the text is longer than `maxText`, no Base64
// or no JSON, or holds more than `maxValues` object members and array elements.
std::optional<boost::json::value> readStateText(std::string_view text, std::size_t maxText, std::size_t maxValues);

// The text of a state: its JSON, written already, in Base64.
std::string writeStateText(std::string_view json);
// The same for a state kept as a JSON object.
std::string writeStateText(const boost::json::object& state);

}  // namespace kw
