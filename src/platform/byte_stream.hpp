// A connected byte stream (TLS over TCP) behind a small virtual interface.
//
// Beast's HTTP reading is a template over the stream type. Instantiating it over the TLS stream
// type in every file that reads HTTP costs most of the build time, so the HTTP code reads and
// writes through this interface instead, and the TLS stream itself is compiled once (tls.cpp).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kw::net {

namespace asio = boost::asio;
using boost::system::error_code;

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

  // Most buffers one write hands down; longer sequences are written in several calls.
  static constexpr std::size_t maxWriteBuffers = 16;
  struct WriteBuffers {
    std::array<asio::const_buffer, maxWriteBuffers> items;
    std::size_t count = 0;
  };

  virtual ~ByteStream() = default;
  virtual executor_type get_executor() = 0;

  // AsyncReadStream: reads into the first non-empty buffer of the sequence.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer(*it).size() != 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer into) {
          auto ex = asio::get_associated_executor(handler, get_executor());
          readSome(into, executor_type(ex), IoHandler(std::move(handler)));
        },
        token, first);
  }

  // AsyncWriteStream: hands down up to maxWriteBuffers buffers at once, so that a chunk's size
  // line, data and line end leave in one TLS record.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    WriteBuffers gathered;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && gathered.count < maxWriteBuffers; ++it) {
      asio::const_buffer b(*it);
      if (b.size() != 0) gathered.items[gathered.count++] = b;
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, WriteBuffers bufs) {
          auto ex = asio::get_associated_executor(handler, get_executor());
          writeSome(bufs, executor_type(ex), IoHandler(std::move(handler)));
        },
        token, gathered);
  }

  // Every later read or write fails with a time-out when it sees no progress for `timeout`
  // (none: wait for ever). A time-out closes the stream.
  virtual void setIdleTimeout(std::optional<std::chrono::steady_clock::duration> timeout) = 0;
  // Every later write that runs longer than its idle time-out must also have been taken at
  // `bytesPerSecond` on average since it began, else it fails with a time-out the same way
  // (0: no such bound). A reader that takes a part now and then is never silent for long, but
  // would otherwise hold a large answer for days.
  virtual void setWriteMinRate(std::size_t bytesPerSecond) = 0;

  // Server side: runs the TLS handshake on an accepted connection.
  virtual asio::awaitable<void> acceptHandshake() = 0;

  // Sends TLS close_notify without waiting for the peer's, then closes the TCP connection.
  // With `drainInput`, the connection is closed only after the peer has stopped sending (at most
  // 1 MiB or 2 seconds of input are read and dropped), so that a client still uploading a
  // refused body reads our answer instead of a connection reset.
  virtual asio::awaitable<void> shutdown(bool drainInput = false) = 0;
  // Closes the TCP connection at once; pending reads and writes end with operation_aborted.
  // Call it on the stream's executor.
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  // Whether the peer has sent anything or closed the connection, looked at without waiting.
  // On an idle kept-alive client connection either means it can no longer carry a request.
  virtual bool inputWaiting() const = 0;

 protected:
  // `handlerExecutor` is the executor the caller's handler must be resumed on (its strand);
  // the type-erased handler alone cannot carry it down to the TLS layer.
  virtual void readSome(asio::mutable_buffer into, executor_type handlerExecutor, IoHandler handler) = 0;
  virtual void writeSome(WriteBuffers from, executor_type handlerExecutor, IoHandler handler) = 0;
};

// The completion condition for asio::async_write on a ByteStream: everything in one call. Asio's
// default hands a stream at most 64 KiB per call, and every call costs a wake-up of the writer;
// the TLS stream writes all it is given in one operation (its idle time-out still counts from
// the last batch of records sent).
struct WriteEverything {
  std::size_t operator()(const error_code& ec, std::size_t) const { return ec ? 0 : SIZE_MAX; }
};
inline constexpr WriteEverything writeEverything{};

}  // namespace kw::net
