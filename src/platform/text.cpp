#include "platform/text.hpp"

#include "platform/limits.hpp"

#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kw {

namespace {

const std::uint8_t* bytesOf(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// Length of the run of ASCII bytes at the start of `bytes`, eight bytes at a time.
std::size_t asciiPrefix(std::string_view bytes) {
  std::size_t i = 0;
  constexpr std::uint64_t highBits = 0x8080808080808080ULL;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & highBits) break;
  }
  while (i < bytes.size() && static_cast<std::uint8_t>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  std::size_t i = asciiPrefix(bytes);
  const std::uint8_t* s = bytesOf(bytes);
  const std::size_t length = bytes.size();
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repairUTF8(std::string_view bytes) {
  std::size_t i = asciiPrefix(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  const std::uint8_t* s = bytesOf(bytes);
  const std::size_t length = bytes.size();
  std::size_t runStart = 0;  // start of the well-formed run not yet copied
  while (i < length) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(bytes.data() + runStart, start - runStart);
      out += replacementCharacter;
      runStart = i;
    }
  }
  out.append(bytes.data() + runStart, length - runStart);
  return out;
}

// --- Base64 -----------------------------------------------------------------------------------

namespace {

constexpr std::array<bool, 256> base64Alphabet = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  table['+'] = true;
  table['/'] = true;
  return table;
}();

bool inAlphabet(char c) { return base64Alphabet[static_cast<unsigned char>(c)]; }

// The value of each character of the alphabet; base64Padding for "=", 0xFF for all others.
constexpr std::uint8_t base64Padding = 64;
constexpr std::array<std::uint8_t, 256> base64Value = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xFF);
  table['='] = base64Padding;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A');
  for (int c = 'a'; c <= 'z'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 26);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0' + 52);
  table['+'] = 62;
  table['/'] = 63;
  return table;
}();

// OpenSSL takes int lengths: large inputs go through in pieces that end on group boundaries.
constexpr std::size_t encodePiece = 3 * (1 << 20);
constexpr std::size_t decodePiece = 4 * (1 << 20);

}  // namespace

std::string printableLine(std::string_view text) {
  const std::string valid = repairUTF8(text);
  const std::uint8_t* s = bytesOf(valid);
  const std::size_t length = valid.size();
  std::string out;
  out.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    std::size_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    if (!control) {
      out.append(valid, start, i - start);
      continue;
    }
    char escape[8];
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c <= 0xFF)
      out.append(escape,
                 static_cast<std::size_t>(std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c))));
    else
      out.append(escape,
                 static_cast<std::size_t>(std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c))));
  }
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4 + 1);  // + the terminating NUL OpenSSL writes
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += encodePiece) {
    std::size_t n = std::min(encodePiece, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start + written),
                                                        bytesOf(bytes) + at, static_cast<int>(n)));
  }
  out.resize(start + written);
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i)
    if (!inAlphabet(text[i])) return std::nullopt;

  std::string out(text.size() / 4 * 3, '\0');
  std::size_t written = 0;
  for (std::size_t at = 0; at < text.size(); at += decodePiece) {
    std::size_t n = std::min(decodePiece, text.size() - at);
    int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written), bytesOf(text) + at,
                              static_cast<int>(n));
    if (got < 0) return std::nullopt;
    written += static_cast<std::size_t>(got);
  }
  // OpenSSL counts the padding as zero bytes.
  out.resize(written - padding);
  return out;
}

namespace {

// What a decoder passes over between the characters it keeps.
enum class Skipped { anything, whiteSpace };

bool isBase64WhiteSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One pass into room for the most the text can hold (the text may be a whole mail). The kept
// characters must decode strictly (whole groups of four, padding only at the end), but for what
// `endPadding` allows of the last group. With Skipped::whiteSpace any other character outside
// the alphabet refuses the text.
std::optional<std::string> decodeSkipping(std::string_view text, Base64Padding endPadding, Skipped skipped) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* written = out.data();
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = at + text.size();
  std::uint32_t group = 0;
  int filled = 0;
  std::size_t padding = 0;
  while (at < end) {
    // Mostly whole groups of four in a row: taken at once, for as long as they last. Line
    // breaks, padding and whatever else is skipped are read a character at a time.
    if (filled == 0 && padding == 0) {
      while (end - at >= 4) {
        std::uint32_t a = base64Value[at[0]], b = base64Value[at[1]], c = base64Value[at[2]], d = base64Value[at[3]];
        if ((a | b | c | d) >= 64) break;
        std::uint32_t whole = a << 18 | b << 12 | c << 6 | d;
        written[0] = static_cast<char>(whole >> 16);
        written[1] = static_cast<char>(whole >> 8);
        written[2] = static_cast<char>(whole);
        written += 3;
        at += 4;
      }
      if (at == end) break;
    }
    const std::uint8_t c = *at++;
    std::uint8_t value = base64Value[c];
    if (value == base64Padding) ++padding;
    if (value >= 64) {
      if (value != base64Padding && skipped == Skipped::whiteSpace && !isBase64WhiteSpace(c)) return std::nullopt;
      continue;
    }
    if (padding != 0) return std::nullopt;  // data after padding
    group = group << 6 | value;
    if (++filled < 4) continue;
    written[0] = static_cast<char>(group >> 16);
    written[1] = static_cast<char>(group >> 8);
    written[2] = static_cast<char>(group);
    written += 3;
    group = 0;
    filled = 0;
  }
  // The last group: whole, or two characters and "==" (one byte), or three and "=" (two bytes).
  // Where padding is optional, less of it will do, and a lone character (not even one byte) is
  // dropped.
  bool complete = (filled == 0 && padding == 0) || (filled == 2 && padding == 2) || (filled == 3 && padding == 1);
  bool shortOfPadding = filled != 0 && padding + static_cast<std::size_t>(filled) < 4;
  if (!complete && !(endPadding == Base64Padding::optional && shortOfPadding)) return std::nullopt;
  if (filled == 2) *written++ = static_cast<char>(group >> 4);
  if (filled == 3) {
    *written++ = static_cast<char>(group >> 10);
    *written++ = static_cast<char>(group >> 2);
  }
  out.resize(static_cast<std::size_t>(written - out.data()));
  if (out.capacity() > out.size() + out.size() / 4 + 64) out.shrink_to_fit();  // mostly skipped text
  return out;
}

}  // namespace

std::optional<std::string> base64DecodeLenient(std::string_view text, Base64Padding endPadding) {
  return decodeSkipping(text, endPadding, Skipped::anything);
}

std::optional<std::string> base64DecodeWhiteSpaced(std::string_view text) {
  return decodeSkipping(text, Base64Padding::required, Skipped::whiteSpace);
}

// --- Trimming ---------------------------------------------------------------------------------

namespace {

bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

bool isBlankOrNewline(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029 || isBlank(c);
}

template <class Test>
std::string_view trimmed(std::string_view text, Test isTrimmed) {
  const std::uint8_t* s = bytesOf(text);
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, text.size(), c);
    if (c < 0 || !isTrimmed(c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // A code point is at most four bytes: look back over a window that holds the last one.
    std::size_t windowStart = end - std::min<std::size_t>(4, end - begin);
    const std::uint8_t* window = s + windowStart;
    int32_t i = static_cast<int32_t>(end - windowStart);
    UChar32 c;
    U8_PREV(window, 0, i, c);
    if (c < 0 || !isTrimmed(c)) break;
    end = windowStart + static_cast<std::size_t>(i);
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) { return trimmed(text, isBlank); }

std::string_view trimWhitespaceAndNewlines(std::string_view text) { return trimmed(text, isBlankOrNewline); }

// --- Case -------------------------------------------------------------------------------------

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// A case map per thread: making one costs more than mapping a short text.
UCaseMap* rootCaseMap() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> made(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return map.get();
}

// Lower-cases one piece that fits ICU's int32 lengths.
bool appendLowered(UCaseMap* map, std::string_view piece, std::string& out) {
  std::size_t at = out.size();
  // Lower-casing rarely grows a text; the first try is sized to fit almost always.
  std::size_t capacity = piece.size() + piece.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + capacity);
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = ucasemap_utf8ToLower(map, out.data() + at, static_cast<int32_t>(capacity), piece.data(),
                                          static_cast<int32_t>(piece.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = static_cast<std::size_t>(needed);
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(at + static_cast<std::size_t>(needed));
    return true;
  }
  out.resize(at);
  return false;
}

}  // namespace

std::string unicodeLower(std::string_view text) {
  if (asciiPrefix(text) == text.size()) return asciiLower(text);
  UCaseMap* map = rootCaseMap();
  if (!map) return asciiLower(text);
  std::string out;
  out.reserve(text.size());
  constexpr std::size_t pieceLimit = limits::textConversionPiece;
  while (!text.empty()) {
    std::size_t n = text.size();
    if (n > pieceLimit) {
      n = pieceLimit;
      // Step back to the start of a code point, so no sequence is cut.
      while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
      if (n == 0) n = pieceLimit;
    }
    if (!appendLowered(map, text.substr(0, n), out)) out += asciiLower(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// --- User-perceived characters ----------------------------------------------------------------

namespace {

icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaks.get();
}

}  // namespace

std::string_view firstCharacters(std::string_view text, std::size_t count) {
  // Every character takes at least one byte.
  if (text.size() <= count) return text;
  if (count == 0) return text.substr(0, 0);
  icu::BreakIterator* breaks = characterBreaks();
  // ICU reports positions as int32: look at no more than 1 GiB.
  std::string_view window = text.substr(0, std::min<std::size_t>(text.size(), 1u << 30));
  if (!breaks || count > static_cast<std::size_t>(INT32_MAX)) return window;

  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, window.data(), static_cast<int64_t>(window.size()), &status);
  if (U_FAILURE(status)) return window;
  breaks->setText(utext, status);
  int32_t end = U_FAILURE(status) ? icu::BreakIterator::DONE : breaks->next(static_cast<int32_t>(count));
  // Detach the iterator from the text before the text goes away.
  UErrorCode ignored = U_ZERO_ERROR;
  UText* empty = utext_openUTF8(nullptr, "", 0, &ignored);
  breaks->setText(empty, ignored);
  utext_close(empty);
  utext_close(utext);
  if (end == icu::BreakIterator::DONE) return window;
  return text.substr(0, static_cast<std::size_t>(end));
}

void prepareUnicode() {
  (void)icu::Locale::getRoot();
  (void)firstCharacters("ab", 1);
  (void)unicodeLower("\xC3\x84");  // "Ä": ASCII alone never reaches ICU
}

}  // namespace kw
