// The answer of an EWS operation that fails as a whole, or that no service answers: one error
// message, in the shape the EWS schema gives that operation's response. Most responses hold a
// list of messages, some of which must carry an empty element (Items, Attachments) even when
// they fail; others are themselves the one message, under a name of their own.
#pragma once

#include <string>
#include <string_view>

namespace kw {

// The Body content for `operation` (the request element's name): ErrorInvalidOperation and the
// like, `text` escaped, `code` as it is.
std::string operationError(std::string_view operation, std::string_view code, std::string_view text);

}  // namespace kw
