/*
 * Splits mail bytes into header fields and a body, answers questions about those fields, and cuts
 * a multipart body into the bytes of its parts. `read` gives the fields and the raw body,
 * `multipartBoundary` the text that separates the parts, and a MultipartScanner built from both
 * gives byte ranges that can go through `read` in turn. Header text is repaired and copied, while
 * bodies stay views into the caller's bytes until `body` decodes them.
 */
#include "mail/mime_part.hpp"

#include "platform/text.hpp"

#include <cstring>

namespace kw {

MIMEPart MIMEPart::read(std::string_view bytes) {
  // The header block ends at the first line feed followed by another line end (LF or CR LF).
  std::size_t headerEnd = bytes.size(), bodyStart = bytes.size();
  for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at + 1 < bytes.size() && bytes[at + 1] == '\n') {
      headerEnd = at;
      bodyStart = at + 2;
      break;
    }
    // For "A: 1\r\n\r\nhi" the line feed at 5 matches here: the header block is the first 5 bytes,
    // its CR included, and the body starts at 8.
    if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') {
      headerEnd = at;
      bodyStart = at + 3;
      break;
    }
  }
  MIMEPart part;
  part.headers = MIMEHeader::parse(repairUTF8(bytes.substr(0, headerEnd)), maxHeaders);
  part.rawBody = bytes.substr(bodyStart);
  return part;
}

const std::string* MIMEPart::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}

std::string MIMEPart::contentType() const {
  if (const std::string* value = header("content-type")) {
    std::string_view rest = *value;
    while (!rest.empty()) {
      std::size_t semicolon = rest.find(';');
      std::string_view piece = rest.substr(0, semicolon);
      if (!piece.empty()) return std::string(trimWhitespace(piece));
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
  }
  return "text/plain";
}

std::optional<std::string> MIMEPart::filename() const {
  std::optional<std::string> name;
  if (const std::string* disposition = header("content-disposition"))
    name = MIMEHeader::parameter("filename", *disposition);
  if (!name) {
    if (const std::string* type = header("content-type")) name = MIMEHeader::parameter("name", *type);
  }
  if (!name) return std::nullopt;
  return MIMEHeader::decodeWords(*name);
}

std::string MIMEPart::body() const {
  const std::string* encoding = header("content-transfer-encoding");
  std::string name = encoding ? unicodeLower(trimWhitespaceAndNewlines(*encoding)) : std::string();
  if (name == "base64") {
    auto decoded = base64DecodeLenient(rawBody, Base64Padding::optional);
    return decoded ? std::move(*decoded) : std::string(rawBody);
  }
  if (name == "quoted-printable") return MIMEHeader::quotedPrintable(rawBody);
  return std::string(rawBody);
}

std::optional<std::string> MIMEPart::multipartBoundary() const {
  const std::string* type = header("content-type");
  if (!type || !unicodeLower(*type).starts_with("multipart/")) return std::nullopt;
  // Read from the header as written, not from the lowered copy, because boundaries are
  // case-sensitive.
  return MIMEHeader::parameter("boundary", *type);
}

MultipartScanner::MultipartScanner(std::string_view body, const std::string& boundary)
    : body_(body), delimiter_("--" + boundary) {}

std::optional<std::string_view> MultipartScanner::next() {
  while (!done_ && pos_ <= body_.size()) {
    const std::size_t lineStart = pos_;
    std::size_t newline = body_.find('\n', lineStart);
    std::size_t lineEnd = newline == std::string_view::npos ? body_.size() : newline;
    pos_ = newline == std::string_view::npos ? body_.size() + 1 : newline + 1;

    std::string_view line = body_.substr(lineStart, lineEnd - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length is compared first, so that memcmp never reads past the line.
    if (line.size() < delimiter_.size() || std::memcmp(line.data(), delimiter_.data(), delimiter_.size()) != 0)
      continue;
    // After the boundary only "--" (closing) and then blanks: senders may pad the line.
    std::string_view rest = line.substr(delimiter_.size());
    bool closing = rest.starts_with("--");
    if (closing) rest.remove_prefix(2);
    // With the boundary "b", the line "--bc" begins like a delimiter but leaves "c", so it is
    // content. This tells apart a nested boundary that begins with the outer one.
    if (rest.find_first_not_of(" \t") != std::string_view::npos) continue;

    std::optional<std::string_view> part;
    if (started_) {
      // The part's lines, without the line end that belongs to this delimiter line.
      std::string_view bytes;
      // Two delimiter lines in a row give an empty part, and the guard keeps the length from
      // wrapping below zero. For "--b\nhi\r\n--b--" partStart_ is 4 and lineStart 8, which cuts
      // the 3 bytes "hi\r" and then leaves "hi".
      if (partStart_ < lineStart) {
        bytes = body_.substr(partStart_, lineStart - 1 - partStart_);
        if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
      }
      part = bytes;
    }
    if (closing) {
      done_ = true;
      return part;
    }
    started_ = true;
    partStart_ = std::min(pos_, body_.size());
    // The first delimiter only ends the preamble and has no part to give, so the loop goes on to
    // the next one.
    if (part) return part;
  }
  done_ = true;
  return std::nullopt;
}

}  // namespace kw
