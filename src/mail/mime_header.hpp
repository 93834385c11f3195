// The text and byte helpers of the MIME reader: header lines, header parameters (with RFC 2231
// continuations), quoted-printable, RFC 2047 encoded words and the charsets mail uses (address
// lists: mime_address.hpp). All pure; input that does not fit gives empty or absent results
// (only a header block beyond its bound fails).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw {

namespace MIMEHeader {

// One header: the name lower-cased and trimmed, the value trimmed.
using Field = std::pair<std::string, std::string>;

// A header block with more headers than its reader allows.
struct TooManyFields : std::runtime_error {
  TooManyFields() : std::runtime_error("too many header fields") {}
};

// The header lines of a header block (CR LF or LF line ends; continuation lines joined to their
// header with one space; lines without a colon skipped). Duplicate names are all kept, in order.
// More than `maxFields` headers throw TooManyFields: each costs far more than its bytes.
std::vector<Field> parse(std::string_view headerText, std::size_t maxFields = std::numeric_limits<std::size_t>::max());

// The parameter `name` (lower case) of a header value such as `text/plain; charset="utf-8"`:
// plain, RFC 2231 extended (name*) or numbered continuations (name*0, name*1*, ...). None when
// the value has no such parameter.
std::optional<std::string> parameter(std::string_view name, std::string_view value);

// An RFC 2231 extended value: charset'language'percent-encoded text. The charset is not used:
// the percent-decoded bytes must be UTF-8, otherwise the text is returned without decoding.
std::string decode2231(std::string_view text);

// Quoted-printable to bytes: soft line breaks removed, "=XX" decoded, any other "=" kept.
std::string quotedPrintable(std::string_view bytes);

// The header text with every RFC 2047 encoded word (=?charset?B|Q?payload?=) decoded; blanks
// between two encoded words are dropped. Found with a scanner, so its cost stays linear in the
// length of the text, however long an encoded word is.
std::string decodeWords(std::string_view text);

// Bytes in a charset (lower case) as UTF-8 text: ISO 8859-1, ISO 8859-15, Windows-1252, ASCII,
// else UTF-8. Text named Windows-1252 with bytes it leaves undefined is UTF-8 under the wrong name
// when it is valid UTF-8, else each such byte becomes U+FFFD; text named ASCII that is not, and
// any other charset, is read as UTF-8 with U+FFFD for invalid sequences.
std::string string(std::string_view bytes, std::string_view charset);

}  // namespace MIMEHeader

}  // namespace kw
