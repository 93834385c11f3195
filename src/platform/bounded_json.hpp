// Reading JSON of outside origin (sync states a client hands back) within a bound on its size.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace kw {

// The JSON document in `text`; none when it is not JSON or holds more than `maxValues` object
// members and array elements. They are counted before parsing, so that millions of tiny values
// (say in a member nobody reads) are refused before they are built into a document.
std::optional<boost::json::value> parseBoundedJSON(std::string_view text, std::size_t maxValues);

}  // namespace kw
