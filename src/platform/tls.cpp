// The one place where the TLS stream type is instantiated (see byte_stream.hpp).
#include "platform/tls.hpp"

#include "platform/idle_watch.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>

namespace kw::net {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using TcpStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<TcpStream>;

// The most plaintext one TLS record carries.
constexpr std::size_t maxRecordPlaintext = 16384;

class TlsByteStream final : public ByteStream {
 public:
  TlsByteStream(TcpStream tcp, ssl::context& context) : stream_(std::move(tcp), context) {}

  TlsStream& tls() { return stream_; }

  executor_type get_executor() override { return stream_.get_executor(); }

  void setIdleTimeout(std::optional<std::chrono::steady_clock::duration> timeout) override {
    timeout_ = timeout;
  }

  asio::awaitable<void> acceptHandshake() override {
    co_await stream_.async_handshake(ssl::stream_base::server, asio::use_awaitable);
  }

  asio::awaitable<void> shutdown(bool drainInput) override {
    if (!isOpen()) co_return;
    auto& tcp = beast::get_lowest_layer(stream_);
    // Send our close_notify and do not wait for the peer's: an idle keep-alive client would
    // otherwise hold the shutdown until it closes.
    SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    tcp.expires_after(std::chrono::seconds(2));
    error_code ec;
    co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    if (drainInput && !ec) {
      tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
      std::array<char, 16384> sink;
      std::size_t drained = 0;
      while (!ec && drained < 1024 * 1024) {
        drained += co_await tcp.async_read_some(asio::buffer(sink),
                                                asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    close();
  }

  void close() override {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  bool isOpen() const override {
    return beast::get_lowest_layer(const_cast<TlsStream&>(stream_)).socket().is_open();
  }

  bool inputWaiting() const override {
    auto& socket = beast::get_lowest_layer(const_cast<TlsStream&>(stream_)).socket();
    // A read may have taken more from the socket than it handed on (a close_notify behind an
    // answer, say).
    if (!socket.is_open() || failed_ || bytesHeld()) return true;
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 protected:
  void readSome(asio::mutable_buffer into, executor_type handlerExecutor,
                IoHandler handler) override {
    if (failed_) {
      // The error that ended the previous read after it had taken some bytes.
      asio::post(handlerExecutor, [handler = std::move(handler), ec = std::exchange(failed_, {})]() mutable {
        std::move(handler)(ec, 0);
      });
      return;
    }
    IdleWatch watch(handlerExecutor, timeout_, beast::get_lowest_layer(stream_));
    auto bound = asio::bind_executor(handlerExecutor, std::move(handler));
    asio::async_compose<decltype(bound), void(error_code, std::size_t)>(
        ReadWhileArrived{{this, std::move(watch)}, into}, bound, stream_);
  }

  void writeSome(WriteBuffers from, executor_type handlerExecutor, IoHandler handler) override {
    IdleWatch watch(handlerExecutor, timeout_, beast::get_lowest_layer(stream_));
    auto bound = asio::bind_executor(handlerExecutor, std::move(handler));
    asio::async_compose<decltype(bound), void(error_code, std::size_t)>(
        WriteAll{{this, std::move(watch)}, from}, bound, stream_);
  }

 private:
  // Whether bytes of the peer's are held on their way from the socket to the reader: in OpenSSL,
  // or in the pipe from the socket into it.
  bool bytesHeld() const {
    SSL* ssl = const_cast<TlsStream&>(stream_).native_handle();
    return SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  }

  // Whether bytes of the peer's are waiting after a record of `recordBytes`: held, or still in
  // the socket. A record shorter than the largest one ends what its sender wrote in one go, so
  // only behind a full record is the socket asked (a system call per request saved).
  bool moreArrived(std::size_t recordBytes) {
    if (bytesHeld()) return true;
    if (recordBytes < maxRecordPlaintext) return false;
    error_code ec;
    return beast::get_lowest_layer(stream_).socket().available(ec) > 0 && !ec;
  }

  // What the record loops below share: a step per TLS record, on the same thread as the one
  // before (a continuation of the operation), under one idle watch.
  struct RecordLoop {
    TlsByteStream* self;
    IdleWatch watch;
    std::size_t total = 0;
    bool started = false;

    // Counts the bytes of the record just moved; false on the first call, before any record.
    bool resumed(std::size_t n) {
      if (!started) {
        started = true;
        return false;
      }
      total += n;
      watch.progress();
      return true;
    }
  };

  // One read of a TLS record, then more while more has arrived and `into` has room: a large body
  // then wakes its reader once per buffer instead of once per 16 KiB record.
  struct ReadWhileArrived : RecordLoop {
    asio::mutable_buffer into;

    template <class Self>
    void operator()(Self& op, error_code ec = {}, std::size_t n = 0) {
      if (resumed(n) && (ec || total == into.size() || !self->moreArrived(n))) {
        ec = watch.finish(ec);
        if (ec && total > 0) {
          // The bytes first; the error ends the next read.
          self->failed_ = ec;
          ec = {};
        }
        op.complete(ec, total);
        return;
      }
      self->stream_.async_read_some(into + total, std::move(op));
    }
  };

  // Writes all of `from`, a TLS record at a time, so that a large body does not wake its writer
  // per record.
  struct WriteAll : RecordLoop {
    WriteBuffers from;

    template <class Self>
    void operator()(Self& op, error_code ec = {}, std::size_t n = 0) {
      if (resumed(n) && (ec || n == 0 || rest().empty())) {
        op.complete(watch.finish(ec), total);
        return;
      }
      self->stream_.async_write_some(rest(), std::move(op));
    }

    // What is left to write.
    std::vector<asio::const_buffer> rest() const {
      std::vector<asio::const_buffer> left;
      std::size_t skip = total;
      for (std::size_t i = 0; i < from.count; ++i) {
        asio::const_buffer b = from.items[i];
        std::size_t dropped = std::min(skip, b.size());
        skip -= dropped;
        if (b.size() > dropped) left.push_back(b + dropped);
      }
      return left;
    }
  };

  TlsStream stream_;
  std::optional<std::chrono::steady_clock::duration> timeout_;
  error_code failed_;
};

std::string openSslErrors() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS error" : text;
}

std::string hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(length * 2, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

std::string derSHA256(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  return hex(digest, length);
}

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A context with OpenSSL's own defaults (and the system's openssl.cnf). Asio's method-based
// constructors lower the minimum protocol version to TLS 1.0; this one leaves it alone.
std::shared_ptr<ssl::context> defaultContext(const SSL_METHOD* method) {
  SSL_CTX* handle = SSL_CTX_new(method);
  if (!handle) throw TlsError(openSslErrors());
  return std::make_shared<ssl::context>(handle);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server side

TlsServerConfig TlsServerConfig::fromPemFiles(const std::string& certPath,
                                              const std::string& keyPath) {
  auto context = defaultContext(TLS_server_method());
  try {
    context->use_certificate_chain_file(certPath);
  } catch (const boost::system::system_error& e) {
    throw TlsError(certPath + ": " + e.code().message());
  }
  try {
    context->use_private_key_file(keyPath, ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw TlsError(keyPath + ": " + e.code().message());
  }
  if (SSL_CTX_check_private_key(context->native_handle()) != 1)
    throw TlsError(keyPath + ": " + openSslErrors());
  TlsServerConfig config;
  config.context_ = std::move(context);
  return config;
}

TlsServerConfig TlsServerConfig::fromPem(std::string_view certChainPem, std::string_view keyPem) {
  auto context = defaultContext(TLS_server_method());
  try {
    context->use_certificate_chain(asio::buffer(certChainPem.data(), certChainPem.size()));
    context->use_private_key(asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw TlsError(e.code().message());
  }
  TlsServerConfig config;
  config.context_ = std::move(context);
  return config;
}

std::unique_ptr<ByteStream> TlsServerConfig::wrap(tcp::socket socket) const {
  return std::make_unique<TlsByteStream>(TcpStream(std::move(socket)), *context_);
}

// ---------------------------------------------------------------------------------------------
// Client side

TlsClientConfig::TlsClientConfig(std::optional<std::string> pinnedSHA256)
    : pin_(std::move(pinnedSHA256)),
      context_(defaultContext(TLS_client_method())) {
  if (!pin_) context_->set_default_verify_paths();
}

asio::awaitable<std::unique_ptr<ByteStream>> TlsClientConfig::connect(
    asio::any_io_executor executor, std::string host, std::uint16_t port,
    std::chrono::steady_clock::duration timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;

  // The resolver has no time-out of its own: a timer cancels it at the deadline. Both live in
  // a shared state, since the timer's handler may run after this frame has moved on.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), timer(executor) {}
    tcp::resolver resolver;
    asio::steady_timer timer;
    std::atomic<bool> timedOut{false};
  };
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->timer.expires_at(deadline);
  // On the caller's executor (a strand), like every other step of the connect.
  auto caller = co_await asio::this_coro::executor;
  lookup->timer.async_wait(asio::bind_executor(caller, [lookup](error_code expired) {
    if (expired) return;
    lookup->timedOut = true;
    lookup->resolver.cancel();
  }));
  error_code ec;
  auto endpoints = co_await lookup->resolver.async_resolve(
      host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  lookup->timer.cancel();
  if (ec) {
    throw ConnectError(lookup->timedOut ? ConnectFailure::timedOut : ConnectFailure::resolve,
                       host + ": " + ec.message());
  }

  TcpStream tcp(executor);
  tcp.expires_at(deadline);
  co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    auto failure = ec == beast::error::timeout                ? ConnectFailure::timedOut
                   : ec == asio::error::connection_refused    ? ConnectFailure::refused
                   : ec == asio::error::network_unreachable ||
                           ec == asio::error::host_unreachable
                       ? ConnectFailure::unreachable
                       : ConnectFailure::other;
    throw ConnectError(failure, host + ":" + std::to_string(port) + ": " + ec.message());
  }
  tcp.socket().set_option(tcp::no_delay(true), ec);

  auto stream = std::make_unique<TlsByteStream>(std::move(tcp), *context_);
  auto& tls = stream->tls();
  bool ipAddress = isIpAddress(host);
  if (!ipAddress) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());

  // Set by the verify callback when the pin decided against the server.
  auto pinRefused = std::make_shared<bool>(false);
  tls.set_verify_mode(ssl::verify_peer);
  if (pin_) {
    // OpenSSL asks for the top of the chain first; compare the leaf on every call so that an
    // unknown CA above a pinned certificate cannot end the check before the leaf is reached.
    tls.set_verify_callback([pin = *pin_, pinRefused](bool, ssl::verify_context& context) {
      X509* leaf = X509_STORE_CTX_get0_cert(context.native_handle());
      bool match = leaf != nullptr && derSHA256(leaf) == pin;
      if (!match) *pinRefused = true;
      return match;
    });
  } else {
    tls.set_verify_callback(ssl::host_name_verification(host));
  }

  beast::get_lowest_layer(tls).expires_at(deadline);
  co_await tls.async_handshake(ssl::stream_base::client,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    ConnectFailure failure = ConnectFailure::handshake;
    if (*pinRefused) {
      failure = ConnectFailure::certificatePin;
    } else if (ec == beast::error::timeout) {
      failure = ConnectFailure::timedOut;
    } else if (ec.category() == asio::error::get_ssl_category() &&
               ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                   SSL_R_CERTIFICATE_VERIFY_FAILED) {
      failure = ConnectFailure::untrusted;
    }
    throw ConnectError(failure, host + ": " + ec.message());
  }
  beast::get_lowest_layer(tls).expires_never();
  co_return stream;
}

// ---------------------------------------------------------------------------------------------
// Certificates and digests

std::string sha256Hex(std::string_view bytes) {
  // Fetched once: every request computes a pool key, and OpenSSL 3 would look the algorithm up
  // anew on each call.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256 ? sha256 : EVP_sha256(), nullptr);
  return hex(digest, length);
}

std::string certificateSHA256(std::string_view certificatePem) {
  auto bio = memoryBio(certificatePem);
  X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!certificate) throw TlsError(openSslErrors());
  std::string pin = derSHA256(certificate);
  X509_free(certificate);
  return pin;
}

SelfSignedCertificate makeSelfSignedCertificate(const std::vector<std::string>& names) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw TlsError(openSslErrors());
  X509* certificate = X509_new();
  auto cleanup = [&] {
    X509_free(certificate);
    EVP_PKEY_free(key);
  };

  X509_set_version(certificate, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* serialNumber = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(certificate));
  BN_free(serialNumber);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 24 * 3600);
  X509_set_pubkey(certificate, key);

  std::string commonName = names.empty() ? std::string("localhost") : names.front();
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, subject);

  std::string altNames;
  for (const auto& name : names) {
    if (!altNames.empty()) altNames += ",";
    altNames += (isIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  if (!altNames.empty()) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames.c_str());
    if (!extension) {
      cleanup();
      throw TlsError(openSslErrors());
    }
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(certificate, key, EVP_sha256()) == 0) {
    cleanup();
    throw TlsError(openSslErrors());
  }

  SelfSignedCertificate result;
  BioPtr certBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), certificate);
  result.certificatePem = bioText(certBio.get());
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  result.privateKeyPem = bioText(keyBio.get());
  result.sha256 = derSHA256(certificate);
  cleanup();
  return result;
}

}  // namespace kw::net
