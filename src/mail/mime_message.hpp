// The one mail value of the gateway: what the MIME reader makes of a message's bytes, what the
// GroupWise mail operations write as a GroupWise mail item and read back from a draft.
#pragma once

#include "mail/limits.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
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

  // Reads the bytes of an Internet mail message. What does not fit gives empty or absent fields.
  // Empty bytes give subject "", `plain` present and empty, `html` absent. Multiparts nested
  // deeper than `maxNesting` are not looked into. A message beyond maxRecipients, maxParts or a
  // part's maxHeaders throws BeyondLimits as soon as the reader gets there, before it holds more
  // of it.
  static MIMEMessage parse(std::string_view bytes);

  static constexpr int maxNesting = limits::mimeNesting;

  // The messages a client hands over are bounded, since every recipient and every part costs
  // memory several times over on its way to GroupWise (the address pair here, then about 130
  // bytes of GroupWise XML per recipient and a few hundred per attachment, each copied into the
  // request envelope), and a 32 MiB request of short addresses or empty parts would otherwise
  // make millions of them: gigabytes for one request.
  //
  // Recipients, To, Cc and Bcc together: far more than anybody addresses by hand (a mailing to
  // more people goes through a distribution list, which counts as one), while 5000 cost about
  // 2 MiB on their way to GroupWise.
  static constexpr std::size_t maxRecipients = limits::mimeRecipients;
  // Parts of the MIME text, multiparts and parts that carry nothing included: no mail program
  // writes a mail of more than a thousand attachments, while 1000 empty ones cost well under a
  // MiB.
  static constexpr std::size_t maxParts = limits::mimeParts;

  // A message with more recipients or parts than the bounds above, or a part with more
  // headers than MIMEPart::maxHeaders.
  struct BeyondLimits : std::runtime_error {
    enum class Limit { recipients, parts, headers };
    Limit limit;
    explicit BeyondLimits(Limit limit)
        : std::runtime_error(limit == Limit::recipients ? "too many recipients"
                             : limit == Limit::parts    ? "too many MIME parts"
                                                        : "too many headers in a MIME part"),
          limit(limit) {}
  };
  // Throws BeyondLimits when `count` recipients are more than maxRecipients.
  static void checkRecipients(std::size_t count);
  // The number of recipients in to, cc and bcc together.
  std::size_t recipientCount() const { return to.size() + cc.size() + bcc.size(); }
};

}  // namespace kw
