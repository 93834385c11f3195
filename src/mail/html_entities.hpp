// Character references of HTML text: named ones ("&uuml;", the HTML 4 set and "&apos;") and
// numeric ones ("&#8364;", "&#x20AC;").
#pragma once

#include <string>
#include <string_view>

namespace kw {

// `text` with every character reference replaced by its character, in one pass, so "&amp;lt;"
// becomes "&lt;". A reference needs its closing ";"; an unknown name stays as written, and a
// number that names no character (zero, a surrogate, beyond U+10FFFF) becomes U+FFFD. "&nbsp;"
// becomes a plain blank: readers of plain text expect one.
std::string decodeCharacterReferences(std::string_view text);

}  // namespace kw
