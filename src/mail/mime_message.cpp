// The MIME reader: the part tree is walked in document order with an explicit stack of
// multipart scanners, so neither deep nesting nor many parts can exhaust the stack or memory.
#include "mail/mime_message.hpp"

#include "mail/mime_address.hpp"
#include "mail/mime_header.hpp"
#include "mail/mime_part.hpp"
#include "platform/text.hpp"

namespace kw {

namespace {

// The addresses of a header; BeyondLimits when they are more than `room`.
std::vector<MIMEMessage::Address> addresses(const MIMEPart& root, std::string_view header, std::size_t room) {
  std::vector<MIMEMessage::Address> list;
  if (const std::string* value = root.header(header)) {
    std::vector<MIMEAddress::Parsed> parsed = MIMEAddress::parse(*value, room);
    // Checked before the pairs are built: exactly `room` addresses pass, one more throws instead
    // of being cut short.
    if (parsed.size() > room) throw MIMEMessage::BeyondLimits(MIMEMessage::BeyondLimits::Limit::recipients);
    list.reserve(parsed.size());
    for (auto& address : parsed) list.push_back({std::move(address.name), std::move(address.email)});
  }
  return list;
}

// An Importance header decides alone: a value with neither "high" nor "low" in it gives "Normal",
// and X-Priority is not asked.
std::string importanceOf(const MIMEPart& root) {
  if (const std::string* importance = root.header("importance")) {
    std::string lowered = unicodeLower(*importance);
    if (lowered.find("high") != std::string::npos) return "High";
    if (lowered.find("low") != std::string::npos) return "Low";
    return "Normal";
  }
  if (const std::string* priority = root.header("x-priority"); priority && !priority->empty()) {
    // Only the first character counts, so "1 (Highest)" gives "High" and "5" gives "Low"; a "3"
    // falls through to "Normal".
    char first = priority->front();
    if (first == '1' || first == '2') return "High";
    if (first == '4' || first == '5') return "Low";
  }
  return "Normal";
}

// Takes the last non-empty piece of the type as the extension: "image/png" gives "Bild.png",
// "application/pdf" gives "Anhang.pdf", an empty type "Anhang.bin". The type must already be in
// lower case.
std::string defaultName(std::string_view type) {
  if (type == "message/rfc822") return "Nachricht.eml";
  std::string_view subtype;
  for (std::string_view rest = type; !rest.empty();) {
    std::size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (!piece.empty()) subtype = piece;
    // npos + 1 wraps to 0, so without this stop the last piece would be cut again and again
    // without end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string name = type.starts_with("image/") ? "Bild." : "Anhang.";
  name += subtype.empty() ? std::string_view("bin") : subtype;
  return name;
}

std::string trimmedContentID(std::string_view value) {
  auto trimmed = [](char c) { return c == '<' || c == '>' || c == ' '; };
  while (!value.empty() && trimmed(value.front())) value.remove_prefix(1);
  while (!value.empty() && trimmed(value.back())) value.remove_suffix(1);
  return std::string(value);
}

// The transfer encoding is undone first, by `part.body()`; the resulting bytes are then read in
// the charset of the Content-Type, or as UTF-8 when none is named.
std::string bodyText(const MIMEPart& part) {
  const std::string* type = part.header("content-type");
  std::optional<std::string> charset = type ? MIMEHeader::parameter("charset", *type) : std::nullopt;
  return MIMEHeader::string(part.body(), charset ? unicodeLower(*charset) : std::string("utf-8"));
}

// A part that is not a multipart: a body, an attachment, or nothing.
void collectLeaf(MIMEMessage& message, const MIMEPart& part, const std::string& type) {
  const std::string* dispositionHeader = part.header("content-disposition");
  std::string disposition = dispositionHeader ? unicodeLower(*dispositionHeader) : std::string();
  std::optional<std::string> filename = part.filename();
  const std::string* contentID = part.header("content-id");

  // A file name alone makes an attachment only of a part that is not text/, so a named text/plain
  // part without an "attachment" disposition can still become the body.
  bool attach = disposition.starts_with("attachment") || (filename && !type.starts_with("text/"));
  if (!attach) {
    if (type == "text/plain" && !message.plain) {
      message.plain = bodyText(part);
      return;
    }
    if (type == "text/html" && !message.html) {
      message.html = bodyText(part);
      return;
    }
    // Reached by a further text body or by another type: without a Content-ID, only an embedded
    // message is still kept.
    if (type != "message/rfc822" && !contentID) return;
  }
  MIMEMessage::Attachment attachment;
  attachment.name = filename ? std::move(*filename) : defaultName(type);
  attachment.contentType = type;
  if (contentID) attachment.contentID = trimmedContentID(*contentID);
  attachment.isInline = disposition.starts_with("inline") && contentID;
  attachment.data = part.body();
  message.attachments.push_back(std::move(attachment));
}

// One part, its header bound answered as the message's.
MIMEPart readPart(std::string_view bytes) {
  try {
    return MIMEPart::read(bytes);
  } catch (const MIMEHeader::TooManyFields&) {
    throw MIMEMessage::BeyondLimits(MIMEMessage::BeyondLimits::Limit::headers);
  }
}

}  // namespace

void MIMEMessage::checkRecipients(std::size_t count) {
  if (count > maxRecipients) throw BeyondLimits(BeyondLimits::Limit::recipients);
}

MIMEMessage MIMEMessage::parse(std::string_view bytes) {
  MIMEMessage message;
  MIMEPart root = readPart(bytes);
  const std::string* subject = root.header("subject");
  message.subject = subject ? MIMEHeader::decodeWords(*subject) : std::string();
  // Each call gets only the room the earlier ones left: with a bound of 5000, 3000 To and 1500 Cc
  // addresses leave 500 for Bcc. No list comes back longer than its room, so the subtractions
  // cannot wrap below zero.
  message.to = addresses(root, "to", maxRecipients);
  message.cc = addresses(root, "cc", maxRecipients - message.to.size());
  message.bcc = addresses(root, "bcc", maxRecipients - message.to.size() - message.cc.size());
  message.importance = importanceOf(root);

  struct Level {
    MultipartScanner parts;
    int depth;
  };
  // The chain of multiparts being read, innermost last. Its length equals the depth of the last
  // level, so it stays within `maxNesting`.
  std::vector<Level> open;
  std::size_t parts = 0;
  // A multipart opens a level (unless it is nested too deep, then it gives nothing); every
  // other part is collected.
  auto visit = [&](const MIMEPart& part, int depth) {
    if (++parts > maxParts) throw BeyondLimits(BeyondLimits::Limit::parts);
    std::string type = unicodeLower(part.contentType());
    if (!type.starts_with("multipart/")) {
      collectLeaf(message, part, type);
      return;
    }
    if (depth >= maxNesting) return;
    if (auto boundary = part.multipartBoundary())
      open.push_back({MultipartScanner(part.rawBody, *boundary), depth + 1});
  };
  visit(root, 0);
  while (!open.empty()) {
    // The innermost multipart goes on first, which keeps document order: a nested multipart is
    // read to its end before its parent yields the next part.
    std::optional<std::string_view> next = open.back().parts.next();
    if (!next) {
      open.pop_back();
      continue;
    }
    int depth = open.back().depth;
    // The part made here lives only for this call. A scanner that `visit` pushes stays valid,
    // since it holds a view into `bytes` and its own copy of the boundary.
    visit(readPart(*next), depth);
  }
  return message;
}

}  // namespace kw
