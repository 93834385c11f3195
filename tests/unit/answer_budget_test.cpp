#include "platform/answer_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>

namespace kw::http {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;
using Clock = std::chrono::steady_clock;

// Whether growTo gave the share, and how long it took.
struct Grown {
  bool given;
  Clock::duration took;
};

class AnswerBudgetTest : public testing::Test {
 protected:
  AnswerBudget budget{8 * MiB};
  boost::asio::io_context io;

  Grown grow(AnswerReservation& reservation, std::size_t bytes) {
    const auto started = Clock::now();
    auto done = boost::asio::co_spawn(io, reservation.growTo(bytes), boost::asio::use_future);
    io.restart();
    io.run();
    try {
      done.get();
      return {true, Clock::now() - started};
    } catch (const AnswerBudgetExhausted&) {
      return {false, Clock::now() - started};
    }
  }
};

TEST_F(AnswerBudgetTest, WhatFitsIsHeldUntilTheReservationGoes) {
  {
    AnswerReservation one(&budget);
    EXPECT_TRUE(grow(one, 3 * MiB).given);
    EXPECT_TRUE(grow(one, 6 * MiB).given);  // grows by the difference only
    EXPECT_EQ(budget.inUse(), 6 * MiB);
    AnswerReservation moved = std::move(one);
    EXPECT_EQ(budget.inUse(), 6 * MiB);
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

TEST_F(AnswerBudgetTest, ShareThatDoesNotFitWaitsAMomentThenIsRefusedHoldingNothingMore) {
  AnswerReservation holder(&budget), late(&budget);
  ASSERT_TRUE(grow(holder, 6 * MiB).given);
  const Grown refused = grow(late, 3 * MiB);
  EXPECT_FALSE(refused.given);
  EXPECT_GE(refused.took, answerBudgetWait);
  EXPECT_EQ(late.held(), 0u);
  EXPECT_EQ(budget.inUse(), 6 * MiB);

  // More than the whole budget can never fit: refused without the wait.
  const Grown hopeless = grow(late, 9 * MiB);
  EXPECT_FALSE(hopeless.given);
  EXPECT_LT(hopeless.took, answerBudgetWait / 2);
}

// Room that comes back during the wait is taken, and the allocator is told first to give back
// what the answers that made the room freed; a share given at once tells it nothing.
TEST_F(AnswerBudgetTest, ShareGivenBackDuringTheWaitIsTaken) {
  int told = 0;
  budget.roomCameBack = [&] { ++told; };
  std::optional<AnswerReservation> holder(&budget);
  AnswerReservation late(&budget);
  ASSERT_TRUE(grow(*holder, 6 * MiB).given);
  EXPECT_EQ(told, 0);
  boost::asio::steady_timer soon(io, std::chrono::milliseconds(200));
  soon.async_wait([&](auto) { holder.reset(); });
  const Grown given = grow(late, 3 * MiB);
  EXPECT_TRUE(given.given);
  EXPECT_LT(given.took, answerBudgetWait);
  EXPECT_EQ(budget.inUse(), 3 * MiB);
  EXPECT_EQ(told, 1);
}

TEST_F(AnswerBudgetTest, SmallAnswersAreNeverRefused) {
  AnswerReservation holder(&budget), small(&budget);
  ASSERT_TRUE(grow(holder, 8 * MiB).given);
  const Grown given = grow(small, smallAnswer);
  EXPECT_TRUE(given.given);
  EXPECT_LT(given.took, answerBudgetWait / 2);
  EXPECT_EQ(budget.inUse(), 8 * MiB + smallAnswer);
}

TEST(AnswerReservation, WithoutABudgetNothingIsCounted) {
  boost::asio::io_context io;
  AnswerReservation none;
  auto done = boost::asio::co_spawn(io, none.growTo(std::size_t{1} << 40), boost::asio::use_future);
  io.run();
  EXPECT_NO_THROW(done.get());
  EXPECT_EQ(none.held(), 0u);
}

}  // namespace
}  // namespace kw::http
