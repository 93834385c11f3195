#include "mail/mime_builder.hpp"

#include "platform/dates.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <utility>

namespace kw::MIMEBuilder {

namespace {

constexpr std::string_view crlf = "\r\n";
constexpr std::size_t base64LineLength = 76;

// An address goes between angle brackets as it is, less what could end the header line or
// the brackets.
std::string address(std::string_view email) {
  std::string out;
  out.reserve(email.size());
  for (char c : email)
    if (c != '\r' && c != '\n' && c != '<' && c != '>') out += c;
  return out;
}

// A display name: an ASCII one with characters that mean something in an address list (GroupWise's
// "Last, First" has a comma, which would split it into two mailboxes) goes between quotes, with
// quotes and backslashes escaped; others as word() writes them.
std::string displayName(std::string_view name) {
  std::string text = word(name);
  if (text != name || text.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string mailbox(std::string_view name, std::string_view email) {
  return displayName(name) + " <" + address(email) + ">";
}

}  // namespace

std::string word(std::string_view text) {
  bool plain = true;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  return "=?UTF-8?B?" + base64Encode(text) + "?=";
}

namespace {

// Everything before the body: the header and the blank line.
std::string head(const PlainMessage& message, bool html) {
  std::string out;
  out += "From: ";
  out += mailbox(message.fromName, message.fromEmail);
  out += crlf;

  std::string to;
  for (const auto& recipient : message.recipients) {
    if (!to.empty()) to += ", ";
    to += mailbox(recipient.name, recipient.email);
  }
  if (!to.empty()) {
    out += "To: ";
    out += to;
    out += crlf;
  }

  out += "Subject: ";
  out += word(message.subject);
  out += crlf;
  out += "Date: ";
  out += mailDateLocal(message.date);
  out += crlf;
  out += "MIME-Version: 1.0\r\nContent-Type: ";
  out += html ? "text/html" : "text/plain";
  out += "; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  return out;
}

// Each body line encodes 57 bytes into 76 characters.
constexpr std::size_t bytesPerLine = base64LineLength / 4 * 3;

// The body's length in the message: its Base64 in lines, and the line end after the last.
std::size_t bodySize(std::size_t bytes) {
  std::size_t lines = (bytes + bytesPerLine - 1) / bytesPerLine;
  return (bytes + 2) / 3 * 4 + (lines > 1 ? 2 * (lines - 1) : 0) + crlf.size();
}

}  // namespace

Reader::Reader(PlainMessage message) : body_(std::move(message.body)), head_(head(message, body_ && body_->html())) {}

bool Reader::next(std::string& out) {
  if (!headGiven_) {
    headGiven_ = true;
    out += head_;
    return true;
  }
  const std::string_view text = body_ ? body_->text() : std::string_view();
  if (at_ < text.size()) {
    // The body's Base64 in lines, a block of lines at a time.
    constexpr std::size_t linesPerBlock = 1024;
    encoded_.clear();
    kw::appendBase64(encoded_, text.substr(at_, bytesPerLine * linesPerBlock));
    for (std::size_t line = 0; line < encoded_.size(); line += base64LineLength) {
      if (at_ > 0 || line > 0) out += crlf;
      out += std::string_view(encoded_).substr(line, base64LineLength);
    }
    at_ += bytesPerLine * linesPerBlock;
    return true;
  }
  if (ended_) return false;
  ended_ = true;
  out += crlf;
  return true;
}

Base64Reader::Base64Reader(PlainMessage message) : bytes_(std::move(message)) {}

bool Base64Reader::next(std::string& out) {
  while (!ended_) {
    const bool more = bytes_.next(carried_);
    ended_ = !more;
    // Whole groups of three bytes until the end: a group split between blocks would be padded.
    const std::size_t whole = more ? carried_.size() / 3 * 3 : carried_.size();
    if (whole == 0) continue;
    kw::appendBase64(out, std::string_view(carried_).substr(0, whole));
    carried_.erase(0, whole);
    return true;
  }
  return false;
}

std::string build(const PlainMessage& message) {
  std::string out;
  out.reserve(size(message));
  Reader reader(message);
  while (reader.next(out)) {
  }
  return out;
}

std::size_t size(const PlainMessage& message) {
  const std::optional<MessageBody>& body = message.body;
  return head(message, body && body->html()).size() + bodySize(body ? body->text().size() : 0);
}

void appendBase64(std::string& out, const PlainMessage& message) {
  Base64Reader reader(message);
  while (reader.next(out)) {
  }
}

}  // namespace kw::MIMEBuilder
