// An HTTPS/1.1 client for the gateway's own requests (towards the POA): one request, one whole
// answer. Connections are kept alive and reused per host, redirects are never followed, and every
// failure below HTTP becomes one numeric code (see TransportFailure).
#pragma once

#include "platform/actor.hpp"
#include "platform/http_message.hpp"
#include "platform/tls.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace kw::http {

// Why an exchange failed below HTTP. The numbers are the URL error codes of the platform the
// gateway first ran on; logs and client messages carry them, so the same cause keeps its number.
enum class TransportFailure : int {
  cancelled = -999,               // given up, also when a certificate pin refuses the server
  badURL = -1000,                 // the URL does not parse or has no host
  timedOut = -1001,               // no progress (connect, send or answer) within the time-out
  unsupportedURL = -1002,         // not an https URL
  cannotFindHost = -1003,         // the host name does not resolve
  cannotConnectToHost = -1004,    // refused, unreachable, or no connection for another reason
  networkConnectionLost = -1005,  // the connection broke while sending or reading the answer
  badServerResponse = -1011,      // the answer is not HTTP/1.1
  secureConnectionFailed = -1200, // the TLS handshake failed
  serverCertificateUntrusted = -1202,  // the certificate or its host name failed the trust check
};

// The exchange failed below HTTP; what() is a technical text for logs, code() the number.
struct TransportError : std::runtime_error {
  TransportError(TransportFailure failure, const std::string& what)
      : std::runtime_error(what), failure(failure) {}
  int code() const { return static_cast<int>(failure); }
  TransportFailure failure;
};

struct ClientRequest {
  std::string method = "POST";
  std::string url;  // https://host[:port]/path[?query]
  Headers headers;  // Host, Content-Length and Connection are added by the client
  std::string body;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;  // whole, without a size limit
};

struct HttpsClientSettings {
  // How long the client waits for progress: to connect, and then for each piece of the
  // exchange (silence, not the whole exchange, counts).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(60);
  // Kept-alive connections held per host when they are idle; more in flight are allowed.
  std::size_t idleConnectionsPerHost = 4;
};

class HttpsClient : public Actor {
 public:
  HttpsClient(const asio::any_io_executor& executor, std::shared_ptr<const net::TlsClientConfig> tls,
              HttpsClientSettings settings = {});
  ~HttpsClient();

  // Sends the request and reads the whole answer, whatever its status. A reused connection that
  // turns out to be closed before any byte of the answer arrived is replaced once by a new one.
  // Throws TransportError.
  asio::awaitable<ClientResponse> send(ClientRequest request);

  // Answers read so far and the bytes of their bodies, for benchmarks and diagnostics.
  struct Statistics {
    std::uint64_t answers = 0;
    std::uint64_t answerBytes = 0;
  };
  Statistics statistics() const { return {answers_.load(), answerBytes_.load()}; }

  struct Target;  // the parts of a URL the client uses (defined in the .cpp)

 private:
  struct Pool;
  asio::awaitable<ClientResponse> exchange(const Target& target, const ClientRequest& request);

  std::shared_ptr<const net::TlsClientConfig> tls_;
  HttpsClientSettings settings_;
  std::unique_ptr<Pool> pool_;  // touched only on the strand
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<std::uint64_t> answerBytes_{0};
};

}  // namespace kw::http
