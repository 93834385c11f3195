#include "platform/https_server.hpp"

#include "platform/http_parser.hpp"
#include "platform/lazy_deadline.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace kw::http {

using tcp = asio::ip::tcp;
using boost::system::error_code;
namespace bhttp = boost::beast::http;

namespace {

using RequestParser = MessageParser<true>;

// Durations beyond this are "for ever": adding them to now() would overflow the clock.
constexpr auto longestSleep = std::chrono::hours(24 * 365 * 100);

std::string hexSize(std::size_t n) {
  char digits[32];
  auto end = std::to_chars(digits, digits + sizeof digits, n, 16).ptr;
  return std::string(digits, end);
}

// Closes a connection's stream when the phase it guards takes too long. Set anew for each phase
// on the connection's executor, at no timer operation (see LazyDeadline); serve() stops it before
// it ends.
struct CloseStream {
  net::ByteStream* stream;
  void operator()() const { stream->close(); }
};
using Deadline = net::LazyDeadline<CloseStream>;

// The shortest time a connection's deadline is set for: the most its timer waits ahead.
ServerSettings::Duration shortestPhase(const ServerSettings& settings) {
  return std::min({settings.handshakeTimeout, settings.headerTimeout, settings.idleTimeout, settings.bodyTimeout});
}

bool isHttpError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Parses what `buffer` already holds, as Beast's read does before it reads; false when the
// parser needs more than that (ec is then clear and the caller reads). The parser is not eager:
// a true without an error means it has the whole header, or one more piece of the body. A request that arrived
// whole is so read without a composed operation and the post that ends it.
bool parseBuffered(RequestParser& parser, boost::beast::flat_buffer& buffer, error_code& ec) {
  if (buffer.size() == 0) return false;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec != bhttp::error::need_more) return true;
  ec = {};
  return false;
}

}  // namespace

struct HttpsServer::Listener {
  explicit Listener(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand), allEnded(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer allEnded;  // woken when the last connection ends after stop()
};

struct HttpsServer::Connection {
  Connection(tcp::socket socket, const net::TlsServerConfig& tls, ServerSettings::Duration shortestPhase)
      : executor(socket.get_executor()),
        clientAddress(addressOf(socket)),
        stream(tls.wrap(std::move(socket))),
        wake(executor),
        deadline(executor, shortestPhase, CloseStream{stream.get()}) {}

  static std::string addressOf(const tcp::socket& socket) {
    error_code ec;
    auto peer = socket.remote_endpoint(ec);
    return ec ? std::string() : peer.address().to_string();
  }

  // Everything below is touched only on `executor`, the connection's own strand (or its
  // one-thread context).
  asio::any_io_executor executor;
  std::string clientAddress;
  std::unique_ptr<net::ByteStream> stream;
  asio::steady_timer wake;  // streamed answers sleep on it; stop() wakes them
  Deadline deadline;
  // Cancels whatever the connection's request waits for (a login, a free POA connection) when
  // the server closes it by force.
  asio::cancellation_signal cancel;
  bool idle = false;  // no request in progress: in the handshake or waiting for a header
  bool stopping = false;
};

namespace {

// The writer side of a chunked answer, bound to one connection.
class ChunkWriter final : public ResponseStream {
 public:
  ChunkWriter(net::ByteStream& stream, asio::steady_timer& wake, const bool& stopping)
      : stream_(stream), wake_(wake), stopping_(stopping) {}

  asio::awaitable<void> write(std::string chunk) override {
    if (chunk.empty()) co_return;  // an empty chunk would end the body
    std::string sizeLine = hexSize(chunk.size()) + "\r\n";
    std::array<asio::const_buffer, 3> pieces{asio::buffer(sizeLine), asio::buffer(chunk), asio::buffer("\r\n", 2)};
    co_await asio::async_write(stream_, pieces, net::writeEverything, asio::use_awaitable);
  }

  asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) override {
    if (stopping_) co_return false;
    if (duration > longestSleep) wake_.expires_at(asio::steady_timer::time_point::max());
    else wake_.expires_after(duration);
    error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return !stopping_;
  }

  void wake() override { wake_.cancel(); }

  bool stopping() const override { return stopping_; }

 private:
  net::ByteStream& stream_;
  asio::steady_timer& wake_;
  const bool& stopping_;
};

// Writes what `source` makes, piece after piece; false when the connection failed or the source
// failed or made other than the length it announced (the answer is then broken: the connection
// must go).
asio::awaitable<bool> writeSource(net::ByteStream& stream, BodySource& source) {
  const std::size_t announced = source.size();
  std::size_t written = 0;
  std::string piece;
  for (;;) {
    bool made = true;
    try {
      source.next(piece);
    } catch (...) {
      made = false;
    }
    if (!made || piece.size() > announced - written) co_return false;
    if (piece.empty()) break;
    error_code ec;
    co_await asio::async_write(stream, asio::buffer(piece), net::writeEverything,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    written += piece.size();
  }
  co_return written == announced;
}

bool expectsContinue(const Request& request) {
  const std::string* expect = request.header("Expect");
  return expect && equalsIgnoringASCIICase(*expect, "100-continue");
}

// What reading one request's body needs of its connection.
struct BodyRead {
  net::ByteStream* stream;
  boost::beast::flat_buffer* buffer;
  RequestParser* parser;
  const Request* request;
  Deadline* deadline;
  BodyReservation* reservation;
  const ServerSettings* settings;
  bool continueSent = false;
};

// Reads the rest of a request's body into `into`, at most `limit` bytes, holding the connection
// to the body deadlines and the body to the process's budget.
asio::awaitable<void> readRequestBody(BodyRead* read, std::string* into, std::size_t limit) {
  RequestParser& parser = *read->parser;
  const ServerSettings& settings = *read->settings;
  if (parser.content_length() && *parser.content_length() > limit) throw BodyTooLarge();
  if (!parser.is_done()) {
    // Of an announced length only a head start is taken from the budget before its bytes arrive:
    // a client that announces a large body and then trickles it in at the least rate would
    // otherwise hold budget it never sends, for hours.
    const std::size_t headStart = parser.content_length()
                                      ? std::min<std::size_t>(*parser.content_length(), limits::bodyReadPiece)
                                      : 0;
    if (!read->reservation->growTo(headStart)) throw BodyBudgetExhausted();
    if (!read->continueSent && expectsContinue(*read->request)) {
      read->continueSent = true;
      static constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(*read->stream, asio::buffer(continueLine), asio::use_awaitable);
    }
    parser.body_limit(limit);
    // From here on each read parses all the body that has arrived, not just one chunk of it.
    parser.eager(true);
    // Room for several TLS records per read (a read fills at most the buffer's free capacity);
    // given back after the body, so that idle connections stay small.
    if (!parser.content_length() || *parser.content_length_remaining() > read->buffer->size())
      read->buffer->reserve(limits::bodyReadPiece);
    struct ShrinkBuffer {
      boost::beast::flat_buffer* buffer;
      ~ShrinkBuffer() { buffer->shrink_to_fit(); }
    } shrink{read->buffer};
    // Reads are bounded by the body deadlines; writes keep the write deadline.
    read->stream->setIdleTimeout(std::nullopt);
    struct RestoreWriteTimeout {
      net::ByteStream* stream;
      ServerSettings::Duration timeout;
      ~RestoreWriteTimeout() { stream->setIdleTimeout(timeout); }
    } restore{read->stream, settings.writeTimeout};
    const auto start = std::chrono::steady_clock::now();
    // Silent for bodyTimeout, or slower on average than bodyMinRate after the first
    // bodyTimeout: the connection is closed. Both bounds only move later as bytes arrive.
    auto deadline = [&] {
      return net::transferDeadline(start, std::chrono::steady_clock::now(), settings.bodyTimeout, parser.body.size(),
                                   settings.bodyMinRate);
    };
    read->deadline->at(deadline());
    struct CancelDeadline {
      Deadline* deadline;
      ~CancelDeadline() { deadline->cancel(); }
    } cancel{read->deadline};
    while (!parser.is_done()) {
      error_code ec;
      if (!parseBuffered(parser, *read->buffer, ec))
        co_await bhttp::async_read_some(*read->stream, *read->buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) throw BodyTooLarge();
      if (isHttpError(ec)) throw MalformedBody();
      if (ec) throw boost::system::system_error(ec);
      if (!read->reservation->growTo(parser.body.capacity())) throw BodyBudgetExhausted();
      read->deadline->extendTo(deadline());
    }
  }
  *into = std::move(parser.body);
}

std::string responseHead(const Response& response, const ServerSettings& settings, bool closeAfter) {
  using namespace std::string_view_literals;
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 "sv;
  appendDecimal(head, response.status);
  head += ' ';
  if (response.reason.empty()) head += reasonPhrase(response.status);
  else head += response.reason;
  head += "\r\n"sv;
  for (const auto& h : response.headers) {
    if (equalsIgnoringASCIICase(h.name, "Content-Length") || equalsIgnoringASCIICase(h.name, "Server") ||
        equalsIgnoringASCIICase(h.name, "Transfer-Encoding") || equalsIgnoringASCIICase(h.name, "Connection"))
      continue;  // the server writes these itself
    head += h.name;
    head += ": "sv;
    head += h.value;
    head += "\r\n"sv;
  }
  head += "Server: "sv;
  head += settings.serverName;
  head += "\r\n"sv;
  if (response.stream) {
    head += "Transfer-Encoding: chunked\r\n"sv;
  } else {
    head += "Content-Length: "sv;
    appendDecimal(head, response.source ? response.source->size() : response.body.size());
    head += "\r\n"sv;
  }
  if (closeAfter) head += "Connection: close\r\n"sv;
  head += "\r\n"sv;
  return head;
}

Response plainAnswer(int status) {
  return Response::text(status, "text/plain; charset=utf-8", std::string(reasonPhrase(status)));
}

}  // namespace

HttpsServer::HttpsServer(asio::io_context& io, net::TlsServerConfig tls, std::shared_ptr<const Router> router,
                         std::string address, std::uint16_t port, ServerSettings settings)
    : io_(io),
      tls_(std::move(tls)),
      router_(std::move(router)),
      address_(std::move(address)),
      port_(port),
      settings_(std::move(settings)),
      listener_(std::make_unique<Listener>(io)) {
  if (!settings_.openConnections) settings_.openConnections = std::make_shared<std::atomic<std::size_t>>(0);
}

HttpsServer::~HttpsServer() = default;

asio::any_io_executor HttpsServer::executor() const { return listener_->strand; }

asio::awaitable<void> HttpsServer::run() {
  auto& acceptor = listener_->acceptor;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) co_return;
  }
  try {
    tcp::endpoint endpoint(asio::ip::make_address(address_), port_);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(endpoint);
    acceptor.listen(settings_.backlog);
    boundPort_ = acceptor.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(address_ + " Port " + std::to_string(port_) + ": " + e.code().message());
  }

  const auto& contexts = settings_.connectionContexts;
  for (std::size_t next = 0;; ++next) {
    error_code ec;
    // A connection context has one thread, which serialises the connection's handlers as a
    // strand would, without a strand's lock and reference count per handler. The server's own
    // context may have several threads: there each connection gets a strand.
    asio::any_io_executor executor = contexts.empty()
                                         ? asio::any_io_executor(asio::make_strand(io_))
                                         : asio::any_io_executor(contexts[next % contexts.size()]->get_executor());
    tcp::socket socket = co_await acceptor.async_accept(executor, asio::redirect_error(asio::use_awaitable, ec));
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || !acceptor.is_open()) break;
    }
    if (ec) {
      if (ec != asio::error::connection_aborted) {
        // Out of descriptors or memory, say: back off instead of spinning on the accept.
        asio::steady_timer pause(listener_->strand, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    ++accepted_;
    if (settings_.openConnections->fetch_add(1) >= settings_.maxConnections) {
      // Refused at once, before any TLS work: a flood of connections costs no more than this.
      settings_.openConnections->fetch_sub(1);
      ++refused_;
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket), tls_, shortestPhase(settings_));
    {
      // Checked again together with the insertion: a stop() in between would otherwise miss
      // this connection, which would then keep its client for the whole grace period.
      std::lock_guard lock(mutex_);
      if (stopping_) {
        settings_.openConnections->fetch_sub(1);
        break;
      }
      connections_.insert(connection);
    }
    asio::co_spawn(connection->executor, serve(connection),
                   asio::bind_cancellation_slot(connection->cancel.slot(),
                                                [self = shared_from_this(), connection](std::exception_ptr) {
                                                  self->connectionEnded(connection);
                                                }));
  }

  // Wait for the connections still open; connectionEnded() wakes us on this strand.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (connections_.empty()) break;
    }
    listener_->allEnded.expires_at(asio::steady_timer::time_point::max());
    error_code ec;
    co_await listener_->allEnded.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::size_t HttpsServer::connectionsOpen() {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void HttpsServer::connectionEnded(const std::shared_ptr<Connection>& connection) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (connections_.erase(connection)) settings_.openConnections->fetch_sub(1);
    wake = stopping_ && connections_.empty();
  }
  if (wake) asio::post(listener_->strand, [self = shared_from_this()] { self->listener_->allEnded.cancel(); });
}

void HttpsServer::stop() {
  std::set<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    open = connections_;
  }
  asio::post(listener_->strand, [self = shared_from_this()] {
    error_code ignored;
    self->listener_->acceptor.close(ignored);
    self->listener_->allEnded.cancel();
  });
  for (const auto& connection : open) {
    asio::post(connection->executor, [connection] {
      connection->stopping = true;
      connection->wake.cancel();
      if (connection->idle) connection->stream->close();
    });
  }
}

void HttpsServer::forceClose() {
  std::set<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    open = connections_;
  }
  for (const auto& connection : open) {
    asio::post(connection->executor, [connection] {
      connection->stopping = true;
      connection->wake.cancel();
      connection->stream->close();
      connection->cancel.emit(asio::cancellation_type::terminal);
    });
  }
}

// What serving a connection keeps from one request to the next; lives in serve()'s frame.
struct HttpsServer::ConnectionState {
  ConnectionState(Connection& connection, const ServerSettings& settings)
      : connection(connection),
        stream(*connection.stream),
        deadline(connection.deadline),
        buffer(settings.headerLimit + limits::bodyReadPiece) {}

  Connection& connection;
  net::ByteStream& stream;
  Deadline& deadline;
  // Body bytes are taken out of the buffer as they are parsed, so it holds at most a header and
  // one read. Without a bound, a chunk-size line or trailer that never ends (which Beast waits for
  // without a limit of its own) would grow it for as long as the client sends.
  boost::beast::flat_buffer buffer;
  bool firstRequest = true;
  bool drainOnClose = false;  // the client may still be sending: read its input before closing
};

// One request and its answer. The members are destroyed in reverse order: the body's share of
// the budget is given back only after the answer is gone.
struct HttpsServer::Exchange {
  explicit Exchange(const ServerSettings& settings) : reservation(settings.bodyBudget.get()) {
    parser.header_limit(static_cast<std::uint32_t>(settings.headerLimit));
    parser.maxFieldSize = settings.headerLimit;
    parser.maxFields = settings.maxFields;
    // A small announced body is kept in one piece from the start; a larger one grows as it
    // arrives and is charged to the body budget for what it holds (its capacity).
    parser.bodyHeadStart = limits::bodyReadPiece;
    parser.body_limit(boost::none);  // each route sets its own when the body is read
    parser.eager(false);
  }

  RequestParser parser;
  Request request;
  BodyReservation reservation;
  Response response;
  bool closeAfter = false;
};

asio::awaitable<void> HttpsServer::serve(std::shared_ptr<Connection> connection) {
  // However serving ends, the deadline's timer must not touch the connection afterwards, nor
  // keep waiting for it.
  struct StopAtEnd {
    Deadline& deadline;
    ~StopAtEnd() { deadline.stop(); }
  } stopAtEnd{connection->deadline};
  ConnectionState state(*connection, settings_);
  const bool secured = co_await handshake(state);
  if (!secured) co_return;
  while (!connection->stopping) {
    Exchange exchange(settings_);
    const HeaderRead read = co_await readHeader(state, exchange);
    if (read == HeaderRead::closed) break;
    requestFrom(state, exchange);
    co_await answer(state, exchange);
    if (exchange.response.closeWithoutAnswer || !state.stream.isOpen()) break;
    const bool written = co_await writeAnswer(state, exchange);
    if (!written) break;
    if (exchange.response.stream) {
      const bool streamed = co_await streamAnswer(state, exchange);
      if (!streamed) break;
    }
    if (exchange.closeAfter) break;
  }
  co_await closeConnection(state);
}

asio::awaitable<bool> HttpsServer::handshake(ConnectionState& state) {
  // Until its first request arrives a connection counts as idle, so a stop closes one that is
  // still in (or has not even begun) its handshake instead of waiting for the grace period.
  if (state.connection.stopping) {
    state.stream.close();
    co_return false;
  }
  state.connection.idle = true;
  state.stream.setWriteMinRate(std::max<std::size_t>(settings_.writeMinRate, 1));
  state.deadline.after(settings_.handshakeTimeout);
  bool failed = false;
  try {
    co_await state.stream.acceptHandshake();
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) {
    state.deadline.cancel();
    state.stream.close();
    co_return false;
  }
  co_return true;
}

asio::awaitable<HttpsServer::HeaderRead> HttpsServer::readHeader(ConnectionState& state, Exchange& exchange) {
  net::ByteStream& stream = state.stream;
  error_code ec;
  state.connection.idle = true;
  stream.setIdleTimeout(std::nullopt);  // reads are bounded by the deadlines below
  if (!state.firstRequest && state.buffer.size() == 0) {
    // Kept alive: the idle deadline until the next request begins.
    state.deadline.after(settings_.idleTimeout);
    std::size_t received = co_await stream.async_read_some(state.buffer.prepare(4096),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return HeaderRead::closed;
    state.buffer.commit(received);
  }
  state.firstRequest = false;
  state.deadline.after(settings_.headerTimeout);
  if (!parseBuffered(exchange.parser, state.buffer, ec))
    co_await bhttp::async_read_header(stream, state.buffer, exchange.parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
  state.deadline.cancel();
  state.connection.idle = false;
  stream.setIdleTimeout(settings_.writeTimeout);  // every write from here on
  if (!ec) co_return HeaderRead::request;
  // A header that is too large, or not HTTP, gets an answer; anything else (the client closed,
  // the connection failed, the server closed it) just ends the connection.
  const int status = ec == bhttp::error::header_limit ? 431 : isHttpError(ec) ? 400 : 0;
  if (status != 0 && stream.isOpen()) co_await refuseHeader(state, status);
  co_return HeaderRead::closed;
}

// Apart from readHeader, so that its frame stays small enough for Asio to reuse it.
asio::awaitable<void> HttpsServer::refuseHeader(ConnectionState& state, int status) {
  Response refusal = plainAnswer(status);
  std::string head = responseHead(refusal, settings_, true);
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(refusal.body)};
  error_code ec;
  co_await asio::async_write(state.stream, pieces, asio::redirect_error(asio::use_awaitable, ec));
  state.drainOnClose = true;
}

void HttpsServer::requestFrom(ConnectionState& state, Exchange& exchange) {
  Request& request = exchange.request;
  request.method = std::move(exchange.parser.method);
  request.target = std::move(exchange.parser.target);
  request.headers = std::move(exchange.parser.headers);
  request.clientAddress = state.connection.clientAddress;
  exchange.closeAfter = !exchange.parser.keep_alive();
}

asio::awaitable<void> HttpsServer::answer(ConnectionState& state, Exchange& exchange) {
  Request& request = exchange.request;
  Response& response = exchange.response;
  const Router::Route* route = router_->find(request.method, request.path());
  if (!route) {
    response = plainAnswer(404);
  } else {
    BodyRead read{&state.stream,   &state.buffer,         &exchange.parser, &request,
                  &state.deadline, &exchange.reservation, &settings_};
    request.attachBodyReader(
        [&read](std::string& into, std::size_t limit) { return readRequestBody(&read, &into, limit); },
        route->bodyLimit);
    BodyReservation& reservation = exchange.reservation;
    request.attachMemoryHolder([&reservation](std::size_t bytes) { return reservation.add(bytes); });
    // Only the handler is inside the try: the answer to its failure is made after the catch.
    int failedWith = 0;
    try {
      if (const auto& middleware = router_->middleware()) {
        Next next = [route, &request] { return route->handler(request); };
        response = co_await middleware(request, next);
      } else {
        response = co_await route->handler(request);
      }
    } catch (const BodyTooLarge&) {
      failedWith = 413;
    } catch (const MalformedBody&) {
      failedWith = 400;
    } catch (const BodyBudgetExhausted&) {
      failedWith = 503;
    } catch (...) {
      failedWith = 500;
    }
    if (failedWith != 0) response = plainAnswer(failedWith);
    if (failedWith == 503) response.header("Retry-After", "5");
  }
  if (!exchange.parser.is_done()) {
    // The handler left the body unread: the connection cannot be reused.
    exchange.closeAfter = true;
    state.drainOnClose = true;
  }
  if (state.connection.stopping) exchange.closeAfter = true;
}

asio::awaitable<bool> HttpsServer::writeAnswer(ConnectionState& state, Exchange& exchange) {
  const Response& response = exchange.response;
  std::string head = responseHead(response, settings_, exchange.closeAfter);
  const bool headOnly = exchange.request.method == "HEAD";  // a HEAD answer carries no body, only its length
  std::array<asio::const_buffer, 2> pieces{asio::buffer(head),
                                           asio::buffer(response.body.data(), headOnly ? 0 : response.body.size())};
  error_code ec;
  co_await asio::async_write(state.stream, pieces, net::writeEverything, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (response.source && !headOnly) {
    const bool complete = co_await writeSource(state.stream, *response.source);
    if (!complete) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> HttpsServer::streamAnswer(ConnectionState& state, Exchange& exchange) {
  // A streamed answer may run for half an hour, from what its handler copied: the request's
  // body and its share of the budget are let go first, so that open streams neither pin bodies
  // nor starve other requests of the budget.
  exchange.request.releaseBody();
  exchange.reservation.release();
  ChunkWriter writer(state.stream, state.connection.wake, state.connection.stopping);
  bool failed = false;
  try {
    co_await exchange.response.stream(writer);
  } catch (...) {
    failed = true;
  }
  if (failed) co_return false;
  static constexpr std::string_view lastChunk = "0\r\n\r\n";
  error_code ec;
  co_await asio::async_write(state.stream, asio::buffer(lastChunk), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> HttpsServer::closeConnection(ConnectionState& state) {
  state.deadline.cancel();
  co_await state.stream.shutdown(state.drainOnClose);
}

}  // namespace kw::http
