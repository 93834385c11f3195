// One part of a MIME message as the reader sees it, and the scanner that cuts a multipart body
// into its parts. Both are views: the bytes of the message must outlive them.
#pragma once

#include "mail/limits.hpp"
#include "mail/mime_header.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

struct MIMEPart {
  std::vector<MIMEHeader::Field> headers;
  std::string_view rawBody;  // as it stands after the header block, not transfer-decoded

  // Cuts `bytes` at the first empty line into the header block (read as UTF-8, invalid
  // sequences replaced) and the body. Without an empty line everything is header. More than
  // maxHeaders headers throw MIMEHeader::TooManyFields.
  static MIMEPart read(std::string_view bytes);

  // Headers of one part: mail gathers a few dozen on its way (a long Received chain perhaps a
  // hundred or two), while 24 MiB of lines that are no more than a colon would be millions of
  // fields, GBs.
  static constexpr std::size_t maxHeaders = limits::mimeHeaders;

  // The value of the first header with exactly this (lower-case) name, or null.
  const std::string* header(std::string_view name) const;
  // The Content-Type without parameters, case kept; "text/plain" when there is none.
  std::string contentType() const;
  // The file name: Content-Disposition's filename, else Content-Type's name, encoded words
  // decoded; none when neither is there.
  std::optional<std::string> filename() const;
  // The body after its Content-Transfer-Encoding (base64 or quoted-printable); Base64 whose
  // last group lacks its padding decodes, undecodable Base64 stays as it is.
  std::string body() const;
  // The boundary of a multipart part; none for other parts and for a multipart without one.
  std::optional<std::string> multipartBoundary() const;
};

// The parts of a multipart body, one after the other. It keeps only its position, so a body
// of a million parts costs no more memory than one of two. The preamble is skipped, everything
// after the closing delimiter ignored, and a part that no delimiter line follows is dropped.
// A delimiter line is "--" + boundary ("--" more on the closing one), then only spaces and
// tabs (transport padding) up to its end (LF or CR LF); any other line is part content. The
// line end before a delimiter belongs to the delimiter. Parts are cut as bytes, so 8-bit parts
// in any charset stay intact.
class MultipartScanner {
 public:
  MultipartScanner(std::string_view body, const std::string& boundary);

  // The bytes of the next part; none once no further complete part follows.
  std::optional<std::string_view> next();

 private:
  std::string_view body_;
  std::string delimiter_;  // "--" + boundary
  std::size_t pos_ = 0;    // start of the next line to look at
  std::size_t partStart_ = 0;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace kw
