// The long parts of item answers, made only as the answer goes out (see answer_memory.hpp): a
// mail's MIME content and its body, an attachment's content, each in the form the answer
// carries it.
#pragma once

#include "ews/answer_memory.hpp"
#include "groupwise/models.hpp"

#include <memory>
#include <optional>
#include <string>

namespace kw {

// The Base64 of the item's MIME form (MimeContent's text).
std::shared_ptr<const AnswerPart> mimeContentPart(std::shared_ptr<const GWItem> item);
// The item's body (as bodyView gives it) escaped for XML, or `converted` in its place (the text
// of an HTML body).
std::shared_ptr<const AnswerPart> bodyTextPart(std::shared_ptr<const GWItem> item,
                                               std::optional<std::string> converted);
// The Base64 of `bytes` (an attachment's Content).
std::shared_ptr<const AnswerPart> base64Part(std::shared_ptr<const std::string> bytes);

}  // namespace kw
