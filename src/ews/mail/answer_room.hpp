// Room in an answer for its long parts (a mail's body, its MIME content, an attachment's Base64),
// reserved before they are written: a string that doubles its way up to tens of megabytes ends
// with up to twice its length, and holds one and a half times that while it moves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kw {

// Room in `out` for `bytes` more and what still follows them (the end of the answer and its
// envelope).
void reserveAnswerRoom(std::string& out, std::size_t bytes);

// At least the length appendXMLEscaped adds for `text`, which is valid UTF-8.
std::size_t xmlEscapedSizeBound(std::string_view text);

}  // namespace kw
