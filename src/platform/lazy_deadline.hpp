// A deadline that can be set, moved and cancelled at no timer operation (used by the HTTPS
// server's connection phases and the TLS stream's idle time-outs).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace kw::net {

namespace asio = boost::asio;

// The latest end of a transfer that began at `start` and has moved `bytes` by `now`: it may not
// stay silent for `timeout`, nor, once its first `timeout` has passed, fall behind `minRate`
// bytes a second on average. The rule of request bodies and of answers alike.
inline std::chrono::steady_clock::time_point transferDeadline(std::chrono::steady_clock::time_point start,
                                                              std::chrono::steady_clock::time_point now,
                                                              std::chrono::steady_clock::duration timeout,
                                                              std::size_t bytes, std::size_t minRate) {
  const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(minRate, 1))));
  return std::min(now + timeout, start + timeout + earned);
}

// Arming and cancelling a timer per request was a measurable part of a small request, so the
// timer here is left running: it never waits further ahead than `longestWait`, and when it fires
// it looks at the deadline and waits on, calls `expire` (once the deadline has passed), or stops
// (cancelled). A deadline set at least `longestWait` ahead is therefore never earlier than the
// wait in progress and costs nothing; an earlier one re-arms the timer.
//
// Use it on `executor` only, which must run its handlers one at a time. `expire` runs there
// too, and only while a deadline is set: whatever it refers to must outlive the deadline or be
// cancelled first. The timer's handler keeps the state alive, not the LazyDeadline.
template <class Expire>
class LazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  LazyDeadline(const asio::any_io_executor& executor, Clock::duration longestWait, Expire expire)
      : state_(std::make_shared<State>(executor, longestWait, std::move(expire))) {}
  LazyDeadline(const LazyDeadline&) = delete;
  LazyDeadline& operator=(const LazyDeadline&) = delete;

  asio::any_io_executor executor() const { return state_->timer.get_executor(); }

  void at(Clock::time_point when) {
    state_->due = when;
    if (!state_->waiting || when < state_->waitingUntil) wait(state_);
  }
  void after(Clock::duration duration) { at(Clock::now() + duration); }
  // Moves a set deadline later.
  void extendTo(Clock::time_point when) {
    if (state_->due) state_->due = std::max(*state_->due, when);
  }
  void cancel() { state_->due.reset(); }
  // Cancels the deadline and ends the timer's wait.
  void stop() {
    cancel();
    state_->waiting = false;
    state_->timer.cancel();
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, Clock::duration longestWait, Expire expire)
        : timer(executor),
          longestWait(std::max(longestWait, Clock::duration(std::chrono::milliseconds(1)))),
          expire(std::move(expire)) {}
    asio::steady_timer timer;
    Clock::duration longestWait;
    Expire expire;
    std::optional<Clock::time_point> due;  // none: cancelled
    bool waiting = false;
    Clock::time_point waitingUntil;
  };

  static void wait(std::shared_ptr<State> state) {
    auto until = std::min(*state->due, Clock::now() + state->longestWait);
    state->waiting = true;
    state->waitingUntil = until;
    auto& timer = state->timer;
    timer.expires_at(until);  // a wait in progress ends with operation_aborted
    timer.async_wait([state = std::move(state)](boost::system::error_code ec) mutable {
      if (ec == asio::error::operation_aborted) return;
      state->waiting = false;
      if (!state->due) return;
      if (Clock::now() < *state->due) return wait(std::move(state));
      state->due.reset();
      state->expire();
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace kw::net
