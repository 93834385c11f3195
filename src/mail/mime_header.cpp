/*
 * Turns raw header text into UTF-8 strings in layers. parse() splits a block into fields, whose
 * values can then go to parameter() or decodeWords(). decodeWords() finds each encoded word with
 * encodedWordAt(), and decodedWord() undoes its Base64 or quoted-printable form and passes the
 * bytes to string() for the charset. Extended parameters take another path, through decode2231()
 * and its percent-decoder, which never reaches string(). Nothing is kept between calls, and
 * malformed pieces mostly stay as written instead of failing.
 */
#include "mail/mime_header.hpp"

#include "mail/limits.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <utility>

namespace kw {

namespace {

// Drops up to `count` carriage returns at the end of `line`.
std::string_view withoutTrailingCR(std::string_view line, int count) {
  // The empty test comes before back(), which must not be called on an empty view.
  for (int i = 0; i < count && !line.empty() && line.back() == '\r'; ++i) line.remove_suffix(1);
  return line;
}

// A signed decimal number: an optional sign, then digits only.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
  // from_chars reads a leading minus but refuses a plus, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters, as in "1a"; a number too large for 64 bits comes
  // back as an error and gives none as well.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value of a hex digit in either case, or -1, which callers must test before combining two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that must give UTF-8; none for a malformed escape or other bytes.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the "%": "%41" passes with i + 2 = 2 and size 3, while
    // "%4" gives none.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked only on the whole result, because one character may be spread over several escapes, as
  // in "%C3%A9".
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

// Writes one code point as UTF-8 in one to three bytes, so `c` must stay below 0x10000; the tables
// here and U+FFFD do. For example, 0x20AC becomes E2 82 AC.
void appendCodePoint(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Windows-1252 at 0x80..0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr std::array<std::uint16_t, 32> windows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// ISO 8859-15 is ISO 8859-1 with these eight characters in place of others.
// clang-format off
constexpr std::array<std::pair<std::uint8_t, std::uint16_t>, 8> latin9Changes = {
    {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D}, {0xB8, 0x017E}, {0xBC, 0x0152},
     {0xBD, 0x0153}, {0xBE, 0x0178}}};
// clang-format on

enum class SingleByte { latin1, latin9, windows1252 };

// Starts from the byte's own value as its code point, which is all ISO 8859-1 needs; the other two
// charsets only override the bytes where they differ.
std::string singleByteCharset(std::string_view bytes, SingleByte charset) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char byte : bytes) {
    auto c = static_cast<std::uint8_t>(byte);
    std::uint32_t code = c;
    if (charset == SingleByte::windows1252 && c >= 0x80 && c <= 0x9F) {
      code = windows1252High[c - 0x80];
      if (code == 0) code = 0xFFFD;  // one of the undefined bytes: lost alone, the text around it kept
    } else if (charset == SingleByte::latin9) {
      // For example, 0xA4 becomes U+20AC here, while a byte not in the table keeps its value.
      for (auto [from, to] : latin9Changes)
        if (c == from) code = to;
    }
    appendCodePoint(out, code);
  }
  return out;
}

bool isASCII(std::string_view bytes) {
  for (char c : bytes)
    if (static_cast<std::uint8_t>(c) >= 0x80) return false;
  return true;
}

// One encoded word found at `start` of `text`: =?charset?e?payload?=.
struct EncodedWord {
  std::size_t end = 0;  // one past the closing "?="
  // Views into the scanned text, so a word must not outlive that text.
  std::string_view charset, payload;
  char encoding = 0;
};

// Matches exactly where "=\?([^?]+)\?([bBqQ])\?([^?]*)\?=" matches at `start` (which holds "=?").
std::optional<EncodedWord> encodedWordAt(std::string_view text, std::size_t start) {
  std::size_t charsetEnd = text.find('?', start + 2);
  // An empty charset is no encoded word.
  if (charsetEnd == std::string_view::npos || charsetEnd == start + 2) return std::nullopt;
  // Makes sure that the encoding letter and the "?" after it can both be read.
  if (charsetEnd + 2 >= text.size()) return std::nullopt;
  char encoding = text[charsetEnd + 1];
  if (encoding != 'b' && encoding != 'B' && encoding != 'q' && encoding != 'Q') return std::nullopt;
  if (text[charsetEnd + 2] != '?') return std::nullopt;
  std::size_t payloadStart = charsetEnd + 3;
  // The payload cannot hold a "?", so the first one found must begin the closing "?=";
  // "=?x?Q?a?b?=" is therefore no word. An empty payload is accepted.
  std::size_t payloadEnd = text.find('?', payloadStart);
  if (payloadEnd == std::string_view::npos || payloadEnd + 1 >= text.size() || text[payloadEnd + 1] != '=')
    return std::nullopt;
  EncodedWord word;
  word.end = payloadEnd + 2;
  word.charset = text.substr(start + 2, charsetEnd - start - 2);
  word.payload = text.substr(payloadStart, payloadEnd - payloadStart);
  word.encoding = encoding;
  return word;
}

// Undoes the transfer encoding first and the charset second, since the charset applies to the
// decoded bytes.
std::string decodedWord(const EncodedWord& word) {
  std::string bytes;
  if (word.encoding == 'b' || word.encoding == 'B') {
    auto decoded = base64DecodeLenient(word.payload, Base64Padding::optional);
    // A payload that does not decode as Base64 is used as the bytes itself, so the reader sees the
    // raw text and not a gap.
    bytes = decoded ? std::move(*decoded) : std::string(word.payload);
  } else {
    // Underscores must become spaces before the escapes are decoded: "=5F" stands for a real
    // underscore and would otherwise turn into a space too.
    std::string underscoresAsSpaces(word.payload);
    for (char& c : underscoresAsSpaces)
      if (c == '_') c = ' ';
    bytes = MIMEHeader::quotedPrintable(underscoresAsSpaces);
  }
  // string() compares lower-case names only, hence the lowering here.
  return MIMEHeader::string(bytes, unicodeLower(word.charset));
}

}  // namespace

namespace MIMEHeader {

std::vector<Field> parse(std::string_view headerText, std::size_t maxFields) {
  std::vector<Field> fields;
  std::size_t pos = 0;
  while (pos <= headerText.size()) {
    std::size_t newline = headerText.find('\n', pos);
    bool terminated = newline != std::string_view::npos;
    std::string_view line = headerText.substr(pos, (terminated ? newline : headerText.size()) - pos);
    // After an unterminated last line, this goes past the size and ends the loop; after a final
    // LF, one empty line is still read and skipped.
    pos = terminated ? newline + 1 : headerText.size() + 1;
    // A CR before the LF is part of the line end; one more trailing CR is dropped as well.
    line = withoutTrailingCR(line, terminated ? 2 : 1);
    // An empty line is skipped and does not end the block, so the caller must pass the header
    // without the body.
    if (line.empty()) continue;
    // An indented line with no field before it falls through and is read as a header of its own.
    if ((line.front() == ' ' || line.front() == '\t') && !fields.empty()) {
      fields.back().second += ' ';
      fields.back().second += trimWhitespace(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Tested before adding, so exactly `maxFields` headers are allowed; continuation lines and
    // lines without a colon do not count.
    if (fields.size() == maxFields) throw TooManyFields();
    fields.emplace_back(unicodeLower(trimWhitespace(line.substr(0, colon))),
                        std::string(trimWhitespace(line.substr(colon + 1))));
  }
  return fields;
}

std::optional<std::string> parameter(std::string_view name, std::string_view value) {
  // Numbered continuations kept at most: a name is seldom cut into more than a handful, and a
  // header of millions of short pieces must not become millions of map entries.
  constexpr std::size_t maxContinuations = limits::headerContinuations;
  // Keys are lower-cased before they are compared, so `name` has to be lower case already to
  // match.
  const std::string extended = std::string(name) + "*";
  std::optional<std::string> plain;
  std::map<std::int64_t, std::string> numbered;
  // The pieces between the ";" outside double quotes, one at a time; the first is the value
  // itself (a type or a disposition), not a parameter.
  std::size_t at = 0;
  bool first = true;
  while (at <= value.size()) {
    std::size_t end = at;
    // A ";" inside quotes does not end the piece, so `name="a;b"` stays whole.
    for (bool inQuotes = false; end < value.size() && (inQuotes || value[end] != ';'); ++end)
      if (value[end] == '"') inQuotes = !inQuotes;
    std::string_view piece = value.substr(at, end - at);
    at = end + 1;
    if (std::exchange(first, false)) continue;
    std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    std::string key = unicodeLower(trimWhitespaceAndNewlines(piece.substr(0, equals)));
    std::string_view text = trimWhitespaceAndNewlines(piece.substr(equals + 1));
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    if (key == name) {
      // A repeated plain parameter replaces the earlier one.
      plain = std::string(text);
    } else if (key == extended) {
      // The extended form wins at once over plain and numbered ones, including those already read.
      return decode2231(text);
    } else if (key.starts_with(extended)) {
      // What follows "name*" is the number, perhaps with a star that marks percent-encoding:
      // "filename*1*" leaves "1*", then "1".
      std::string_view index = std::string_view(key).substr(extended.size());
      while (!index.empty() && index.front() == '*') index.remove_prefix(1);
      while (!index.empty() && index.back() == '*') index.remove_suffix(1);
      auto number = signedDecimal(index);
      // At the bound, new numbers are dropped, but a number already held can still be replaced
      // because the map does not grow.
      if (number && (numbered.size() < maxContinuations || numbered.contains(*number)))
        numbered[*number] = std::string(text);
    }
  }
  // Numbered pieces take precedence over a plain parameter of the same name.
  if (numbered.empty()) return plain;
  std::string joined;
  // The map is ordered by number, so pieces are joined correctly even when the header lists them
  // out of order.
  for (const auto& [number, text] : numbered) joined += text;
  // The pieces are decoded after joining: "UTF-8''a%20" and "b.txt" join to "UTF-8''a%20b.txt" and
  // give "a b.txt".
  if (joined.find("''") != std::string::npos) return decode2231(joined);
  return joined;
}

std::string decode2231(std::string_view text) {
  std::string rest(text);
  std::size_t first = text.find('\'');
  // Only text with two apostrophes has a charset and language to cut off; otherwise all of it is
  // decoded.
  std::size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
  if (second != std::string_view::npos) rest = std::string(text.substr(second + 1));
  auto decoded = percentDecoded(rest);
  // When decoding fails, the prefix stays removed and the escapes stay as written.
  return decoded ? std::move(*decoded) : rest;
}

std::string quotedPrintable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '=') {
      out += c;
      continue;
    }
    // The bounds are tested before each look ahead, so an "=" at the very end reaches the last
    // branch and is kept.
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
      i += 2;
    } else if (i + 2 < bytes.size() && hexValue(bytes[i + 1]) >= 0 && hexValue(bytes[i + 2]) >= 0) {
      // For example, "=3D" gives 3 * 16 + 13 = 61, which is "=" itself; it goes straight to the
      // output and is not decoded again.
      out += static_cast<char>(hexValue(bytes[i + 1]) * 16 + hexValue(bytes[i + 2]));
      i += 2;
    } else {
      out += '=';
    }
  }
  return out;
}

std::string decodeWords(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // end of what has been written
  bool afterWord = false;  // the last thing written was a decoded word
  std::size_t at = text.find("=?");
  while (at != std::string_view::npos) {
    auto word = encodedWordAt(text, at);
    if (!word) {
      // No word begins here, so the search moves on by one character and this "=?" is later copied
      // as ordinary text.
      at = text.find("=?", at + 1);
      continue;
    }
    std::string_view between = text.substr(copied, at - copied);
    // Blanks are dropped only between two words: "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab", while
    // blanks next to plain text stay.
    if (!(afterWord && trimWhitespace(between).empty())) out += between;
    out += decodedWord(*word);
    afterWord = true;
    copied = word->end;
    at = text.find("=?", copied);
  }
  // A decoded word always ends beyond 0, so 0 means that none was found.
  if (copied == 0) return std::string(text);
  out += text.substr(copied);
  return out;
}

std::string string(std::string_view bytes, std::string_view charset) {
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso8859-1")
    return singleByteCharset(bytes, SingleByte::latin1);
  if (charset == "iso-8859-15" || charset == "latin9" || charset == "iso8859-15")
    return singleByteCharset(bytes, SingleByte::latin9);
  if (charset == "windows-1252" || charset == "cp1252") {
    // Bytes Windows-1252 leaves undefined in valid UTF-8: UTF-8 sent under the wrong name.
    const bool undefinedBytes = std::any_of(bytes.begin(), bytes.end(), [](char byte) {
      auto c = static_cast<std::uint8_t>(byte);
      return c >= 0x80 && c <= 0x9F && windows1252High[c - 0x80] == 0;
    });
    // For example, C3 81 is valid UTF-8 and holds the undefined 0x81, so it is kept; C3 A9 has no
    // undefined byte and is read as two Windows-1252 characters.
    if (undefinedBytes && isValidUTF8(bytes)) return std::string(bytes);
    return singleByteCharset(bytes, SingleByte::windows1252);
  }
  if ((charset == "us-ascii" || charset == "ascii") && isASCII(bytes)) return std::string(bytes);
  // Also reached by text named ASCII that holds bytes of 0x80 or more.
  return repairUTF8(bytes);
}

}  // namespace MIMEHeader

}  // namespace kw
