// Polls of one user that fall together share one folder-list fetch; nothing else is shared.
#include "ews/notifications/shared_fetch.hpp"
#include "folder_fixtures.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace kw {
namespace {

// A GroupWise whose answers wait until the test opens the gate.
struct GatedGroupWise {
  explicit GatedGroupWise(asio::io_context& io) : gate(io, asio::steady_timer::time_point::max()) {}

  asio::awaitable<FolderTree> folders() {
    ++calls;
    boost::system::error_code ignored;
    co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (fail) throw std::runtime_error("GroupWise nicht erreichbar");
    co_return FolderTree(test::sampleFolders());
  }

  // Lets every answer go, now and later.
  void open() { gate.expires_at(asio::steady_timer::time_point::min()); }

  asio::steady_timer gate;
  int calls = 0;
  bool fail = false;
};

class SharedFolderFetchTest : public ::testing::Test {
 protected:
  // One poll; its result is the number of folders it saw.
  std::future<std::size_t> poll(const std::string& key) { return asio::co_spawn(io_, folderCount(key), asio::use_future); }

  asio::awaitable<std::size_t> folderCount(std::string key) {
    FolderTree tree = co_await shared_.fetch(key, [this] { return groupWise_.folders(); });
    co_return tree.folders().size();
  }

  asio::io_context io_;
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

}  // namespace
}  // namespace kw
