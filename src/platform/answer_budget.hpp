// The bytes of answers held in memory across the whole process: the POA's answers (and the trees
// parsed from them) and the item answers built from them. An item's content may be tens of
// megabytes and is held several times on its way out, so without this bound a few large mails
// read at once could take all memory; with it a request that does not fit waits a moment for
// room, and is then refused (ErrorServerBusy) instead.
#pragma once

#include "platform/body_budget.hpp"
#include "platform/limits.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <utility>

namespace kw::http {

namespace asio = boost::asio;

// The answer budget had no room for an answer, also after waiting.
struct AnswerBudgetExhausted : std::runtime_error {
  AnswerBudgetExhausted() : std::runtime_error("answer budget exhausted") {}
};

class AnswerBudget : public BodyBudget {
 public:
  using BodyBudget::BodyBudget;
  // Called when a share was given after a wait, before its holder fills it: room came back
  // because others freed their answers, and an allocator that keeps freed pages (the gateway's
  // jemalloc does, for a few seconds) is told to give them back first, so that the process's
  // memory follows the budget. None: nothing is done.
  std::function<void()> roomCameBack;
};

// The budget's bounds, under the names its users know.
inline constexpr auto answerBudgetWait = limits::answerBudgetWait;
inline constexpr std::size_t smallAnswer = limits::smallAnswer;

// The share of the answer budget one answer holds; given back when it goes. Movable, so that it
// travels with the bytes it stands for.
class AnswerReservation {
 public:
  AnswerReservation() = default;
  explicit AnswerReservation(AnswerBudget* budget) : budget_(budget) {}
  AnswerReservation(AnswerReservation&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}
  AnswerReservation& operator=(AnswerReservation&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  ~AnswerReservation() { release(); }

  // Makes the share at least `bytes`, waiting up to answerBudgetWait for others to give back
  // enough; `answerBytes` is the size of the answer the share stands for (a POA answer's share
  // also covers its tree). The share of an answer up to smallAnswer is held at once, even beyond
  // the budget. A share larger than the whole budget waits for all of it and holds it alone:
  // refused, that answer could never be given. Throws AnswerBudgetExhausted (and holds nothing
  // more).
  asio::awaitable<void> growTo(std::size_t bytes, std::size_t answerBytes);
  asio::awaitable<void> growTo(std::size_t bytes) { return growTo(bytes, bytes); }

  void release() {
    if (budget_) budget_->give(held_);
    held_ = 0;
  }
  std::size_t held() const { return held_; }

 private:
  AnswerBudget* budget_ = nullptr;
  std::size_t held_ = 0;
};

}  // namespace kw::http
