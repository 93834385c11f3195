// The one place where the TLS stream type is instantiated (see byte_stream.hpp).
#include "platform/tls.hpp"

#include "platform/idle_watch.hpp"
#include "platform/limits.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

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
#include <cstring>
#include <memory>
#include <utility>

namespace kw::net {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

using TcpStream = beast::tcp_stream;

std::string openSslErrors();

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

int pinCheckIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A client connection's certificate pin, reached from OpenSSL's verify callback through the
// connection's ex_data; it lives as long as the connection, renegotiations included.
struct PinCheck {
  std::string pin;
  bool refused = false;

  static int verify(int, X509_STORE_CTX* context) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check = ssl ? static_cast<PinCheck*>(SSL_get_ex_data(ssl, pinCheckIndex())) : nullptr;
    if (!check) return 0;
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    bool match = leaf != nullptr && derSHA256(leaf) == check->pin;
    if (!match) check->refused = true;
    return match ? 1 : 0;
  }
};

// The most plaintext one TLS record carries.
constexpr std::size_t maxRecordPlaintext = 16384;
// Ciphertext taken from the socket in one read: room for two full records.
constexpr std::size_t inputCapacity = 32 * 1024;
// Ciphertext gathered for one send; a longer write leaves in several.
constexpr std::size_t sendBatch = 128 * 1024;
// Output capacity kept between writes (a small answer's); a larger buffer is given back, so that
// idle connections stay small.
constexpr std::size_t keptOutputCapacity = 16 * 1024;

// A TLS connection over a TCP socket. OpenSSL reads and writes ciphertext through a BIO of ours
// over two buffers, and the stream moves those to and from the socket itself: a read is one
// receive when data is there (asio tries it at once and remembers when the socket ran dry), and
// all the records of one write leave in one send. Reads and writes must not overlap; the HTTP
// code never has both in flight on one connection.
class TlsByteStream final : public ByteStream {
 public:
  // With `keepTimer`, operations on the socket's own executor share one time-out timer kept
  // between them; the socket's executor must then run its handlers one at a time (a strand, a
  // one-thread context), as the server's connections do.
  TlsByteStream(tcp::socket socket, SSL_CTX* context, bool keepTimer) : socket_(std::move(socket)) {
    if (keepTimer) timer_.emplace(socket_.get_executor(), socket_, StreamTimer::longestWait);
    ssl_ = SSL_new(context);
    BIO* bio = ssl_ ? BIO_new(bioMethod()) : nullptr;
    if (!bio) {
      SSL_free(ssl_);
      throw TlsError(openSslErrors());
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);  // one reference, owned by ssl_
    // OpenSSL's own record buffers only while a record is on its way: an idle connection then
    // holds 17 KiB less (measured: no cost per request that shows).
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  ~TlsByteStream() override { SSL_free(ssl_); }

  SSL* native() { return ssl_; }

  // Client side: the server is accepted exactly when its certificate matches `pin`.
  void verifyByPin(std::string pin) {
    pinCheck_ = std::make_unique<PinCheck>(PinCheck{std::move(pin)});
    SSL_set_ex_data(ssl_, pinCheckIndex(), pinCheck_.get());
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, &PinCheck::verify);
  }
  bool pinRefused() const { return pinCheck_ && pinCheck_->refused; }
  tcp::socket& socket() { return socket_; }

  executor_type get_executor() override { return socket_.get_executor(); }

  void setIdleTimeout(std::optional<std::chrono::steady_clock::duration> timeout) override { timeout_ = timeout; }
  void setWriteMinRate(std::size_t bytesPerSecond) override { writeMinRate_ = bytesPerSecond; }

  asio::awaitable<void> acceptHandshake() override {
    SSL_set_accept_state(ssl_);
    error_code ec = co_await handshake();
    if (ec) throw boost::system::system_error(ec);
  }

  // Runs the handshake in the role set before (accept or connect state).
  asio::awaitable<error_code> handshake() {
    for (;;) {
      clearErrors();
      int result = SSL_do_handshake(ssl_);
      error_code failure = result == 1 ? error_code() : errorOf(result);
      if (failure && failure != wantRead) {
        // The alert about the failure, if the socket takes it at once.
        sendWithoutWaiting();
        co_return failure;
      }
      // The next flight (or the last, with the server's session tickets).
      error_code ec = co_await flush();
      if (result == 1 || ec) co_return ec;
      makeRoom();
      std::size_t n = co_await socket_.async_read_some(
          asio::buffer(input_.get() + inputEnd_, inputCapacity - inputEnd_),
          asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) {
        peerClosed_ = true;
      } else if (ec) {
        co_return ec;
      }
      inputEnd_ += n;
    }
  }

  asio::awaitable<void> shutdown(bool drainInput) override {
    if (!isOpen()) co_return;
    // Send our close_notify and do not wait for the peer's: an idle keep-alive client would
    // otherwise hold the shutdown until it closes.
    IdleWatch watch(co_await asio::this_coro::executor, std::chrono::seconds(2), socket_);
    SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
    clearErrors();
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    error_code ec = co_await flush();
    if (drainInput && !ec) {
      socket_.shutdown(tcp::socket::shutdown_send, ec);
      // Up to closeDrainBytes, so that the sender of a body just over the limit reads the refusal.
      std::array<char, 16384> sink;
      std::size_t drained = 0;
      while (!ec && drained < limits::closeDrainBytes) {
        drained += co_await socket_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    watch.finish(ec);
    close();
  }

  void close() override {
    if (timer_) timer_->stopIfOnItsThread();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  bool isOpen() const override { return socket_.is_open(); }

  bool inputWaiting() const override {
    // A read may have taken more from the socket than it handed on (a close_notify behind an
    // answer, say).
    if (!socket_.is_open() || failed_ || peerClosed_ || bytesHeld()) return true;
    char byte;
    ssize_t n = ::recv(const_cast<tcp::socket&>(socket_).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 protected:
  void readSome(asio::mutable_buffer into, executor_type handlerExecutor, IoHandler handler) override {
    if (failed_ || into.size() == 0) {
      // The error that ended the previous read after it had taken some bytes, or nothing to do.
      asio::post(handlerExecutor, [handler = std::move(handler), ec = std::exchange(failed_, {})]() mutable {
        std::move(handler)(ec, 0);
      });
      return;
    }
    IdleWatch watch(handlerExecutor, timeout_, socket_, timer_ ? &*timer_ : nullptr);
    auto bound = asio::bind_executor(handlerExecutor, std::move(handler));
    asio::async_compose<decltype(bound), void(error_code, std::size_t)>(ReadOp{this, std::move(watch), into}, bound,
                                                                        socket_);
  }

  void writeSome(WriteBuffers from, executor_type handlerExecutor, IoHandler handler) override {
    IdleWatch watch(handlerExecutor, timeout_, socket_, timer_ ? &*timer_ : nullptr, writeMinRate_);
    auto bound = asio::bind_executor(handlerExecutor, std::move(handler));
    asio::async_compose<decltype(bound), void(error_code, std::size_t)>(WriteOp{this, std::move(watch), from}, bound,
                                                                        socket_);
  }

 private:
  // What errorOf() answers when OpenSSL needs more input (not an error of the stream).
  static inline const error_code wantRead = asio::error::would_block;

  // --- The BIO between OpenSSL and the two buffers

  static BIO_METHOD* bioMethod() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestrowin stream");
      if (m) {
        BIO_meth_set_read_ex(m, &bioRead);
        BIO_meth_set_write_ex(m, &bioWrite);
        BIO_meth_set_ctrl(m, &bioControl);
      }
      return m;
    }();
    return method;
  }

  static int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    auto* self = static_cast<TlsByteStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::size_t held = self->inputEnd_ - self->inputStart_;
    if (held == 0) {
      if (!self->peerClosed_) BIO_set_retry_read(bio);
      *read = 0;
      return 0;
    }
    std::size_t n = std::min(size, held);
    std::memcpy(data, self->input_.get() + self->inputStart_, n);
    self->inputStart_ += n;
    *read = n;
    return 1;
  }

  static int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* self = static_cast<TlsByteStream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    self->output_.append(data, size);
    *written = size;
    return 1;
  }

  static long bioControl(BIO* bio, int command, long, void*) {
    auto* self = static_cast<TlsByteStream*>(BIO_get_data(bio));
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;
      case BIO_CTRL_PENDING: return static_cast<long>(self->inputEnd_ - self->inputStart_);
      case BIO_CTRL_WPENDING: return static_cast<long>(self->output_.size());
      case BIO_CTRL_EOF: return self->peerClosed_ && self->inputEnd_ == self->inputStart_;
      default: return 0;
    }
  }

  // --- Helpers of the operations

  // Whether bytes of the peer's are held on their way from the socket to the reader.
  bool bytesHeld() const { return SSL_has_pending(ssl_) || inputEnd_ > inputStart_; }

  // Handshake done, no close_notify seen and nothing failed: application data may follow.
  bool established() const { return !peerClosed_ && SSL_is_init_finished(ssl_) && SSL_get_shutdown(ssl_) == 0; }

  // Room at the end of the input buffer for the next read from the socket.
  void makeRoom() {
    if (!input_) input_ = std::make_unique<char[]>(inputCapacity);
    if (inputStart_ == inputEnd_) {
      inputStart_ = inputEnd_ = 0;
    } else if (inputStart_ > 0) {
      std::memmove(input_.get(), input_.get() + inputStart_, inputEnd_ - inputStart_);
      inputEnd_ -= inputStart_;
      inputStart_ = 0;
    }
  }

  // Empties OpenSSL's error queue before a call whose failure errorOf() reads: SSL_get_error
  // takes anything queued by earlier calls for this call's failure. Only when something is
  // queued, which is rare: OpenSSL 3 frees every slot of the queue on each clear (about 2,000
  // instructions, twice per request), a look at it costs a few dozen.
  static void clearErrors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
  }

  // The stream's error for a failed OpenSSL call (wantRead when it only needs more input).
  // Call right after the call, on the same thread.
  error_code errorOf(int result) {
    int reason = SSL_get_error(ssl_, result);
    if (reason == SSL_ERROR_WANT_READ) return wantRead;
    if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    unsigned long queued = ERR_get_error();
    ERR_clear_error();
    if (reason == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return ssl::error::stream_truncated;
    if (queued != 0) return error_code(static_cast<int>(queued), asio::error::get_ssl_category());
    return peerClosed_ ? error_code(ssl::error::stream_truncated) : error_code(asio::error::connection_aborted);
  }

  // Sends what OpenSSL has written (a handshake flight, an alert, a close_notify).
  asio::awaitable<error_code> flush() {
    error_code ec;
    if (output_.empty()) co_return ec;
    co_await asio::async_write(socket_, asio::buffer(output_), asio::redirect_error(asio::use_awaitable, ec));
    sent();
    co_return ec;
  }

  // Sends what the socket takes of the output now and drops the rest (an alert after a failure).
  void sendWithoutWaiting() {
    if (!output_.empty() && socket_.is_open()) {
      error_code ignored;
      socket_.write_some(asio::buffer(output_), ignored);
    }
    sent();
  }

  // The output buffer after a send: emptied, and given back when a large write grew it.
  void sent() {
    if (output_.capacity() > keptOutputCapacity) std::string().swap(output_);
    else output_.clear();
  }

  // How the operations below complete: never from within the call that started them, so a
  // completion on the first step is posted and delivered when the operation is called again.
  struct Completion {
    bool posted = false;
    error_code error{};

    // Delivers a posted completion; false when none is waiting.
    template <class Self>
    bool delivered(Self& op, std::size_t total) {
      if (!posted) return false;
      op.complete(error, total);
      return true;
    }
    template <class Self>
    void complete(Self& op, error_code ec, std::size_t total, bool first) {
      if (!first) return op.complete(ec, total);
      posted = true;
      error = ec;
      asio::post(std::move(op));
    }
  };

  // Reads plaintext into `into`: what OpenSSL and the input buffer hold, and from the socket
  // only when they hold nothing. Behind a read that filled the input buffer (an upload, say) the
  // socket is asked once more without waiting, so that a large body wakes its reader once per
  // buffer rather than once per record.
  struct ReadOp {
    TlsByteStream* self;
    IdleWatch watch;
    asio::mutable_buffer into;
    std::size_t total = 0;
    enum class Step { start, received, flushed } step = Step::start;
    Completion completion{};

    template <class Self>
    void operator()(Self& op, error_code ec = {}, std::size_t n = 0) {
      if (completion.delivered(op, total)) return;
      bool first = step == Step::start;
      switch (step) {
        case Step::start:
          // Nothing held: OpenSSL could only ask for input, so the socket is asked first.
          if (!self->bytesHeld() && self->established()) return receive(op);
          break;
        case Step::received:
          if (ec == asio::error::eof) {
            self->peerClosed_ = true;
          } else if (ec) {
            return finish(op, ec, false);
          }
          self->inputEnd_ += n;
          self->lastReceiveFilled_ = n > 0 && self->inputEnd_ == inputCapacity;
          watch.progress();
          break;
        case Step::flushed:
          self->sent();
          if (ec) return finish(op, ec, false);
          watch.progress();
          break;
      }
      for (;;) {
        // Full (after a flush, say): OpenSSL must not be asked for more than the room left.
        if (total == into.size()) return finish(op, {}, first);
        clearErrors();
        std::size_t got = 0;
        int result = SSL_read_ex(self->ssl_, static_cast<char*>(into.data()) + total, into.size() - total, &got);
        error_code failure = result == 1 ? error_code() : self->errorOf(result);
        total += got;
        if (failure && failure != wantRead) {
          // An alert about the failure goes out if the socket takes it at once; the read does
          // not wait for a peer that may be gone.
          self->sendWithoutWaiting();
          return finish(op, failure, first);
        }
        if (!self->output_.empty()) {
          // OpenSSL answered something of the peer's (a key update): it leaves before we go on.
          step = Step::flushed;
          return asio::async_write(self->socket_, asio::buffer(self->output_), std::move(op));
        }
        if (!failure) {
          if (total < into.size() && self->bytesHeld()) continue;
          return finish(op, {}, first);
        }
        if (total > 0) {
          if (total < into.size() && self->lastReceiveFilled_ && self->receiveWaiting()) continue;
          return finish(op, {}, first);
        }
        return receive(op);
      }
    }

    template <class Self>
    void receive(Self& op) {
      self->makeRoom();
      step = Step::received;
      self->socket_.async_read_some(asio::buffer(self->input_.get() + self->inputEnd_, inputCapacity - self->inputEnd_),
                                    std::move(op));
    }

    template <class Self>
    void finish(Self& op, error_code ec, bool first) {
      ec = watch.finish(ec);
      if (ec && total > 0) {
        // The bytes first; the error ends the next read.
        self->failed_ = ec;
        ec = {};
      }
      completion.complete(op, ec, total, first);
    }
  };

  // Takes what the socket holds without waiting, into the input buffer; false when it holds
  // nothing (or failed: the next read from it reports that).
  bool receiveWaiting() {
    makeRoom();
    error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(input_.get() + inputEnd_, inputCapacity - inputEnd_), ec);
    inputEnd_ += n;
    lastReceiveFilled_ = n > 0 && inputEnd_ == inputCapacity;
    return n > 0;
  }

  // Writes all of `from`: encrypted a batch at a time, each batch in one send. Small pieces
  // (a chunk's size line, data and line end) are gathered into one record.
  struct WriteOp {
    TlsByteStream* self;
    IdleWatch watch;
    WriteBuffers from;
    std::size_t total = 0;      // plaintext whose records have been sent
    std::size_t encrypted = 0;  // plaintext handed to OpenSSL
    std::size_t batchSent = 0;  // of the output being sent
    std::size_t taken = 0;      // ciphertext the socket has taken, for the least rate
    std::size_t piece = 0;      // position in `from`
    std::size_t offset = 0;
    bool started = false;
    Completion completion{};

    template <class Self>
    void operator()(Self& op, error_code ec = {}, std::size_t n = 0) {
      if (completion.delivered(op, total)) return;
      bool first = !started;
      if (started) {
        if (ec) {
          self->sent();
          return finish(op, ec, false);
        }
        // Each part the socket took counts as progress: a slow but steady reader of a large
        // answer is not cut off, unless it falls below the least rate.
        batchSent += n;
        taken += n;
        watch.progress(taken);
        if (batchSent < self->output_.size()) return sendRest(op);
        self->sent();
        batchSent = 0;
        total = encrypted;
      }
      started = true;
      std::array<char, maxRecordPlaintext> gathered;
      while (piece < from.count && self->output_.size() < sendBatch) {
        asio::const_buffer next = from.items[piece] + offset;
        const char* data = static_cast<const char*>(next.data());
        std::size_t size = std::min(next.size(), sendBatch);
        if (next.size() < maxRecordPlaintext && piece + 1 < from.count) {
          size = gather(gathered);
          data = gathered.data();
        } else {
          advance(size);
        }
        clearErrors();
        std::size_t written = 0;
        if (SSL_write_ex(self->ssl_, data, size, &written) != 1 || written != size) {
          error_code failure = self->errorOf(0);
          self->sendWithoutWaiting();
          return finish(op, failure == wantRead ? error_code(asio::error::broken_pipe) : failure, first);
        }
        encrypted += size;
      }
      if (self->output_.empty()) return finish(op, {}, first);
      sendRest(op);
    }

    template <class Self>
    void sendRest(Self& op) {
      self->socket_.async_write_some(asio::buffer(self->output_) + batchSent, std::move(op));
    }

    // Copies pieces into `into` up to a record's worth; returns how much.
    std::size_t gather(std::array<char, maxRecordPlaintext>& into) {
      std::size_t filled = 0;
      while (piece < from.count && filled < into.size()) {
        asio::const_buffer next = from.items[piece] + offset;
        std::size_t n = std::min(next.size(), into.size() - filled);
        std::memcpy(into.data() + filled, next.data(), n);
        filled += n;
        advance(n);
      }
      return filled;
    }

    void advance(std::size_t n) {
      offset += n;
      if (offset == from.items[piece].size()) {
        ++piece;
        offset = 0;
      }
    }

    template <class Self>
    void finish(Self& op, error_code ec, bool first) {
      completion.complete(op, watch.finish(ec), total, first);
    }
  };

  tcp::socket socket_;
  std::optional<StreamTimer> timer_;    // the idle time-out of operations on the socket's own executor
  std::unique_ptr<PinCheck> pinCheck_;  // a client's certificate pin, if it has one
  SSL* ssl_ = nullptr;
  // Ciphertext from the socket that OpenSSL has not taken yet: [inputStart_, inputEnd_).
  std::unique_ptr<char[]> input_;
  std::size_t inputStart_ = 0;
  std::size_t inputEnd_ = 0;
  bool lastReceiveFilled_ = false;  // the last receive filled the buffer: more may wait
  bool peerClosed_ = false;         // the peer closed its side of the TCP connection
  // Ciphertext OpenSSL has written that has not been sent yet.
  std::string output_;
  std::optional<std::chrono::steady_clock::duration> timeout_;
  std::size_t writeMinRate_ = 0;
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

bool isIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr memoryBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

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

TlsServerConfig TlsServerConfig::fromPemFiles(const std::string& certPath, const std::string& keyPath) {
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
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) throw TlsError(keyPath + ": " + openSslErrors());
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
  return std::make_unique<TlsByteStream>(std::move(socket), context_->native_handle(), true);
}

// ---------------------------------------------------------------------------------------------
// Client side

TlsClientConfig::TlsClientConfig(std::optional<std::string> pinnedSHA256)
    : pin_(std::move(pinnedSHA256)), context_(defaultContext(TLS_client_method())) {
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
  auto endpoints = co_await lookup->resolver.async_resolve(host, std::to_string(port),
                                                           asio::redirect_error(asio::use_awaitable, ec));
  lookup->timer.cancel();
  if (ec) {
    throw ConnectError(lookup->timedOut ? ConnectFailure::timedOut : ConnectFailure::resolve,
                       host + ": " + ec.message());
  }

  TcpStream tcp(executor);
  tcp.expires_at(deadline);
  co_await tcp.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    auto failure = ec == beast::error::timeout             ? ConnectFailure::timedOut
                   : ec == asio::error::connection_refused ? ConnectFailure::refused
                   : ec == asio::error::network_unreachable || ec == asio::error::host_unreachable
                       ? ConnectFailure::unreachable
                       : ConnectFailure::other;
    throw ConnectError(failure, host + ":" + std::to_string(port) + ": " + ec.message());
  }
  tcp.socket().set_option(tcp::no_delay(true), ec);

  auto stream = std::make_unique<TlsByteStream>(tcp.release_socket(), context_->native_handle(), false);
  SSL* ssl = stream->native();
  SSL_set_connect_state(ssl);
  bool ipAddress = isIpAddress(host);
  if (!ipAddress) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (pin_) {
    stream->verifyByPin(*pin_);
  } else {
    // The system's trust and the name: a name OpenSSL cannot take (an IPv6 address with a zone,
    // say) would leave the certificate's name unchecked, so it is refused instead.
    int named = ipAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str())
                          : SSL_set1_host(ssl, host.c_str());
    if (named != 1) throw ConnectError(ConnectFailure::untrusted, host + ": the server's name cannot be checked");
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  }

  // The handshake ends at the deadline: the watch closes the socket then.
  auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  IdleWatch watch(caller, left, stream->socket());
  ec = co_await stream->handshake();
  ec = watch.finish(ec);
  if (ec) {
    ConnectFailure failure = ConnectFailure::handshake;
    if (stream->pinRefused()) {
      failure = ConnectFailure::certificatePin;
    } else if (ec == beast::error::timeout) {
      failure = ConnectFailure::timedOut;
    } else if (ec.category() == asio::error::get_ssl_category() &&
               ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      failure = ConnectFailure::untrusted;
    }
    throw ConnectError(failure, host + ": " + ec.message());
  }
  co_return stream;
}

// ---------------------------------------------------------------------------------------------
// Certificates and digests

std::string sha256Hex(std::string_view bytes) {
  // The algorithm is fetched once and each thread keeps a digest context: every request computes
  // a pool key, and OpenSSL 3 would otherwise look the algorithm up and allocate a context anew.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  struct Context {
    EVP_MD_CTX* handle = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(handle); }
  };
  thread_local Context context;
  const EVP_MD* md = sha256 ? sha256 : EVP_sha256();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!context.handle || EVP_DigestInit_ex2(context.handle, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.handle, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.handle, digest, &length) != 1) {
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr);
  }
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
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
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
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, altNames.c_str());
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
