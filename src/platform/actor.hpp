// Objects that hold state shared between requests keep it on a strand of their own: every
// method hops onto the strand, so only one runs at a time between suspension points. A method
// that waits on the network lets other calls run meanwhile, so calls interleave at their waits
// (no lock is ever held across a wait).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace kw {

namespace asio = boost::asio;

class Actor {
 public:
  explicit Actor(const asio::any_io_executor& executor)
      : strand_(asio::prefer(asio::make_strand(executor), asio::execution::relationship.continuation)) {}

  using Strand = asio::strand<asio::any_io_executor>;
  const Strand& strand() const { return strand_; }

 protected:
  // Runs the coroutine function `body` on this object's strand and waits for its result (or
  // its exception). `body` is moved into the task, so its captures live as long as it runs.
  template <class Body>
  auto onStrand(Body body) {
    return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
  }

 private:
  Strand strand_;
};

// The outcome of one piece of work that several callers wait for. The work runs in a task of
// its own, so it is finished even when every waiter has gone away. Create, wait and finish all
// happen on one strand (the owning actor's), which is what makes the state safe.
template <class T>
class SharedOutcome {
 public:
  // Starts `work` (a coroutine function returning awaitable<T>) on `strand`.
  template <class Work>
  static std::shared_ptr<SharedOutcome> start(const Actor::Strand& strand, Work work) {
    auto outcome = std::shared_ptr<SharedOutcome>(new SharedOutcome(strand));
    asio::co_spawn(strand, std::move(work),
                   [outcome](std::exception_ptr error, std::optional<T> value) {
                     outcome->finish(std::move(error), std::move(value));
                   });
    return outcome;
  }

  // Waits for the work (call it on the strand). Returns its value or throws its exception.
  asio::awaitable<T> wait() {
    if (!done_) {
      boost::system::error_code ignored;
      co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      // Woken either by finish() or by the waiter's own cancellation.
      if (!done_) throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (error_) std::rethrow_exception(error_);
    co_return *value_;
  }

  bool done() const { return done_; }

 private:
  explicit SharedOutcome(const Actor::Strand& strand) : signal_(strand) {
    signal_.expires_at(asio::steady_timer::time_point::max());
  }

  void finish(std::exception_ptr error, std::optional<T> value) {
    error_ = std::move(error);
    value_ = std::move(value);
    done_ = true;
    signal_.cancel();
  }

  asio::steady_timer signal_;
  bool done_ = false;
  std::exception_ptr error_;
  std::optional<T> value_;
};

}  // namespace kw
