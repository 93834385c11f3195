// The MIME form of a GroupWise mail item, which GetItem hands to Outlook as MimeContent (what
// Outlook shows as the message source): a single-part message with From, To, Subject, Date and
// the display body in Base64. Cc, Bcc and attachments are not written; Outlook gets those
// through the item's own properties.
#pragma once

#include "groupwise/models.hpp"

#include <string>
#include <string_view>

namespace kw::MIMEBuilder {

// The bytes of the message, every line ending in CR LF. Never fails.
std::string build(const GWItem& item);
// The length of build(item)'s bytes, without building them.
std::size_t size(const GWItem& item);
// Appends the Base64 of build(item)'s bytes to `out` (MimeContent) without holding those bytes
// as a whole: the body of a mail may be megabytes.
void appendBase64(std::string& out, const GWItem& item);

// A text as it goes into a header: unchanged when it is printable ASCII; otherwise (non-ASCII,
// or any control character such as CR or LF, which could end the header or add one) one RFC
// 2047 encoded word of its UTF-8 bytes in Base64, never split.
std::string word(std::string_view text);

}  // namespace kw::MIMEBuilder
