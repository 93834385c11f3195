// Room in an answer for its long parts (a mail's body, its MIME content, an attachment's Base64),
// reserved before they are written: a string that doubles its way up to tens of megabytes ends
// with up to twice its length, and holds one and a half times that while it moves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kw {

// Room for what surrounds a message's long parts (its envelope, its short elements).
inline constexpr std::size_t messageMargin = 64 * 1024;

// The message of GetItem or GetAttachment for an id left unfetched because the answer is already
// long enough; `list` is the operation's list element, which every message carries.
std::string beyondAnswerLimit(std::string_view operation, std::string_view list);

// Room in `out` for `bytes` more and what still follows them (the end of the answer and its
// envelope).
void reserveAnswerRoom(std::string& out, std::size_t bytes);

// At least the length appendXMLEscaped adds for `text`, which is valid UTF-8.
std::size_t xmlEscapedSizeBound(std::string_view text);

}  // namespace kw
