// Slots: at most so many pieces of work at once, process-wide, for work that must not crowd out
// everything else (logins of credentials nobody has vouched for share the POA connections with
// every user's calls). Work beyond the bound waits in a line of its own, in the order it came,
// until a slot is given back or its deadline passes.
//
// Thread-safe. A slot is held by the Slot value take() returns and comes back when that value
// is destroyed, on every path: an exception, a cancelled task, a task destroyed unfinished. A
// slot given back while somebody waits goes to the first waiter still waiting; a waiter whose
// request is cancelled stops waiting at once and is passed over. The mutex is held only to count
// and to queue, never across a wait.
#pragma once

#include "platform/handover.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace kw {

class Slots : public std::enable_shared_from_this<Slots> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One slot held; given back when destroyed (or reset). Empty when none was had.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { reset(); }

    explicit operator bool() const { return owner_ != nullptr; }
    void reset();

   private:
    friend class Slots;
    explicit Slot(std::shared_ptr<Slots> owner) : owner_(std::move(owner)) {}

    std::shared_ptr<Slots> owner_;  // none once given back (or moved from)
  };

  static std::shared_ptr<Slots> make(std::size_t count) { return std::shared_ptr<Slots>(new Slots(count)); }

  // A free slot at once, else the first one given back before `deadline`; an empty Slot when
  // none came in time. Throws boost::system::system_error (operation_aborted) when the caller is
  // cancelled while it waits.
  asio::awaitable<Slot> take(TimePoint deadline);

 private:
  explicit Slots(std::size_t count) : count_(count) {}
  void giveBack();

  const std::size_t count_;
  mutable std::mutex mutex_;
  std::size_t held_ = 0;
  std::deque<std::shared_ptr<Handover<Slot>>> waiting_;  // oldest first; some may have given up
};

}  // namespace kw
