// The bytes of request bodies (and of the trees parsed from them) held in memory across the whole
// process. Bodies are read and parsed before anyone has checked who sent them, so without this
// bound enough clients sending large bodies at once could take all memory; with it a request
// that does not fit is refused (503) instead.
#pragma once

#include <atomic>
#include <cstddef>

namespace kw::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}

  // Reserves `bytes`; false (and nothing reserved) when they do not fit.
  bool take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  // Reserves `bytes` whether they fit or not (what must not be refused, and is small).
  void takeAnyway(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
  void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t inUse() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The share of the budget one request holds (its body, and what it parsed from it); given back
// when the request ends.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget* budget) : budget_(budget) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() {
    if (budget_) budget_->give(held_);
  }

  // Makes the body's share at least `bytes`; false when the budget cannot give that much.
  bool growTo(std::size_t bytes) {
    if (!budget_ || bytes <= body_) return true;
    if (!budget_->take(bytes - body_)) return false;
    held_ += bytes - body_;
    body_ = bytes;
    return true;
  }
  // Gives everything back before the request ends (its body and what it parsed are gone).
  void release() {
    if (budget_) budget_->give(held_);
    held_ = 0;
    body_ = 0;
  }
  // Adds `bytes` that the request holds besides its body (what was parsed from it).
  bool add(std::size_t bytes) {
    if (!budget_) return true;
    if (!budget_->take(bytes)) return false;
    held_ += bytes;
    return true;
  }

 private:
  BodyBudget* budget_;
  std::size_t body_ = 0;  // the body's share of held_
  std::size_t held_ = 0;
};

}  // namespace kw::http
