// The idle time-out of the TLS stream's reads and writes (included only by tls.cpp).
#pragma once

#include "platform/lazy_deadline.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace kw::net {

namespace asio = boost::asio;
using boost::system::error_code;

// The idle time-out of a stream's reads and writes: no progress for the time-out closes the
// socket, and the operation then fails with a time-out. A server connection keeps one between
// operations (set up once, moved on lazily: a read or write costs no timer operation); other
// operations get one of their own.
class StreamTimer {
 public:
  using Clock = std::chrono::steady_clock;
  // How far ahead a timer kept between operations waits at most.
  static constexpr Clock::duration longestWait = std::chrono::seconds(10);

  StreamTimer(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket, Clock::duration longestWait)
      : executor_(executor), socket_(&socket), deadline_(executor, longestWait, CloseSocket{this}) {}

  // Where it must be used (its handlers run there too).
  const asio::any_io_executor& executor() const { return executor_; }

  // An operation begins; with a `minRate` (bytes per second), it must also keep up that rate
  // on average once its first time-out has passed.
  void begin(Clock::duration timeout, std::size_t minRate = 0) {
    timeout_ = timeout;
    minRate_ = minRate;
    expired_ = false;
    start_ = Clock::now();
    deadline_.at(start_ + timeout);
  }
  // Records went through, `done` bytes since the operation began: the time-out counts from
  // now, or the deadline stays where the bytes so far have earned it (the same rule as the
  // server's for request bodies).
  void progress(std::size_t done = 0) {
    const auto now = Clock::now();
    deadline_.extendTo(minRate_ != 0 ? transferDeadline(start_, now, timeout_, done, minRate_) : now + timeout_);
  }
  // The operation ends; its error becomes a time-out when the timer closed the socket.
  error_code finish(error_code ec) {
    deadline_.cancel();
    return expired_ ? error_code(boost::beast::error::timeout) : ec;
  }
  // Ends the wait in progress; on the executor.
  void stop() { deadline_.stop(); }
  // The same, when called on the executor's thread (the stream closes); elsewhere the wait ends
  // by itself within its longest wait.
  void stopIfOnItsThread() {
    using Context = asio::io_context::executor_type;
    auto* context = executor_.target<Context>();
    auto* strand = executor_.target<asio::strand<Context>>();
    if ((context && context->running_in_this_thread()) || (strand && strand->running_in_this_thread())) stop();
  }

 private:
  struct CloseSocket {
    StreamTimer* self;
    void operator()() const {
      self->expired_ = true;
      error_code ignored;
      self->socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      self->socket_->close(ignored);
    }
  };

  asio::any_io_executor executor_;
  asio::ip::tcp::socket* socket_;  // valid while an operation is under way
  Clock::duration timeout_{};
  std::size_t minRate_ = 0;
  Clock::time_point start_;
  bool expired_ = false;
  LazyDeadline<CloseSocket> deadline_;
};

// The idle time-out of one read or write, which may take many TLS records. On the stream's own
// executor it uses the stream's kept timer; on another (a pooled client connection lent to a
// task of another thread) a timer of its own for the whole operation. Either way the timer runs
// on the operation's executor, so it never races the operation's own steps.
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches `socket` from now on; no time-out: watches nothing. `minRate`: see StreamTimer.
  IdleWatch(const asio::any_io_executor& executor, std::optional<Clock::duration> timeout,
            asio::ip::tcp::socket& socket, StreamTimer* kept = nullptr, std::size_t minRate = 0) {
    if (!timeout) return;
    if (kept && kept->executor() == executor) {
      timer_ = kept;
    } else {
      own_ = std::make_unique<StreamTimer>(executor, socket, *timeout);
      timer_ = own_.get();
    }
    timer_->begin(*timeout, minRate);
  }

  void progress(std::size_t done = 0) {
    if (timer_) timer_->progress(done);
  }
  error_code finish(error_code ec) {
    if (!timer_) return ec;
    ec = timer_->finish(ec);
    if (own_) own_->stop();
    return ec;
  }

 private:
  std::unique_ptr<StreamTimer> own_;  // this operation's own timer, if it has one
  StreamTimer* timer_ = nullptr;      // the timer in use: own_, or the stream's
};

}  // namespace kw::net
