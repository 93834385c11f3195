#include "mail/mime_builder.hpp"

#include "platform/dates.hpp"
#include "platform/text.hpp"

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

std::string build(const GWItem& item) {
  std::optional<GWBody> body = item.body();
  const std::string_view text = body ? std::string_view(body->text) : std::string_view();
  const std::size_t encodedSize = (text.size() + 2) / 3 * 4;

  std::string out;
  out.reserve(encodedSize + encodedSize / base64LineLength * 2 + 512);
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
  out += body && body->html ? "text/html" : "text/plain";
  out += "; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  // Each line encodes 57 bytes into 76 characters.
  constexpr std::size_t bytesPerLine = base64LineLength / 4 * 3;
  for (std::size_t at = 0; at < text.size(); at += bytesPerLine) {
    if (at > 0) out += crlf;
    appendBase64(out, text.substr(at, bytesPerLine));
  }
  out += crlf;
  return out;
}

}  // namespace kw::MIMEBuilder
