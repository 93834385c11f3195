// An HTTP/1.1 message parser on Beast's basic_parser that keeps the header fields as received
// (order, spelling) in our own list. Beast's own field container cannot hold a field longer
// than 65533 bytes and throws from inside the parser, which would take the server down; here
// every limit is an error code instead. Include it only where HTTP is read (server, client).
#pragma once

#include "platform/http_message.hpp"
#include "platform/limits.hpp"
#include "platform/text.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw::http {

namespace beast = boost::beast;

template <bool isRequest>
class MessageParser : public beast::http::basic_parser<isRequest> {
 public:
  using error_code = boost::system::error_code;

  std::string method;  // requests
  std::string target;  // requests
  int version = 11;    // requests: 10 for HTTP/1.0, 11 for HTTP/1.1
  int status = 0;      // responses
  Headers headers;
  std::string body;
  std::size_t maxFields = limits::headerFields;
  // The most of an announced body length reserved before the body arrives.
  std::size_t bodyHeadStart = 1 << 20;
  std::size_t maxFieldSize = limits::requestHeaderBytes;
  // The most room the body takes as it grows (past the body limit it fails anyway): a doubling
  // buffer would reach up to twice the limit.
  std::size_t bodyRoomLimit = SIZE_MAX;

 private:
  void on_request_impl(beast::http::verb, beast::string_view methodText, beast::string_view targetText, int httpVersion,
                       error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = httpVersion;
  }

  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }

  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    if (headers.size() >= maxFields || name.size() + value.size() > maxFieldSize) {
      ec = beast::http::error::header_limit;
      return;
    }
    // A proxy in front of the server may not join a folded line as Beast does, and would then
    // read another value (of a Content-Length, say) than the server: such a request is refused.
    if (isRequest && wasFolded(name, value)) {
      ec = beast::http::error::bad_value;
      return;
    }
    if (headers.empty()) headers.reserve(16);  // about what a client sends, without regrowing
    headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }

  // Whether the field was written over several lines (obs-fold). Beast joins such a value into
  // one and hands it on as if it had been one line. An unfolded value begins right after the
  // colon and the blanks behind the name, within the bytes the parser has read (it read up to
  // the value's first character); a folded one begins after a line break, or in the parser's
  // own buffer where it joined the lines.
  static bool wasFolded(beast::string_view name, beast::string_view value) {
    const char* p = name.data() + name.size() + 1;  // past the colon
    while (*p == ' ' || *p == '\t') ++p;
    return p != value.data();
  }

  // A request's framing must be unambiguous: a Transfer-Encoding other than exactly "chunked"
  // (a list of codings, an unknown one), one together with a Content-Length, or two of them
  // could be framed differently by a proxy in front of the server than by the server itself.
  // So could the credentials and the host when one of them comes twice, and an HTTP/1.1 request
  // needs its one Host.
  void on_header_impl(error_code& ec) override {
    if constexpr (isRequest) {
      std::size_t codings = 0;
      bool chunked = false;
      bool length = false;
      std::size_t hosts = 0;
      std::size_t authorizations = 0;
      for (const auto& field : headers) {
        if (equalsIgnoringASCIICase(field.name, "Host")) {
          ++hosts;
        } else if (equalsIgnoringASCIICase(field.name, "Authorization")) {
          ++authorizations;
        } else if (equalsIgnoringASCIICase(field.name, "Transfer-Encoding")) {
          ++codings;
          std::string_view value = field.value;
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
          chunked = equalsIgnoringASCIICase(value, "chunked");
        } else if (equalsIgnoringASCIICase(field.name, "Content-Length")) {
          length = true;
        }
      }
      if (codings > 1 || (codings == 1 && (!chunked || length))) ec = beast::http::error::bad_transfer_encoding;
      else if (hosts > 1 || (hosts == 0 && version >= 11) || authorizations > 1) ec = beast::http::error::bad_field;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Only a modest head start: the announced length is the sender's word, not yet checked
    // against any limit.
    if (length) makeRoom(static_cast<std::size_t>(std::min<std::uint64_t>(*length, bodyHeadStart)));
  }

  std::size_t on_body_impl(beast::string_view data, error_code&) override { return append(data); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override { return append(data); }

  std::size_t append(beast::string_view data) {
    std::size_t needed = body.size() + data.size();
    if (needed > body.capacity()) makeRoom(std::max(needed, std::min(2 * body.capacity(), bodyRoomLimit)));
    body.append(data.data(), data.size());
    return data.size();
  }

  // Room for `room` bytes of body, exactly: a string's own growth would take at least twice its
  // room, past the limit.
  void makeRoom(std::size_t room) {
    if (room <= body.capacity()) return;
    if (body.empty()) {
      body.reserve(room);  // from nothing, the room asked for
      return;
    }
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body.swap(grown);
  }

  void on_finish_impl(error_code&) override {}
};

}  // namespace kw::http
