// Polls of one user with one session that fall together share one folder-list fetch; nothing
// else is shared.
#include "ews/notifications/shared_fetch.hpp"
#include "fixtures/folder_fixtures.hpp"
#include "groupwise/groupwise_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <stdexcept>

namespace kw {
namespace {

// A GroupWise whose answers wait until the test opens the gate.
struct GatedGroupWise {
  explicit GatedGroupWise(asio::io_context& io) : gate(io, asio::steady_timer::time_point::max()) {}

  asio::awaitable<FolderTree> folders(std::shared_ptr<const void> session) {
    ++calls;
    boost::system::error_code ignored;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (fail) throw std::runtime_error("GroupWise nicht erreichbar");
    if (session == lost) throw GroupWiseError::noSession();
    co_return FolderTree(test::sampleFolders());
  }

  // Lets every answer go, now and later.
  void open() { gate.expires_at(asio::steady_timer::time_point::min()); }

  asio::steady_timer gate;
  int calls = 0;
  bool fail = false;
  std::shared_ptr<const void> lost;  // the session the pool has let go
};

class SharedFolderFetchTest : public ::testing::Test {
 protected:
  // One poll; its result is the number of folders it saw.
  std::future<std::size_t> poll(const std::string& key, std::shared_ptr<const void> session = nullptr,
                                std::optional<std::int64_t> round = std::nullopt) {
    return asio::co_spawn(io_, folderCount(key, session ? std::move(session) : sessions_[key], round),
                          asio::use_future);
  }

  asio::awaitable<std::size_t> folderCount(std::string key, std::shared_ptr<const void> session,
                                           std::optional<std::int64_t> round) {
    SharedFolderFetch::Fetch fetch = [this, session] { return groupWise_.folders(session); };
    FolderTree tree = co_await shared_.fetch(key, session, std::move(fetch), round);
    co_return tree.folders().size();
  }

  asio::io_context io_;
  std::map<std::string, std::shared_ptr<const void>> sessions_{{"anna", std::make_shared<int>(1)},
                                                               {"ben", std::make_shared<int>(2)}};
  SharedFolderFetch shared_;
  GatedGroupWise groupWise_{io_};
};

TEST_F(SharedFolderFetchTest, PollsOfOneUserUnderWayTogetherShareOneFetch) {
  std::vector<std::future<std::size_t>> annas;
  for (int i = 0; i < 3; ++i) annas.push_back(poll("anna"));
  auto bens = poll("ben");
  io_.poll();
  EXPECT_EQ(groupWise_.calls, 2);
  EXPECT_EQ(shared_.pending(), 2u);

  groupWise_.open();
  io_.run();
  for (auto& seen : annas) EXPECT_EQ(seen.get(), FolderTree(test::sampleFolders()).folders().size());
  EXPECT_NO_THROW(bens.get());
  EXPECT_EQ(shared_.pending(), 0u);

  // A finished fetch is never reused.
  io_.restart();
  auto later = poll("anna");
  io_.run();
  EXPECT_NO_THROW(later.get());
  EXPECT_EQ(groupWise_.calls, 3);
}

TEST_F(SharedFolderFetchTest, AFailedFetchFailsEveryPollThatWaitedForIt) {
  groupWise_.fail = true;
  auto first = poll("anna");
  auto second = poll("anna");
  io_.poll();
  groupWise_.open();
  io_.run();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error);
  EXPECT_EQ(groupWise_.calls, 1);
  EXPECT_EQ(shared_.pending(), 0u);
}

TEST_F(SharedFolderFetchTest, APollWithAnotherSessionNeverWaitsForAFetchWithTheLostOne) {
  groupWise_.lost = sessions_["anna"];
  auto withLost = poll("anna");
  auto withNew = poll("anna", std::make_shared<int>(3));
  io_.poll();
  EXPECT_EQ(groupWise_.calls, 2);
  groupWise_.open();
  io_.run();
  EXPECT_THROW(withLost.get(), GroupWiseError);
  EXPECT_EQ(withNew.get(), FolderTree(test::sampleFolders()).folders().size());
  EXPECT_EQ(shared_.pending(), 0u);
}

// Polls of one round of the account's schedule that wake apart still share its one fetch; a
// later round, a poll off the schedule, another session or a failed fetch is fetched anew.
TEST_F(SharedFolderFetchTest, AFinishedFetchServesTheRestOfItsRound) {
  groupWise_.open();
  auto run = [this](std::future<std::size_t> polled) {
    io_.restart();
    io_.run();
    return polled.get();
  };
  run(poll("anna", nullptr, 7));
  run(poll("anna", nullptr, 7));
  EXPECT_EQ(groupWise_.calls, 1);
  run(poll("anna"));  // off the schedule
  EXPECT_EQ(groupWise_.calls, 2);
  run(poll("anna", nullptr, 8));
  run(poll("anna", nullptr, 8));
  EXPECT_EQ(groupWise_.calls, 3);
  run(poll("anna", std::make_shared<int>(3), 8));
  run(poll("ben", nullptr, 8));
  EXPECT_EQ(groupWise_.calls, 5);

  groupWise_.fail = true;
  EXPECT_THROW(run(poll("ben", nullptr, 9)), std::runtime_error);
  groupWise_.fail = false;
  run(poll("ben", nullptr, 9));
  EXPECT_EQ(groupWise_.calls, 7);

  // A round's result does not keep its session: once the session has gone, so has the result.
  std::weak_ptr<const void> anna = sessions_["anna"];
  sessions_.erase("anna");
  run(poll("ben", nullptr, 9));
  EXPECT_TRUE(anna.expired());
}

}  // namespace
}  // namespace kw
