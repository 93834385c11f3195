#include "platform/https_client.hpp"

#include "platform/handover.hpp"
#include "platform/http_parser.hpp"
#include "platform/limits.hpp"

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace kw::http {

using boost::system::error_code;
namespace bhttp = boost::beast::http;

namespace {

// The one table from causes below HTTP to the client's error numbers.
TransportFailure connectFailure(net::ConnectFailure failure) {
  switch (failure) {
    case net::ConnectFailure::resolve: return TransportFailure::cannotFindHost;
    case net::ConnectFailure::refused: return TransportFailure::cannotConnectToHost;
    case net::ConnectFailure::unreachable: return TransportFailure::cannotConnectToHost;
    case net::ConnectFailure::timedOut: return TransportFailure::timedOut;
    case net::ConnectFailure::certificatePin: return TransportFailure::cancelled;
    case net::ConnectFailure::untrusted: return TransportFailure::serverCertificateUntrusted;
    case net::ConnectFailure::handshake: return TransportFailure::secureConnectionFailed;
    case net::ConnectFailure::other: return TransportFailure::cannotConnectToHost;
  }
  return TransportFailure::cannotConnectToHost;
}

TransportFailure exchangeFailure(const error_code& ec) {
  if (ec == boost::beast::error::timeout) return TransportFailure::timedOut;
  if (ec == bhttp::error::body_limit) return TransportFailure::badServerResponse;
  if (ec == asio::error::operation_aborted) return TransportFailure::cancelled;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::connection_aborted ||
      ec == asio::ssl::error::stream_truncated)
    return TransportFailure::networkConnectionLost;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category())
    return TransportFailure::badServerResponse;
  return TransportFailure::networkConnectionLost;
}

std::string hostKey(const std::string& host, std::uint16_t port) { return host + "\n" + std::to_string(port); }

}  // namespace

struct HttpsClient::Target {
  std::string host;  // for connecting and the certificate check (no brackets)
  std::uint16_t port = 443;
  std::string authority;  // for the Host header, as written in the URL
  std::string path;       // request target: path and query
};

// The connections of one client. Every member below `mutex` is touched only under it, and it is
// held only for a lookup or an update, never across a wait. A connection is either busy (owned
// by the one exchange using it), idle (in `idle`), or being opened; `open` counts all three.
struct HttpsClient::Pool : std::enable_shared_from_this<HttpsClient::Pool> {
  using Clock = std::chrono::steady_clock;
  // What a waiting exchange is handed: a connection to its host, or none, which is the right
  // to open a new one.
  using Grant = std::unique_ptr<net::ByteStream>;

  Pool(const asio::any_io_executor& executor, std::shared_ptr<const net::TlsClientConfig> tls,
       HttpsClientSettings settings)
      : tls(std::move(tls)), settings(settings), sweepTimer(executor) {
    if (this->settings.maxConnections == 0) this->settings.maxConnections = 1;
  }

  // A connection to `host` from the idle ones, one that belongs to `context` when there is
  // one, or none with a slot reserved for a new one. Waits while all connections are busy.
  // Throws TransportError.
  asio::awaitable<Grant> acquire(std::string host, const void* context);
  // The exchange is done with a connection that can carry another request.
  void release(const std::string& host, Grant stream);
  // A busy connection (or a reserved slot) has ended.
  void discard();
  void freeSlot();

  void armSweep();
  void sweep();

  const std::shared_ptr<const net::TlsClientConfig> tls;
  HttpsClientSettings settings;

  struct Idle {
    std::string host;
    Grant stream;
    Clock::time_point since;
    const void* context;  // the io_context its socket belongs to
  };
  struct Waiter {
    std::string host;
    std::shared_ptr<Handover<Grant>> ticket;
  };
  std::mutex mutex;
  std::deque<Idle> idle;  // oldest first
  std::deque<Waiter> waiters;
  std::size_t open = 0;
  bool sweeping = false;
  asio::steady_timer sweepTimer;

  std::atomic<std::uint64_t> answers{0};
  std::atomic<std::uint64_t> answerBytes{0};
  std::atomic<std::uint64_t> made{0};
};

namespace {

// How often idle connections are looked at: for their age, and for a server that closed them
// (which would otherwise sit in CLOSE_WAIT until they are next used).
constexpr auto sweepPeriod = std::chrono::seconds(2);

// One connection (or the right to open one) held by an exchange. Whatever way the exchange
// ends, the pool learns of it.
class Lease {
 public:
  explicit Lease(std::shared_ptr<HttpsClient::Pool> pool) : pool_(std::move(pool)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (!held_) return;
    if (stream) stream->close();
    pool_->discard();
  }

  // Back into the pool for the next exchange.
  void keep(const std::string& host) {
    held_ = false;
    pool_->release(host, std::move(stream));
  }

  std::unique_ptr<net::ByteStream> stream;  // none: not connected yet

 private:
  std::shared_ptr<HttpsClient::Pool> pool_;
  bool held_ = true;
};

}  // namespace

asio::awaitable<HttpsClient::Pool::Grant> HttpsClient::Pool::acquire(std::string host, const void* context) {
  for (;;) {
    Grant found, evicted;
    std::shared_ptr<Handover<Grant>> ticket;
    bool reserved = false;
    {
      std::lock_guard lock(mutex);
      // The newest idle connection to the host, of the caller's own context if there is one:
      // its I/O then completes on the caller's thread instead of passing through another's.
      auto chosen = idle.rend();
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->host != host) continue;
        if (chosen == idle.rend()) chosen = it;
        if (it->context == context) {
          chosen = it;
          break;
        }
      }
      if (chosen != idle.rend()) {
        found = std::move(chosen->stream);
        idle.erase(std::next(chosen).base());
      }
      if (!found) {
        if (open < settings.maxConnections) {
          ++open;
          reserved = true;
        } else if (!idle.empty()) {
          // All slots are taken, some by idle connections to another host: take the oldest's.
          evicted = std::move(idle.front().stream);
          idle.pop_front();
        } else {
          ticket = Handover<Grant>::make();
          waiters.push_back({host, ticket});
        }
      }
    }
    if (found) {
      // The server closed it while it was idle (or sent something it should not have).
      if (found->inputWaiting()) {
        found->close();
        discard();
        continue;
      }
      co_return found;
    }
    if (reserved) co_return nullptr;
    if (evicted) {
      evicted->close();
      co_return nullptr;
    }

    std::optional<TransportError> failed;
    Grant granted;
    try {
      granted = co_await ticket->take(Clock::now() + settings.timeout);
    } catch (const boost::system::system_error& e) {
      failed.emplace(e.code() == asio::error::timed_out ? TransportFailure::timedOut : TransportFailure::cancelled,
                     "waiting for a free connection: " + e.code().message());
    }
    if (failed) throw *failed;
    if (granted && granted->inputWaiting()) {
      granted->close();
      co_return nullptr;  // its slot is ours: open a new one
    }
    co_return granted;
  }
}

void HttpsClient::Pool::release(const std::string& host, Grant stream) {
  Grant unneeded;
  {
    std::lock_guard lock(mutex);
    while (stream && !waiters.empty()) {
      Waiter waiter = std::move(waiters.front());
      waiters.pop_front();
      if (waiter.host == host) {
        waiter.ticket->offer(stream);  // moved only when taken
        continue;
      }
      // A waiter for another host gets the slot of this connection.
      Grant none;
      if (waiter.ticket->offer(none)) unneeded = std::move(stream);
    }
    if (stream) {
      const void* context = &asio::query(stream->get_executor(), asio::execution::context_as<asio::execution_context&>);
      idle.push_back({host, std::move(stream), Clock::now(), context});
      armSweep();
    }
  }
  if (unneeded) unneeded->close();
}

void HttpsClient::Pool::discard() {
  std::lock_guard lock(mutex);
  freeSlot();
}

// Under the mutex: a connection is gone; its slot goes to the first waiter still waiting.
void HttpsClient::Pool::freeSlot() {
  --open;
  while (!waiters.empty()) {
    Waiter waiter = std::move(waiters.front());
    waiters.pop_front();
    Grant none;
    if (waiter.ticket->offer(none)) {
      ++open;
      return;
    }
  }
}

// Under the mutex.
void HttpsClient::Pool::armSweep() {
  if (sweeping || idle.empty()) return;
  sweeping = true;
  sweepTimer.expires_after(std::min<Clock::duration>(sweepPeriod, settings.idleTimeout));
  sweepTimer.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->sweep();
  });
}

void HttpsClient::Pool::sweep() {
  std::vector<Grant> closing;
  {
    std::lock_guard lock(mutex);
    sweeping = false;
    auto now = Clock::now();
    for (auto it = idle.begin(); it != idle.end();) {
      if (now - it->since >= settings.idleTimeout || it->stream->inputWaiting()) {
        closing.push_back(std::move(it->stream));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
    for (std::size_t freed = closing.size(); freed > 0; --freed) freeSlot();
    armSweep();
  }
  for (auto& stream : closing) stream->close();
}

HttpsClient::HttpsClient(const asio::any_io_executor& executor, std::shared_ptr<const net::TlsClientConfig> tls,
                         HttpsClientSettings settings)
    : pool_(std::make_shared<Pool>(executor, std::move(tls), settings)) {}

HttpsClient::~HttpsClient() {
  std::lock_guard lock(pool_->mutex);
  pool_->sweepTimer.cancel();
}

HttpsClient::Statistics HttpsClient::statistics() const {
  Statistics statistics;
  statistics.answers = pool_->answers.load();
  statistics.answerBytes = pool_->answerBytes.load();
  statistics.connectionsMade = pool_->made.load();
  std::lock_guard lock(pool_->mutex);
  statistics.openConnections = pool_->open;
  statistics.idleConnections = pool_->idle.size();
  return statistics;
}

const HttpsClientSettings& HttpsClient::settings() const { return pool_->settings; }

namespace {

HttpsClient::Target parseTarget(const std::string& text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) throw TransportError(TransportFailure::badURL, "invalid URL");
  if (url->scheme() != "https") throw TransportError(TransportFailure::unsupportedURL, "not https");
  if (!url->has_authority() || url->encoded_host().empty())
    throw TransportError(TransportFailure::badURL, "URL without host");
  HttpsClient::Target target;
  target.host = url->host_address();
  if (url->has_port()) {
    if (url->port().empty() || url->port_number() == 0 || std::to_string(url->port_number()) != url->port())
      throw TransportError(TransportFailure::badURL, "invalid port");
    target.port = url->port_number();
  }
  target.authority = std::string(url->encoded_host_and_port());
  target.path = std::string(url->encoded_path());
  if (target.path.empty()) target.path = "/";
  if (url->has_query()) target.path += "?" + std::string(url->encoded_query());
  return target;
}

std::string requestHead(const HttpsClient::Target& target, const ClientRequest& request) {
  std::string head;
  head.reserve(256);
  head += request.method;
  head += ' ';
  head += target.path;
  head += " HTTP/1.1\r\nHost: ";
  head += target.authority;
  head += "\r\n";
  for (const auto& h : request.headers) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  head += "Content-Length: ";
  head += std::to_string(request.body.size());
  head += "\r\n\r\n";
  return head;
}

// One exchange on the caller's executor. The pool is held by the frame, so a frame destroyed
// half-way (the process stops) still returns its connection.
asio::awaitable<ClientResponse> exchange(std::shared_ptr<HttpsClient::Pool> pool, ClientRequest request) {
  const HttpsClient::Target target = parseTarget(request.url);
  const std::string key = hostKey(target.host, target.port);
  const std::string head = requestHead(target, request);
  const HttpsClientSettings& settings = pool->settings;
  // A new connection belongs to the caller's io_context (not to its strand, which ends with the
  // request) when that is one of the long-lived connection contexts, else to the client's own
  // context: either way it outlives the request that opened it.
  auto caller = co_await asio::this_coro::executor;
  const asio::execution_context& callerContext = asio::query(caller,
                                                             asio::execution::context_as<asio::execution_context&>);
  const auto& contexts = settings.connectionContexts;
  auto own = std::find_if(contexts.begin(), contexts.end(),
                          [&](const asio::io_context* c) { return c == &callerContext; });
  asio::any_io_executor executor = own != contexts.end() ? asio::any_io_executor((*own)->get_executor())
                                                         : pool->sweepTimer.get_executor();
  const void* context = &asio::query(executor, asio::execution::context_as<asio::execution_context&>);

  // A connection, or the right to open one, is ours only once acquire() has returned.
  auto acquired = co_await pool->acquire(key, context);
  Lease lease(pool);
  lease.stream = std::move(acquired);
  for (int attempt = 0;; ++attempt) {
    bool reused = lease.stream != nullptr;
    if (!reused) {
      std::optional<TransportError> failed;
      try {
        lease.stream = co_await pool->tls->connect(executor, target.host, target.port, settings.timeout);
      } catch (const net::ConnectError& e) {
        failed.emplace(connectFailure(e.failure), e.what());
      } catch (const boost::system::system_error& e) {
        failed.emplace(exchangeFailure(e.code()), e.what());
      }
      if (failed) throw *failed;
      ++pool->made;
    }
    net::ByteStream& stream = *lease.stream;
    stream.setIdleTimeout(settings.timeout);

    // A kept-alive connection the server has closed meanwhile fails at once, before the answer
    // begins. The server may still have received the request on it, so only a request that may
    // arrive twice goes again, and only once, on a new connection (the slot stays ours).
    auto staleRetry = [&](const error_code& ec) {
      if (!reused || attempt > 0 || !request.resendable) return false;
      if (ec == boost::beast::error::timeout || ec == asio::error::operation_aborted) return false;
      lease.stream.reset();
      return true;
    };

    error_code ec;
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(request.body)};
    co_await asio::async_write(stream, pieces, net::writeEverything, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      stream.close();
      if (staleRetry(ec)) continue;
      throw TransportError(exchangeFailure(ec), ec.message());
    }
    // A request that is never sent again is not needed any more (a mail being sent may be
    // megabytes); a swap frees its buffer.
    if (!request.resendable) std::string().swap(request.body);

    // Beast reads at most the buffer's free room, and never less than 512 bytes: a buffer left at
    // its first small size would take a long answer 512 bytes (and one pass through the
    // scheduler) at a time, some thirty per TLS record.
    // Bounded: answer bytes leave it as they are parsed, so only a header, a chunk-size line or a
    // trailer that never ends could fill it.
    boost::beast::flat_buffer buffer(limits::answerHeaderBytes + 128 * 1024);
    buffer.reserve(64 * 1024);
    // An interim answer (100 Continue, 102 Processing; a proxy may send them unasked) ends at its
    // header and is followed by the real one, each read with a parser of its own. Taking one for
    // the answer would leave the real answer behind on the connection, where the next exchange
    // on it, whoever's it is, would read it as its own.
    std::optional<MessageParser<false>> answer;
    bool again = false;
    for (int interimAnswers = 0;; ++interimAnswers) {
      auto& parser = answer.emplace();
      parser.header_limit(limits::answerHeaderBytes);
      parser.maxFieldSize = limits::answerHeaderBytes;
      parser.body_limit(settings.maxAnswerBytes);
      co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        stream.close();
        if (interimAnswers == 0 && !parser.got_some() && buffer.size() == 0 && staleRetry(ec)) {
          again = true;
          break;
        }
        throw TransportError(exchangeFailure(ec), ec.message());
      }
      if (parser.status / 100 != 1) break;
      // 101 would switch the connection to another protocol; an endless row of interim answers
      // would hold the exchange for ever.
      if (parser.status == 101 || interimAnswers == limits::interimAnswers) {
        stream.close();
        throw TransportError(TransportFailure::badServerResponse,
                             "interim answer " + std::to_string(parser.status) + " where an answer was due");
      }
    }
    if (again) continue;
    MessageParser<false>& parser = *answer;
    // The body takes room for an announced length at once (a doubling buffer would end with up to
    // twice it), and never more room than the answer bound, however long an answer runs on.
    if (auto length = parser.content_length())
      parser.bodyHeadStart = static_cast<std::size_t>(std::min<std::uint64_t>(*length, settings.maxAnswerBytes));
    parser.bodyRoomLimit = settings.maxAnswerBytes;
    AnswerReservation reservation(settings.answerBudget.get());
    auto share = [&](std::size_t bytes) {
      return bytes / 4 * settings.answerQuarters + (bytes % 4 * settings.answerQuarters + 3) / 4;
    };
    try {
      if (parser.content_length()) co_await reservation.growTo(share(parser.bodyHeadStart), parser.bodyHeadStart);
    } catch (const AnswerBudgetExhausted&) {
      stream.close();
      throw;
    }
    // A body without a length counts as it grows: read piece by piece, its room counted after each.
    // (An answer may end at its header.)
    const bool announced = parser.content_length().has_value();
    while (!parser.is_done()) {
      if (announced) co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      else co_await bhttp::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        stream.close();
        throw TransportError(exchangeFailure(ec), ec.message());
      }
      try {
        co_await reservation.growTo(share(parser.body.capacity()), parser.body.size());
      } catch (const AnswerBudgetExhausted&) {
        stream.close();
        throw;
      }
    }

    ++pool->answers;
    pool->answerBytes += parser.body.size();

    ClientResponse response;
    response.status = parser.status;
    response.headers = std::move(parser.headers);
    response.body = std::move(parser.body);
    response.reservation = std::move(reservation);

    // Kept only when the answer was read to an end its framing marks: after an answer that ends
    // at its header by its status (204, 304), a body the server sent anyway could still follow.
    bool framed = parser.is_done() && parser.status >= 200 && parser.status != 204 && parser.status != 304;
    if (framed && parser.keep_alive() && buffer.size() == 0 && stream.isOpen()) {
      stream.setIdleTimeout(std::nullopt);
      lease.keep(key);
    }
    co_return response;
  }
}

}  // namespace

asio::awaitable<ClientResponse> HttpsClient::send(ClientRequest request) { return exchange(pool_, std::move(request)); }

}  // namespace kw::http
