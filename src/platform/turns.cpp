#include "platform/turns.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace kw {

// A key is in `waiting` while a turn of it is held; its queue holds the tickets of those who
// wait, oldest first.
struct Turns::State {
  std::mutex mutex;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Handover<bool>>>> waiting;
};

Turns::Turns() : state_(std::make_shared<State>()) {}

asio::awaitable<Turns::Turn> Turns::take(std::string key) {
  std::shared_ptr<Handover<bool>> ticket;
  {
    std::lock_guard lock(state_->mutex);
    auto [entry, free] = state_->waiting.try_emplace(key);
    if (!free) {
      ticket = Handover<bool>::make();
      entry->second.push_back(ticket);
    }
  }
  // The turn is handed over to this ticket by the holder's release(); a cancelled waiter's
  // ticket refuses it, and it goes on to the next.
  if (ticket) co_await ticket->take();
  co_return Turn(state_, std::move(key));
}

std::size_t Turns::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

Turns::Turn& Turns::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

void Turns::Turn::release() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  std::lock_guard lock(state->mutex);
  auto entry = state->waiting.find(key_);
  if (entry == state->waiting.end()) return;
  auto& queue = entry->second;
  while (!queue.empty()) {
    std::shared_ptr<Handover<bool>> next = std::move(queue.front());
    queue.pop_front();
    bool yours = true;
    if (next->offer(yours)) return;  // the turn is the next waiter's now
  }
  state->waiting.erase(entry);
}

}  // namespace kw
