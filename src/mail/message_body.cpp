/*
 * Checks the bytes once, at construction, so text() only picks a view.
 */
#include "mail/message_body.hpp"

#include "platform/text.hpp"

namespace kw {

MessageBody::MessageBody(bool html, std::string_view bytes) : html_(html), bytes_(bytes) {
  if (!isValidUTF8(bytes)) repaired_ = repairUTF8(bytes);
}

}  // namespace kw
