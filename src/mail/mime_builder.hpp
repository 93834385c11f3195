// The MIME form of a mail, which GetItem hands to Outlook as MimeContent (what Outlook shows as
// the message source): a single-part message with From, To, Subject, Date and the display body
// in Base64. Cc, Bcc and attachments are not written; Outlook gets those through the item's own
// properties.
#pragma once

#include "mail/message_body.hpp"
#include "mail/plain_message.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kw::MIMEBuilder {

// The bytes of the message, every line ending in CR LF. Never fails.
std::string build(const PlainMessage& message);
// The length of build(message)'s bytes, without building them.
std::size_t size(const PlainMessage& message);
// Appends the Base64 of build(message)'s bytes to `out` (MimeContent) without holding those
// bytes as a whole: the body of a mail may be megabytes.
void appendBase64(std::string& out, const PlainMessage& message);

// build(message)'s bytes a block at a time (the head, then some tens of kilobytes of the body's
// lines each). Reads the body the message views, which must outlive it unchanged.
class Reader {
 public:
  explicit Reader(PlainMessage message);
  // Appends the next block to `out`; false, with nothing appended, once all are given.
  bool next(std::string& out);

 private:
  std::optional<MessageBody> body_;
  std::string head_;
  std::string encoded_;  // the block of the body being written
  std::size_t at_ = 0;   // the body's bytes written so far
  bool headGiven_ = false;
  bool ended_ = false;
};

// The Base64 of build(message)'s bytes a block at a time (MimeContent as an answer goes out), the
// size() of them in all: (size(message) + 2) / 3 * 4 bytes. Reads the body like Reader.
class Base64Reader {
 public:
  explicit Base64Reader(PlainMessage message);
  // Appends the next block to `out`; false, with nothing appended, once all are given.
  bool next(std::string& out);

 private:
  Reader bytes_;
  std::string carried_;  // message bytes not yet encoded (fewer than three between blocks)
  bool ended_ = false;
};

// A text as it goes into a header: unchanged when it is printable ASCII; otherwise (non-ASCII,
// or any control character such as CR or LF, which could end the header or add one) one RFC
// 2047 encoded word of its UTF-8 bytes in Base64, never split.
std::string word(std::string_view text);

}  // namespace kw::MIMEBuilder
