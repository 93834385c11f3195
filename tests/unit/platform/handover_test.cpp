// Handing a value from one task to a waiting one across threads: the waiter resumes on its own
// executor, whichever side comes first, and it can give up (cancellation, deadline), after which
// the giver keeps its value.
#include "platform/actor.hpp"
#include "platform/handover.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kw {
namespace {

using namespace std::chrono_literals;

// Two I/O threads, so that the giver and the waiter really run on different threads.
class Threads {
 public:
  Threads() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Threads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::strand<asio::io_context::executor_type> strand() { return asio::make_strand(io_); }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Cancels the task behind `result` (on its strand) until it has ended: a cancellation that comes
// before the task has begun to wait would be lost.
template <class T>
void cancelUntilDone(asio::strand<asio::io_context::executor_type> strand, asio::cancellation_signal& cancel,
                     std::future<T>& result) {
  do asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  while (result.wait_for(10ms) != std::future_status::ready);
}

// Waits on `strand` and reports the value and whether it resumed on that strand.
std::future<std::pair<int, bool>> waitOn(asio::strand<asio::io_context::executor_type> strand,
                                         std::shared_ptr<Handover<int>> handover,
                                         std::optional<Handover<int>::TimePoint> deadline = std::nullopt,
                                         asio::cancellation_signal* cancel = nullptr) {
  auto task = [strand, handover, deadline]() -> asio::awaitable<std::pair<int, bool>> {
    int value = co_await handover->take(deadline);
    co_return std::make_pair(value, strand.running_in_this_thread());
  };
  if (cancel) return asio::co_spawn(strand, task, asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
  return asio::co_spawn(strand, task, asio::use_future);
}

TEST(Handover, TheWaiterGetsTheValueOnItsOwnStrandWhicheverSideComesFirst) {
  Threads threads;
  for (bool offerFirst : {true, false}) {
    auto handover = Handover<int>::make();
    int value = 42;
    std::future<std::pair<int, bool>> waiting;
    if (offerFirst) {
      EXPECT_TRUE(handover->offer(value));
      waiting = waitOn(threads.strand(), handover);
    } else {
      waiting = waitOn(threads.strand(), handover);
      std::this_thread::sleep_for(10ms);  // most likely parked by now; either order must work
      EXPECT_TRUE(handover->offer(value));
    }
    auto [got, onStrand] = waiting.get();
    EXPECT_EQ(got, 42) << offerFirst;
    EXPECT_TRUE(onStrand) << offerFirst;
    int again = 7;
    EXPECT_FALSE(handover->offer(again));  // one value per hand-over
    EXPECT_EQ(again, 7);
  }
}

TEST(Handover, AWaiterThatGivesUpLeavesTheValueWithTheGiver) {
  Threads threads;
  // Cancelled (the server stops while the request waits).
  auto cancelled = Handover<int>::make();
  asio::cancellation_signal cancel;
  auto strand = threads.strand();
  auto waiting = waitOn(strand, cancelled, std::nullopt, &cancel);
  cancelUntilDone(strand, cancel, waiting);
  try {
    waiting.get();
    ADD_FAILURE() << "no cancellation";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  int value = 1;
  EXPECT_FALSE(cancelled->offer(value));
  EXPECT_EQ(value, 1);

  // Past its deadline.
  auto late = Handover<int>::make();
  try {
    waitOn(threads.strand(), late, std::chrono::steady_clock::now() + 20ms).get();
    ADD_FAILURE() << "no time-out";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::timed_out);
  }
  EXPECT_FALSE(late->offer(value));
}

TEST(SharedOutcome, WaitersFromManyStrandsGetOneResultAndACancelledOneLeavesEarly) {
  Threads threads;
  auto outcome = SharedOutcome<int>::make();
  std::atomic<int> runs{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  outcome->run(threads.strand(), [&runs, released]() -> asio::awaitable<int> {
    ++runs;
    released.wait();  // blocks one of the two threads; the other serves the waiters
    co_return 5;
  });

  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 20; ++i) waiters.push_back(asio::co_spawn(threads.strand(), outcome->wait(), asio::use_future));
  asio::cancellation_signal cancel;
  auto strand = threads.strand();
  auto impatient = asio::co_spawn(strand, outcome->wait(),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  cancelUntilDone(strand, cancel, impatient);
  EXPECT_THROW(impatient.get(), boost::system::system_error);

  release.set_value();
  for (auto& w : waiters) EXPECT_EQ(w.get(), 5);
  EXPECT_EQ(asio::co_spawn(threads.strand(), outcome->wait(), asio::use_future).get(), 5);  // after the end
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace kw
