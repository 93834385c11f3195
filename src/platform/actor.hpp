// How state shared between requests is kept safe, and the two helpers for it.
//
// A request runs on its connection's strand from the socket to the POA and back; it never hops
// to another strand to reach shared state. Each connection belongs to one of the per-core
// io_contexts (platform/service.hpp), which has one thread: the context itself is the
// connection's strand (no strand object, no lock per handler), and the POA connections that
// thread opened run there too. Work posted to another context crosses threads, so keep it off
// the per-request path. Pick the first form that fits:
//
// 1. An immutable snapshot (platform/snapshot.hpp): data many requests read and few replace,
//    such as a user's folder list. Readers copy a shared pointer under a short lock (or get it
//    handed to them) and then read without any lock; a change makes a new snapshot.
// 2. A mutex around a short critical section: a lookup or an update of a table (the session
//    pool, the idle connections to the POA). Never hold it across a co_await, never call out
//    of the component while holding it; keep tables that many threads touch in shards (see
//    SessionPool).
// 3. A shared outcome (below) or a Handover (platform/handover.hpp): a task that must wait for
//    another (a login under way, a free connection) parks and is resumed on its own executor.
// 4. An actor (below): an object whose methods must run one at a time *across* their waits, so
//    that the sequence of steps itself is protected, e.g. a login with its redirects and the
//    logout of the same GroupWise session. Every call hops onto the actor's strand and back,
//    which costs two hand-overs between threads: keep actors off the per-request path.
#pragma once

#include "platform/handover.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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
// its own, so it is finished even when every waiter has gone away; a waiter whose request is
// cancelled stops waiting at once. Thread-safe: waiters may come from any strand, and each is
// resumed on its own.
template <class T>
class SharedOutcome : public std::enable_shared_from_this<SharedOutcome<T>> {
 public:
  static std::shared_ptr<SharedOutcome> make() { return std::shared_ptr<SharedOutcome>(new SharedOutcome()); }

  // Starts `work` (a coroutine function returning awaitable<T>) on `executor`, once; give it a
  // strand when the work does I/O. Waiters may come before and after.
  template <class Work>
  void run(const asio::any_io_executor& executor, Work work) {
    asio::co_spawn(executor, std::move(work),
                   [self = this->shared_from_this()](std::exception_ptr error, std::optional<T> value) {
                     self->finish(std::move(error), std::move(value));
                   });
  }

  // Waits for the work. Returns its value or throws its exception; throws
  // boost::system::system_error (operation_aborted) when the caller is cancelled first.
  asio::awaitable<T> wait() {
    std::shared_ptr<Handover<bool>> ticket;
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        ticket = Handover<bool>::make();
        waiters_.push_back(ticket);
      }
    }
    if (ticket) co_await ticket->take();
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    co_return *value_;
  }

  bool done() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  SharedOutcome() = default;

  void finish(std::exception_ptr error, std::optional<T> value) {
    std::vector<std::shared_ptr<Handover<bool>>> waiters;
    {
      std::lock_guard lock(mutex_);
      error_ = std::move(error);
      value_ = std::move(value);
      done_ = true;
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) {
      bool finished = true;
      waiter->offer(finished);  // a waiter that gave up is simply passed over
    }
  }

  mutable std::mutex mutex_;
  bool done_ = false;
  std::exception_ptr error_;
  std::optional<T> value_;
  std::vector<std::shared_ptr<Handover<bool>>> waiters_;
};

}  // namespace kw
