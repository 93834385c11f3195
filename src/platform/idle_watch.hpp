// The idle time-out of the TLS stream's reads and writes (included only by tls.cpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>
#include <optional>

namespace kw::net {

namespace asio = boost::asio;
using boost::system::error_code;

// The idle time-out of one read or write, which may take many TLS records: a single timer for
// the whole operation that is moved on lazily as records pass (no progress for the time-out
// closes the stream). Beast's own time-out arms and
// cancels a timer around every record, and each of those wakes another thread. The timer runs
// on the operation's executor, so it never races the operation's own steps.
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Watches `tcp` from now on; no time-out: watches nothing.
  IdleWatch(const asio::any_io_executor& executor, std::optional<Clock::duration> timeout,
            boost::beast::tcp_stream& tcp) {
    if (!timeout) return;
    state_ = std::make_shared<State>(executor, *timeout, tcp);
    wait(state_);
  }

  // A record went through: the time-out counts from now.
  void progress() {
    if (state_) state_->due = Clock::now() + state_->timeout;
  }
  // Ends the watch; the operation's error becomes a time-out when the watch closed the stream.
  error_code finish(error_code ec) {
    if (!state_) return ec;
    state_->done = true;
    state_->timer.cancel();
    return state_->expired ? error_code(boost::beast::error::timeout) : ec;
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, Clock::duration timeout, boost::beast::tcp_stream& tcp)
        : timer(executor), timeout(timeout), due(Clock::now() + timeout), tcp(&tcp) {}
    asio::steady_timer timer;
    Clock::duration timeout;
    Clock::time_point due;
    boost::beast::tcp_stream* tcp;  // valid until done: the operation holds its stream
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
      state->tcp->close();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace kw::net
