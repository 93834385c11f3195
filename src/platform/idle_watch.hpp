// The idle time-out of the TLS stream's reads and writes (included only by tls.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

namespace kw::net {

namespace asio = boost::asio;
using boost::system::error_code;

// A timer kept by a stream for the operations that run on the stream's own executor (a
// connection on its one-thread context): set up once and moved on lazily, so that a read or
// write costs no timer operation (arming and cancelling one per answer was a measurable part of
// a small request). It never waits further ahead than `longestWait`, so a new operation's
// deadline, at least that far away, is never earlier than the wait in progress; when it fires
// it looks at the operation in progress and waits on, closes the socket, or stops.
class StreamTimer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration longestWait = std::chrono::seconds(10);

  StreamTimer(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket)
      : state_(std::make_shared<State>(executor, socket)) {}

  const asio::any_io_executor& executor() const { return state_->executor; }

  // Ends the wait in progress when called on the executor (when the stream closes); elsewhere
  // the wait ends by itself within longestWait.
  void stop() {
    auto* context = state_->executor.target<asio::io_context::executor_type>();
    if (!context || !context->running_in_this_thread()) return;
    state_->active = false;
    state_->waiting = false;
    state_->timer.cancel();
  }

 private:
  friend class IdleWatch;

  struct State {
    State(const asio::any_io_executor& executor, asio::ip::tcp::socket& socket)
        : executor(executor), timer(executor), socket(&socket) {}
    asio::any_io_executor executor;
    asio::steady_timer timer;
    asio::ip::tcp::socket* socket;  // valid while an operation is active
    Clock::duration timeout{};
    Clock::time_point due;
    Clock::time_point waitingUntil;
    bool waiting = false;
    bool active = false;
    bool expired = false;
  };

  // An operation begins (on the executor).
  static void begin(const std::shared_ptr<State>& state, Clock::duration timeout) {
    state->timeout = timeout;
    state->due = Clock::now() + timeout;
    state->active = true;
    state->expired = false;
    if (!state->waiting || state->due < state->waitingUntil) wait(state);
  }

  static void wait(std::shared_ptr<State> state) {
    auto until = std::min(state->due, Clock::now() + longestWait);
    state->waiting = true;
    state->waitingUntil = until;
    auto& timer = state->timer;
    timer.expires_at(until);  // a wait in progress ends with operation_aborted
    timer.async_wait([state = std::move(state)](error_code ec) mutable {
      if (ec == asio::error::operation_aborted) return;
      state->waiting = false;
      if (!state->active) return;
      if (Clock::now() < state->due) return wait(std::move(state));
      state->expired = true;
      error_code ignored;
      state->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      state->socket->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

// The idle time-out of one read or write, which may take many TLS records: no progress for the
// time-out closes the socket. On the stream's own executor it uses the stream's timer; on
// another (a pooled client connection lent to a task of another thread, a strand) a timer of
// its own for the whole operation, moved on lazily as records pass. Either way the timer runs on
// the operation's executor, so it never races the operation's own steps.
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches `socket` from now on; no time-out: watches nothing.
  IdleWatch(const asio::any_io_executor& executor, std::optional<Clock::duration> timeout,
            asio::ip::tcp::socket& socket, StreamTimer* streamTimer = nullptr) {
    if (!timeout) return;
    if (streamTimer && streamTimer->executor() == executor) {
      shared_ = streamTimer->state_.get();
      StreamTimer::begin(streamTimer->state_, *timeout);
      return;
    }
    state_ = std::make_shared<State>(executor, *timeout, socket);
    wait(state_);
  }

  // A record went through: the time-out counts from now.
  void progress() {
    if (shared_) shared_->due = Clock::now() + shared_->timeout;
    if (state_) state_->due = Clock::now() + state_->timeout;
  }
  // Ends the watch; the operation's error becomes a time-out when the watch closed the socket.
  error_code finish(error_code ec) {
    if (shared_) {
      shared_->active = false;
      return shared_->expired ? error_code(boost::beast::error::timeout) : ec;
    }
    if (!state_) return ec;
    state_->done = true;
    state_->timer.cancel();
    return state_->expired ? error_code(boost::beast::error::timeout) : ec;
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, Clock::duration timeout, asio::ip::tcp::socket& socket)
        : timer(executor), timeout(timeout), due(Clock::now() + timeout), socket(&socket) {}
    asio::steady_timer timer;
    Clock::duration timeout;
    Clock::time_point due;
    asio::ip::tcp::socket* socket;  // valid until done: the operation holds its stream
    bool done = false;
    bool expired = false;
  };

  static void wait(std::shared_ptr<State> state) {
    auto& timer = state->timer;
    timer.expires_at(state->due);
    timer.async_wait([state = std::move(state)](error_code ec) mutable {
      if (ec || state->done) return;
      if (Clock::now() < state->due) return wait(std::move(state));
      state->expired = true;
      error_code ignored;
      state->socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      state->socket->close(ignored);
    });
  }

  StreamTimer::State* shared_ = nullptr;  // the stream's, which outlives its operations
  std::shared_ptr<State> state_;
};

}  // namespace kw::net
