// Text helpers every layer needs: UTF-8 checks and repair, Base64, trimming, case mapping and
// cutting text at user-perceived characters. Text is UTF-8 in std::string throughout.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// `bytes` as UTF-8 text: each ill-formed sequence (its maximal invalid part) becomes U+FFFD.
std::string repairUTF8(std::string_view bytes);

// `text` made safe for one line of a log: valid UTF-8 (see repairUTF8), and every control
// character (C0, DEL, C1, and the line and paragraph separators U+2028 and U+2029) written as an
// escape instead: \n, \r, \t, else \xHH or \uHHHH. Text from outside can then never end a
// line early or forge one.
std::string printableLine(std::string_view text);

// Standard Base64 with padding.
std::string base64Encode(std::string_view bytes);
// The same, appended to `out` (no copy of the encoded text for writers of large answers).
void appendBase64(std::string& out, std::string_view bytes);
// Strict: the standard alphabet with padding, length a multiple of four, no white space or
// other characters. None when the text does not follow that.
std::optional<std::string> base64Decode(std::string_view text);
// Lenient: characters outside the alphabet (and the padding sign) are skipped first; none when
// what remains does not decode strictly. With Base64Padding::optional the last group may also
// lack its padding (or part of it), and a lone last character is dropped: mail bodies and
// encoded words from careless senders. Data after padding is refused either way.
enum class Base64Padding { required, optional };
std::optional<std::string> base64DecodeLenient(std::string_view text, Base64Padding padding = Base64Padding::required);
// Base64 as XML carries it (base64Binary): padding required, white space (space, tab, CR, LF)
// anywhere; none for any other character outside the alphabet, and for text that does not
// decode. One pass, for texts of many megabytes (a mail's MimeContent).
std::optional<std::string> base64DecodeWhiteSpaced(std::string_view text);

// Trimming at both ends. `trimWhitespace` removes the blanks of Unicode category Zs and the
// tab; `trimWhitespaceAndNewlines` removes those and the line breaks U+000A..U+000D, U+0085,
// U+2028 and U+2029. The result views `text`.
std::string_view trimWhitespace(std::string_view text);
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Only A-Z are lowered; every other byte is kept.
std::string asciiLower(std::string_view text);
// Full Unicode lower-casing, independent of any locale (root rules). Invalid bytes are kept.
std::string unicodeLower(std::string_view text);
// Equality with A-Z and a-z taken as equal; other bytes must match exactly.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

// The first `count` user-perceived characters (grapheme clusters) of `text`, never splitting
// one; all of `text` when it holds no more. The result views `text`.
std::string_view firstCharacters(std::string_view text, std::size_t count);

// Makes ICU load the data and fill the caches that the functions above need, which it otherwise
// does on their first use, each behind a once-flag of its own. Call it before the request
// threads start: then no request pays for it, and ThreadSanitizer, which cannot see ICU's own
// synchronisation (ICU is not instrumented), does not take the first uses on two threads at
// once for a data race.
void prepareUnicode();

}  // namespace kw
