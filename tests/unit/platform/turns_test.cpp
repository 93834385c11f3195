// Turns per key: one holder at a time per key, in the order asked for, other keys untouched, and
// a waiter that gives up passed over.
#include "platform/turns.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace kw {
namespace {

using namespace std::chrono_literals;
using Strand = asio::strand<asio::io_context::executor_type>;

class TurnsTest : public testing::Test {
 protected:
  TurnsTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TurnsTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Asks for the turn of `key` on a strand of its own; returns once the request is queued (the
  // coroutine has run up to its first wait).
  std::future<Turns::Turn> ask(const std::string& key, asio::cancellation_signal* cancel = nullptr) {
    Strand strand = asio::make_strand(io_);
    auto task = [this, key]() { return turns.take(key); };
    auto result = cancel ? asio::co_spawn(strand, task, asio::bind_cancellation_slot(cancel->slot(), asio::use_future))
                         : asio::co_spawn(strand, task, asio::use_future);
    asio::post(strand, asio::use_future).get();
    return result;
  }

  static bool ready(std::future<Turns::Turn>& turn, std::chrono::milliseconds within = 0ms) {
    return turn.wait_for(within) == std::future_status::ready;
  }

  Turns turns;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

TEST_F(TurnsTest, OneHolderPerKeyInTheOrderAskedWhileOtherKeysRunOn) {
  Turns::Turn first = ask("anna").get();
  auto second = ask("anna");
  auto third = ask("anna");
  auto other = ask("ben");
  EXPECT_TRUE(ready(other, 5s));  // another key: at once
  other.get();                    // (and released again)
  EXPECT_FALSE(ready(second, 50ms));

  first = Turns::Turn();
  ASSERT_TRUE(ready(second, 5s));
  EXPECT_FALSE(ready(third, 50ms));
  Turns::Turn held = second.get();
  EXPECT_EQ(turns.held(), 1u);

  held = Turns::Turn();
  ASSERT_TRUE(ready(third, 5s));
  third.get();  // released at once
  EXPECT_EQ(turns.held(), 0u);
}

TEST_F(TurnsTest, AWaiterThatGivesUpIsPassedOver) {
  Turns::Turn first = ask("anna").get();
  asio::cancellation_signal cancel;
  auto cancelled = ask("anna", &cancel);
  auto next = ask("anna");
  // The waiter is parked by now (ask() has returned): nothing else touches the signal.
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(ready(cancelled, 5s));
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
  EXPECT_FALSE(ready(next, 50ms));

  first = Turns::Turn();
  ASSERT_TRUE(ready(next, 5s));
  next.get();
  EXPECT_EQ(turns.held(), 0u);
}

}  // namespace
}  // namespace kw
