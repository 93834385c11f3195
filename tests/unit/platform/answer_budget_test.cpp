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

  Grown grow(AnswerReservation& reservation, std::size_t bytes, std::optional<std::size_t> answerBytes = {}) {
    const auto started = Clock::now();
    auto done = boost::asio::co_spawn(io, reservation.growTo(bytes, answerBytes.value_or(bytes)),
                                      boost::asio::use_future);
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
}

// A share larger than the whole budget would never fit: it waits for the whole budget instead and
// holds it alone, so that such an answer is given whenever nothing else is held.
TEST_F(AnswerBudgetTest, ShareLargerThanTheBudgetTakesAllOfItAlone) {
  AnswerReservation holder(&budget), large(&budget);
  ASSERT_TRUE(grow(holder, 1 * MiB + 1).given);
  const Grown refused = grow(large, 20 * MiB);
  EXPECT_FALSE(refused.given);
  EXPECT_GE(refused.took, answerBudgetWait);
  EXPECT_EQ(large.held(), 0u);

  holder.release();
  EXPECT_TRUE(grow(large, 20 * MiB).given);
  EXPECT_EQ(budget.inUse(), 8 * MiB);
  EXPECT_TRUE(grow(large, 30 * MiB).given);  // already holds all there is
  EXPECT_EQ(budget.inUse(), 8 * MiB);
  large.release();
  EXPECT_EQ(budget.inUse(), 0u);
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

  // What counts is the answer's own size: a POA answer's share also covers its tree, and may be
  // larger than smallAnswer for an answer that is not.
  AnswerReservation poaAnswer(&budget);
  EXPECT_TRUE(grow(poaAnswer, 9 * smallAnswer / 4, smallAnswer).given);
  EXPECT_EQ(budget.inUse(), 8 * MiB + smallAnswer + 9 * smallAnswer / 4);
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
