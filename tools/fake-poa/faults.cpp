/*
 * Keeps the faults set per method and parks the coroutines that have to wait. FaultTable hands out
 * at most one fault per call and counts it down under its mutex. In Waits, gate, sleep and forever
 * all go through park, which lists a waiter with its own timer; releaseGate and stop set a flag
 * and then wake waiters by cancelling those timers.
 */
#include "fake-poa/faults.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kw::fakepoa {

namespace asio = boost::asio;

// A method has one entry at most, so the old one goes first, along with its remaining counts.
// `times` 0 therefore just removes the fault.
void FaultTable::set(std::string method, Fault fault, int times) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.method == method; }),
                 entries_.end());
  if (times != 0) entries_.push_back({std::move(method), std::move(fault), times});
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::optional<Fault> FaultTable::take(std::string_view method) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.method == method; });
  if (it == entries_.end())
    it = std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.method == "*"; });
  if (it == entries_.end()) return std::nullopt;
  // While a method's own entry is still letting calls pass, the "*" entry is not consulted. With
  // after = 2 and times = 1, calls one and two pass, the third gets the fault and the entry is
  // gone.
  if (it->fault.after > 0) {
    --it->fault.after;
    return std::nullopt;
  }
  Fault fault = it->fault;
  // A negative count is never lowered, so such a fault stays until it is replaced or cleared.
  if (it->remaining > 0 && --it->remaining == 0) entries_.erase(it);
  return fault;
}

// Waiters park on a timer of their own connection's strand; waking one posts the cancel to that
// strand, so it lands after the waiter has begun to wait.
asio::awaitable<void> Waits::park(std::chrono::steady_clock::time_point until, bool atGate) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  waiter->atGate = atGate;
  waiter->timer.expires_at(until);
  {
    // The flags are checked and the waiter listed under one lock. A release or stop therefore
    // either finds the waiter in the list or has set its flag before this check, and no wake-up is
    // lost.
    std::lock_guard lock(mutex_);
    if (stopped_ || (atGate && gateOpen_)) co_return;
    waiters_.push_back(waiter);
  }
  for (;;) {
    boost::system::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(mutex_);
    // No error means the time is up. A cancelled wait ends only if its reason still holds: if the
    // gate was closed again before this coroutine resumed, it waits on.
    if (stopped_ || !ec || (atGate && gateOpen_)) {
      waiters_.remove(waiter);
      co_return;
    }
  }
}

asio::awaitable<void> Waits::gate() { return park(std::chrono::steady_clock::time_point::max(), true); }

asio::awaitable<void> Waits::sleep(std::chrono::milliseconds duration) {
  return park(std::chrono::steady_clock::now() + duration, false);
}

// Not marked as at the gate, so releaseGate passes it by and only stop() ends it.
asio::awaitable<void> Waits::forever() { return park(std::chrono::steady_clock::time_point::max(), false); }

void Waits::wake(const std::shared_ptr<Waiter>& waiter) {
  // The lambda's shared pointer keeps the timer alive until the cancel has run, even if the waiter
  // has left by then.
  asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
}

void Waits::closeGate() {
  std::lock_guard lock(mutex_);
  gateOpen_ = false;
}

void Waits::releaseGate() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
    for (const auto& w : waiters_)
      if (w->atGate) woken.push_back(w);
  }
  for (const auto& w : woken) wake(w);
}

// A released waiter still counts until its coroutine has resumed and taken itself off the list.
std::size_t Waits::heldAtGate() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return w->atGate; }));
}

void Waits::stop() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    // Never reset, so later waits return without parking.
    stopped_ = true;
    woken.assign(waiters_.begin(), waiters_.end());
  }
  for (const auto& w : woken) wake(w);
}

}  // namespace kw::fakepoa
