#include "platform/slots.hpp"

#include <utility>
#include <vector>

namespace kw {

asio::awaitable<Slots::Slot> Slots::take(TimePoint deadline) {
  std::shared_ptr<Handover<Slot>> ticket;
  {
    std::lock_guard lock(mutex_);
    if (held_ < count_) {
      ++held_;
    } else {
      // Waiters give up in about the order they came (one wait for all): those at the front that
      // have leave here, so that a line nobody is served from does not grow.
      while (!waiting_.empty() && !waiting_.front()->open()) waiting_.pop_front();
      ticket = Handover<Slot>::make();
      waiting_.push_back(ticket);
    }
  }
  if (!ticket) co_return Slot(shared_from_this());
  // giveBack() hands the slot itself over: a slot handed to a waiter that never resumes comes
  // back when the ticket holding it goes.
  Slot slot;
  try {
    slot = co_await ticket->take(deadline);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
  }
  co_return slot;
}

void Slots::giveBack() {
  std::vector<std::shared_ptr<Handover<Slot>>> passedOver;  // let go of after the lock
  std::lock_guard lock(mutex_);
  Slot slot(shared_from_this());
  while (!waiting_.empty()) {
    passedOver.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    if (passedOver.back()->offer(slot)) return;  // the waiter holds it now; `slot` is empty
  }
  slot.owner_.reset();  // free again, without a second giveBack()
  --held_;
}

Slots::Slot& Slots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Slots::Slot::reset() {
  if (auto owner = std::exchange(owner_, nullptr)) owner->giveBack();
}

}  // namespace kw
