// The one mail value of the gateway: what the MIME reader makes of a message's bytes, what the
// GroupWise mail operations write as a GroupWise mail item and read back from a draft.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

struct MIMEMessage {
  struct Address {
    std::string name;  // "" when none
    std::string email;

    bool operator==(const Address&) const = default;
  };

  struct Attachment {
    std::string name;
    std::string contentType;               // lower case, without parameters
    std::optional<std::string> contentID;  // without the angle brackets
    bool isInline = false;
    std::string data;  // bytes
  };

  std::string subject;
  std::vector<Address> to, cc, bcc;
  std::optional<std::string> plain;  // the first text/plain body
  std::optional<std::string> html;   // the first text/html body
  std::vector<Attachment> attachments;
  std::string importance = "Normal";  // "High", "Normal" or "Low"

  // A message with no bodies at all, for building one field by field: a message made from
  // EWS XML with only an HTML body must not gain an empty plain body.
  MIMEMessage() = default;

  // Reads the bytes of an Internet mail message. Never fails: what does not fit gives empty or
  // absent fields. Empty bytes give subject "", `plain` present and empty, `html` absent.
  // Multiparts nested deeper than `maxNesting` are not looked into.
  static MIMEMessage parse(std::string_view bytes);

  static constexpr int maxNesting = 32;
};

}  // namespace kw
