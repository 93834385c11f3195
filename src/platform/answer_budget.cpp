#include "platform/answer_budget.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kw::http {

asio::awaitable<void> AnswerReservation::growTo(std::size_t bytes, std::size_t answerBytes) {
  if (!budget_ || bytes <= held_) co_return;
  if (answerBytes <= smallAnswer) {
    budget_->takeAnyway(bytes - held_);
    held_ = bytes;
    co_return;
  }
  bytes = std::min(bytes, std::max(held_, budget_->limit()));
  if (bytes <= held_) co_return;
  const std::size_t more = bytes - held_;
  // Room comes back as other answers are written out and freed; nobody is told, so look again
  // now and then (a refused request is rare, and its wait is short).
  constexpr auto step = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + answerBudgetWait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool waited = false;
  while (!budget_->take(more)) {
    if (std::chrono::steady_clock::now() >= deadline) throw AnswerBudgetExhausted();
    waited = true;
    timer.expires_after(step);
    co_await timer.async_wait(asio::use_awaitable);
  }
  held_ = bytes;
  if (waited && budget_->roomCameBack) budget_->roomCameBack();
}

}  // namespace kw::http
