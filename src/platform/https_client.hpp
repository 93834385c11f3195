// An HTTPS/1.1 client for the gateway's own requests (towards the POA): one request, one whole
// answer. One client serves the whole process: its connections are kept alive and reused per
// host, their number is capped, redirects are never followed, and every failure below HTTP
// becomes one numeric code (see TransportFailure).
#pragma once

#include "platform/answer_budget.hpp"
#include "platform/http_message.hpp"
#include "platform/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kw::http {

// Why an exchange failed below HTTP. The numbers are the URL error codes of the platform the
// gateway first ran on; logs and client messages carry them, so the same cause keeps its number.
enum class TransportFailure : int {
  cancelled = -999,                    // given up, also when a certificate pin refuses the server
  badURL = -1000,                      // the URL does not parse or has no host
  timedOut = -1001,                    // no progress (connect, send or answer) within the time-out
  unsupportedURL = -1002,              // not an https URL
  cannotFindHost = -1003,              // the host name does not resolve
  cannotConnectToHost = -1004,         // refused, unreachable, or no connection for another reason
  networkConnectionLost = -1005,       // the connection broke while sending or reading the answer
  badServerResponse = -1011,           // the answer is not HTTP/1.1, or larger than the client reads
  secureConnectionFailed = -1200,      // the TLS handshake failed
  serverCertificateUntrusted = -1202,  // the certificate or its host name failed the trust check
};

// The exchange failed below HTTP; what() is a technical text for logs, code() the number.
struct TransportError : std::runtime_error {
  TransportError(TransportFailure failure, const std::string& what) : std::runtime_error(what), failure(failure) {}
  int code() const { return static_cast<int>(failure); }
  TransportFailure failure;
};

struct ClientRequest {
  std::string method = "POST";
  std::string url;  // https://host[:port]/path[?query]
  Headers headers;  // Host, Content-Length and Connection are added by the client
  std::string body;
  // Whether the server may receive this request twice without harm. Only such a request is
  // sent again when a reused connection turns out to be closed before any byte of the answer
  // arrived: the server may well have received it on that connection already.
  bool resendable = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  AnswerReservation reservation;  // the body's share of the answer budget, while it is held
};

struct HttpsClientSettings {
  // How long the client waits for progress: to connect, and then for each piece of the
  // exchange (silence, not the whole exchange, counts). Also the longest wait for a connection
  // while all are busy.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
  // Connections open at once (busy and idle, all hosts together). When all are busy, an
  // exchange waits for one to come free instead of opening more.
  std::size_t maxConnections = 64;
  // An idle kept-alive connection is closed after this long, and soon after the server has
  // closed its end.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(30);
  // The longest answer body read; a longer (or endless) one fails its exchange.
  std::size_t maxAnswerBytes = std::size_t{512} << 20;
  // What answer bodies count against (none: nothing): an announced length before the body is
  // read, waiting a moment for room; a body without one as it grows.
  std::shared_ptr<AnswerBudget> answerBudget{};
  // What a body counts, in quarters of its length: 4 counts the body alone; a caller that
  // parses each answer into a tree beside it counts that too.
  std::size_t answerQuarters = 4;
  // Contexts that live as long as the client, one per thread (the server's connection
  // contexts): a connection opened by a caller running on one of them belongs to it, so that
  // later callers of that thread reuse it without passing its I/O to another thread. Other
  // callers' connections belong to the client's own context.
  std::vector<asio::io_context*> connectionContexts{};
};

// Thread-safe: any number of exchanges may run at once, each on its caller's executor. Await
// send() from a strand (a connection's, or a single-threaded context): the connection's timers
// complete on the caller's executor.
class HttpsClient {
 public:
  HttpsClient(const asio::any_io_executor& executor, std::shared_ptr<const net::TlsClientConfig> tls,
              HttpsClientSettings settings = {});
  ~HttpsClient();

  // Sends the request and reads the whole answer, whatever its status. A reused connection that
  // turns out to be closed before any byte of the answer arrived is replaced once by a new one
  // when the request is resendable. Throws TransportError, or AnswerBudgetExhausted (the
  // connection is closed, the answer left unread).
  asio::awaitable<ClientResponse> send(ClientRequest request);

  // Answers read so far and the bytes of their bodies; connections open now and opened so far.
  struct Statistics {
    std::uint64_t answers = 0;
    std::uint64_t answerBytes = 0;
    std::size_t openConnections = 0;
    std::size_t idleConnections = 0;
    std::uint64_t connectionsMade = 0;
  };
  Statistics statistics() const;

  const HttpsClientSettings& settings() const;

  struct Target;  // the parts of a URL the client uses (defined in the .cpp)
  struct Pool;    // the connections (defined in the .cpp)

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace kw::http
