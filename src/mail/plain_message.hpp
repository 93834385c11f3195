// What the MIME builder writes: a single-part mail's header fields and its body, as views into
// whatever holds the mail (a megabyte body is never copied).
#pragma once

#include "mail/message_body.hpp"
#include "platform/dates.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace kw {

struct PlainRecipient {
  std::string_view name;
  std::string_view email;
};

struct PlainMessage {
  std::string_view fromName;
  std::string_view fromEmail;
  std::vector<PlainRecipient> recipients;  // the To recipients
  std::string_view subject;
  TimePoint date;
  std::optional<MessageBody> body;
};

}  // namespace kw
