// A value that one task hands to another task waiting for it, from any thread. The waiter is
// resumed on its own executor (its connection's strand), never on the thread that hands the
// value over, so nothing it touches afterwards needs a lock of its own. The waiter may give up:
// when its request is cancelled (the server stops) or its deadline passes. The giver then
// learns that nobody took the value, and keeps it.
//
// Costs one allocation per wait; use it where a task must wait for another (a login under way,
// a connection while all are busy), not on paths that never wait.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kw {

namespace asio = boost::asio;

template <class T>
class Handover : public std::enable_shared_from_this<Handover<T>> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static std::shared_ptr<Handover> make() { return std::shared_ptr<Handover>(new Handover()); }

  // Thread-safe. Hands `value` to the waiter (who may not have begun to wait yet). False when
  // the waiter has given up or was handed a value before; `value` is then left untouched.
  bool offer(T& value) {
    bool parked = false;
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::waiting) return false;
      value_.emplace(std::move(value));
      state_ = State::handed;
      parked = static_cast<bool>(handler_);
    }
    if (parked) resumeLater({});
    return true;
  }

  // Thread-safe. Whether the waiter can still be handed a value: it has neither given up nor
  // been handed one. A queue of waiters drops those for whom this is false.
  bool open() {
    std::lock_guard lock(mutex_);
    return state_ == State::waiting;
  }

  // Waits for the value; call it once, from the task that waits. Throws
  // boost::system::system_error: operation_aborted when the caller's cancellation slot fires,
  // timed_out when `deadline` passes first.
  asio::awaitable<T> take(std::optional<TimePoint> deadline = std::nullopt) {
    // The closure is made in a statement of its own: g++ 12 destroys such temporaries twice when
    // they sit in a co_await expression.
    auto initiation = [self = this->shared_from_this(), deadline](auto handler) {
      self->park(std::move(handler), deadline);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(std::move(initiation),
                                                                                                  asio::use_awaitable);
    std::lock_guard lock(mutex_);
    co_return std::move(*value_);
  }

 private:
  enum class State { waiting, handed, gaveUp };
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  Handover() = default;

  // Runs on the waiter's executor, as the waiter suspends.
  template <class CompletionHandler>
  void park(CompletionHandler handler, std::optional<TimePoint> deadline) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    std::unique_lock lock(mutex_);
    executor_ = executor;
    // Never assign an any_completion_handler: in Boost 1.81 its move assignment recurses for
    // ever. Swap instead.
    Handler(std::move(handler)).swap(handler_);
    if (state_ != State::waiting) {
      lock.unlock();
      resumeLater({});
      return;
    }
    auto self = this->shared_from_this();
    // The type-erased handler forwards the waiter's cancellation to a slot of its own; that slot
    // (and what it holds) goes with the handler when it is called.
    auto slot = handler_.get_cancellation_slot();
    if (slot.is_connected())
      slot.assign([self](asio::cancellation_type) { self->giveUp(asio::error::operation_aborted); });
    if (deadline) {
      timer_.emplace(executor, *deadline);
      timer_->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->giveUp(asio::error::timed_out);
      });
    }
  }

  void giveUp(boost::system::error_code why) {
    {
      std::lock_guard lock(mutex_);
      if (state_ != State::waiting) return;
      state_ = State::gaveUp;
    }
    resumeLater(why);
  }

  // The waiter always resumes through a post to its own executor: never inline in offer(),
  // which may run on another thread, and never inside the cancellation or timer handler that
  // is being cleared.
  void resumeLater(boost::system::error_code result) {
    asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex_);
      executor = executor_;
    }
    asio::post(executor, [self = this->shared_from_this(), result]() mutable {
      Handler handler;
      {
        std::lock_guard lock(self->mutex_);
        handler.swap(self->handler_);
      }
      if (self->timer_) self->timer_->cancel();
      if (handler) std::move(handler)(result);
    });
  }

  std::mutex mutex_;
  State state_ = State::waiting;
  std::optional<T> value_;
  Handler handler_;                          // set while the waiter is suspended
  asio::any_io_executor executor_;           // the waiter's
  std::optional<asio::steady_timer> timer_;  // touched only on the waiter's executor
};

}  // namespace kw
