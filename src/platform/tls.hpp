// TLS for both ends: the HTTPS servers' configuration from PEM files, the client side towards
// the POA (system trust and host name check, or a certificate pin), certificates made on the fly
// for tests and the sample POA, and SHA-256.
#pragma once

#include "platform/byte_stream.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace kw::net {

// A TLS setting or file that the library refuses; the text is the library's.
struct TlsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class TlsServerConfig {
 public:
  // Every certificate of `certPath` in file order as the chain, the private key of `keyPath`,
  // the library's defaults otherwise. Throws TlsError.
  static TlsServerConfig fromPemFiles(const std::string& certPath, const std::string& keyPath);
  static TlsServerConfig fromPem(std::string_view certChainPem, std::string_view keyPem);

  // Wraps an accepted connection; the stream stays on the socket's executor, which must run its
  // handlers one at a time (a strand, or a context with one thread). Its acceptHandshake() runs
  // the TLS handshake.
  std::unique_ptr<ByteStream> wrap(asio::ip::tcp::socket socket) const;

 private:
  std::shared_ptr<asio::ssl::context> context_;
};

// Why a client connection could not be made; the HTTPS client maps these to its error numbers.
enum class ConnectFailure {
  resolve,         // host name unknown
  refused,         // nobody listens
  unreachable,     // network or host unreachable
  timedOut,        // no answer within the time-out
  certificatePin,  // the leaf certificate does not match the pin
  untrusted,       // the chain or host name failed the normal trust evaluation
  handshake,       // any other TLS failure
  other,
};

struct ConnectError : std::runtime_error {
  ConnectError(ConnectFailure failure, const std::string& what) : std::runtime_error(what), failure(failure) {}
  ConnectFailure failure;
};

class TlsClientConfig {
 public:
  // With a pin (lower-case hex SHA-256 of the DER bytes of the server's own certificate), a
  // server is accepted exactly when its certificate matches, whatever the normal evaluation
  // says; without one, the system's trust store and a host name (or IP address) check decide.
  explicit TlsClientConfig(std::optional<std::string> pinnedSHA256);

  // Resolves, connects and handshakes (with SNI for host names), all within `timeout`. The
  // connection's I/O objects belong to `executor`'s context; every step completes on the
  // caller's executor. Throws ConnectError.
  asio::awaitable<std::unique_ptr<ByteStream>> connect(asio::any_io_executor executor, std::string host,
                                                       std::uint16_t port,
                                                       std::chrono::steady_clock::duration timeout) const;

  const std::optional<std::string>& pin() const { return pin_; }

 private:
  std::optional<std::string> pin_;
  std::shared_ptr<asio::ssl::context> context_;
};

// Lower-case hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256Hex(std::string_view bytes);

// A self-signed certificate and key, for tests and the sample POA. `names` become the subject
// alternative names (IP addresses and DNS names alike); the first is the common name.
struct SelfSignedCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
  std::string sha256;  // the pin of this certificate
};
SelfSignedCertificate makeSelfSignedCertificate(const std::vector<std::string>& names);

// The pin of the first certificate in a PEM text. Throws TlsError.
std::string certificateSHA256(std::string_view certificatePem);

}  // namespace kw::net
