// HTTP requests and responses as the gateway's handlers see them: plain values, no Beast types,
// so that handler code compiles quickly and does not depend on the HTTP library.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kw::http {

namespace asio = boost::asio;

struct Header {
  std::string name;  // as received (or as the handler set it)
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of the header `name` (compared without regard to ASCII case), or null.
const std::string* findHeader(const Headers& headers, std::string_view name);

// Thrown by Request::readBody when the body is longer than the limit; the server answers it
// with 413 "Content Too Large".
struct BodyTooLarge : std::runtime_error {
  BodyTooLarge() : std::runtime_error("Content Too Large") {}
};

// Thrown by Request::readBody when the body's framing is broken (a malformed chunk, say); the
// server answers it with 400 "Bad Request".
struct MalformedBody : std::runtime_error {
  MalformedBody() : std::runtime_error("Bad Request") {}
};

// Thrown by Request::readBody when the process holds as many request bodies as it may; the
// server answers it with 503 "Service Unavailable".
struct BodyBudgetExhausted : std::runtime_error {
  BodyBudgetExhausted() : std::runtime_error("Service Unavailable") {}
};

class Request {
 public:
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as received: path and query
  Headers headers;     // in the order received
  // The client's IP address as text ("127.0.0.1", "::1"); empty when not known.
  std::string clientAddress;

  // The path part of the target (everything before "?").
  std::string_view path() const;
  // The value of query parameter `name` (exact, case-sensitive name; percent-decoded), or none.
  std::optional<std::string> queryParameter(std::string_view name) const;
  const std::string* header(std::string_view name) const { return findHeader(headers, name); }

  // Set by the recording middleware: the number under which this request and its answer are
  // recorded. Absent while recording is off.
  std::optional<std::uint64_t> recordingNumber;
  // Set by a handler once GroupWise accepted the request's credentials. The recorder keeps the
  // whole body only of such a request: anyone who reaches the port can send the others.
  bool authenticated = false;

  // Reads the whole body, at most `limit` bytes (the route's limit when none is given), and keeps
  // it: later calls return at once (and still enforce their limit). Throws BodyTooLarge,
  // MalformedBody, BodyBudgetExhausted, or the connection's error when the client goes away.
  asio::awaitable<void> readBody(std::optional<std::size_t> limit = std::nullopt);
  // The body read by readBody (empty before).
  const std::string& body() const { return body_; }
  bool bodyRead() const { return bodyRead_; }
  // Frees the body once nothing needs it any more (the server, before a streamed answer runs).
  void releaseBody() { std::string().swap(body_); }

  // Counts `bytes` more of this request's memory (a tree parsed from its body, say) against the
  // process's budget for request bodies, until the request has been answered. Throws
  // BodyBudgetExhausted when they do not fit; without a budget it always succeeds.
  void holdMemory(std::size_t bytes);

  // Set by the server: how the body is fetched, and the matched route's limit.
  using BodyReader = std::function<asio::awaitable<void>(std::string& into, std::size_t limit)>;
  void attachBodyReader(BodyReader reader, std::size_t routeLimit);
  // Set by the server: how more memory is held (false: it does not fit).
  using MemoryHolder = std::function<bool(std::size_t bytes)>;
  void attachMemoryHolder(MemoryHolder holder) { holder_ = std::move(holder); }

 private:
  MemoryHolder holder_;
  BodyReader reader_;
  std::size_t routeLimit_ = 0;
  std::string body_;
  bool bodyRead_ = false;
};

// The writer side of a streamed (chunked) response body.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends `chunk` as one chunk. Throws when the connection fails or has been closed.
  virtual asio::awaitable<void> write(std::string chunk) = 0;
  // Waits `duration`, or less when the server begins to stop. Returns false when it is stopping,
  // so the writer can end its body cleanly and quickly.
  virtual asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) = 0;
  // Ends the sleep under way at once, as if its time were up; changes nothing when none is.
  // Only on the executor the writer runs on (the connection's), like everything here.
  virtual void wake() = 0;
  virtual bool stopping() const = 0;
};

// A body made as it is written: its length is known before (the answer keeps its
// Content-Length), its bytes are made a piece at a time, so that an answer of tens of megabytes
// never stands in memory whole.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length in bytes, exactly.
  virtual std::size_t size() const = 0;
  // Replaces `piece` with the next bytes (some tens of kilobytes); empty once all are made.
  virtual void next(std::string& piece) = 0;
};

struct Response {
  int status = 200;
  std::string reason;  // empty: the standard reason phrase of `status`
  Headers headers;     // "Server" and "Content-Length" / "Transfer-Encoding" are added by the server
  std::string body;
  // When set, the body is not `body` but what this writer sends, in chunked transfer encoding.
  std::function<asio::awaitable<void>(ResponseStream&)> stream;
  // When set, the body is not `body` but what this source makes, with its length announced.
  std::shared_ptr<BodySource> source;
  // When set, nothing is answered: the connection is closed (for test servers that play a peer
  // that goes away).
  bool closeWithoutAnswer = false;
  // Kept until the answer has been written (its share of a memory budget).
  std::shared_ptr<void> heldUntilWritten;

  static Response text(int status, std::string contentType, std::string body);
  Response& header(std::string name, std::string value);
};

// The standard reason phrase of an HTTP status ("OK", "Not Found", "Content Too Large", ...).
std::string_view reasonPhrase(int status);

}  // namespace kw::http
