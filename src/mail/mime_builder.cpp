#include "mail/mime_builder.hpp"

#include "groupwise/body_view.hpp"
#include "platform/dates.hpp"
#include "platform/text.hpp"

#include <algorithm>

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
std::string head(const GWItem& item, bool html) {
  std::string out;
  out += "From: ";
  out += mailbox(item.fromName, item.fromEmail);
  out += crlf;

  std::string to;
  for (const auto& recipient : item.recipients) {
    if (unicodeLower(recipient.kind) != "to") continue;
    if (!to.empty()) to += ", ";
    to += mailbox(recipient.name, recipient.email);
  }
  if (!to.empty()) {
    out += "To: ";
    out += to;
    out += crlf;
  }

  out += "Subject: ";
  out += word(item.subject);
  out += crlf;
  TimePoint date = item.delivered ? *item.delivered : item.created ? *item.created : TimePoint();
  out += "Date: ";
  out += mailDateLocal(date);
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

// Writes the message to `sink` (a callable taking string views): the head, then the body's
// Base64 in lines, encoded a block of lines at a time.
template <class Sink>
void write(const GWItem& item, Sink&& sink) {
  std::optional<GWBodyView> body = bodyView(item);
  const std::string_view text = body ? body->text() : std::string_view();
  sink(head(item, body && body->html()));
  constexpr std::size_t linesPerBlock = 1024;
  std::string encoded;
  for (std::size_t at = 0; at < text.size(); at += bytesPerLine * linesPerBlock) {
    encoded.clear();
    kw::appendBase64(encoded, text.substr(at, bytesPerLine * linesPerBlock));
    for (std::size_t line = 0; line < encoded.size(); line += base64LineLength) {
      if (at > 0 || line > 0) sink(crlf);
      sink(std::string_view(encoded).substr(line, base64LineLength));
    }
  }
  sink(crlf);
}

// Base64 of what it is given, in blocks of whole groups of three bytes.
class Base64Sink {
 public:
  explicit Base64Sink(std::string& out) : out_(out) { block_.reserve(blockSize); }
  void operator()(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t n = std::min(blockSize - block_.size(), bytes.size());
      block_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (block_.size() == blockSize) flush();
    }
  }
  void flush() {
    kw::appendBase64(out_, block_);
    block_.clear();
  }

 private:
  static constexpr std::size_t blockSize = 3 * 16 * 1024;
  std::string& out_;
  std::string block_;
};

}  // namespace

std::string build(const GWItem& item) {
  std::string out;
  out.reserve(size(item));
  write(item, [&out](std::string_view bytes) { out += bytes; });
  return out;
}

std::size_t size(const GWItem& item) {
  std::optional<GWBodyView> body = bodyView(item);
  return head(item, body && body->html()).size() + bodySize(body ? body->text().size() : 0);
}

void appendBase64(std::string& out, const GWItem& item) {
  Base64Sink sink(out);
  write(item, sink);
  sink.flush();
}

}  // namespace kw::MIMEBuilder
