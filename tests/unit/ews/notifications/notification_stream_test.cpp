// The notification stream's loop with a fake connection, fake time and a fake GroupWise: what
// each chunk says, when polls happen, and how the stream ends.
#include "ews/ews_id.hpp"
#include "ews/notifications/notification_stream.hpp"
#include "fixtures/folder_fixtures.hpp"
#include "groupwise/groupwise_error.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <stdexcept>

namespace kw {
namespace {

using namespace std::chrono_literals;
using test::gwFolder;
using test::gwID;

// Everything the stream talks to, under the test's control. Sleeping moves the fake clocks on.
class FakeWorld {
 public:
  std::vector<std::string> chunks;
  int sleeps = 0;
  int polls = 0;                 // folder fetches asked for (the first one is a fresh subscription's baseline)
  int stopAtSleep = 0;           // this sleep (1-based) reports that the server stops; 0: never
  int failAtChunk = 0;           // this send (1-based) fails; 0: never
  int sessionLosses = 0;         // calls of sessionLost
  int wakes = 0;                 // calls of wake (by a newer stream of the subscription)
  std::set<int> booksUnknownAt;  // polls whose address books cannot be read
  std::function<void(int)> duringSleep = [](int) {};
  // The folder list of poll n (1-based); throwing makes the fetch fail.
  std::function<std::vector<GWFolder>(int)> folderList = [](int) { return test::sampleFolders(); };
  // The account's poll schedule; none: the stream keeps its own time.
  std::shared_ptr<const PollSchedules::Schedule> schedule;
  std::vector<std::optional<std::int64_t>> rounds;  // of each fetch
  std::vector<std::chrono::nanoseconds> pollTimes;  // of each fetch, since the clock's start
  std::chrono::nanoseconds fetchTakes{0};           // how long each folder fetch takes
  void startAt(std::chrono::nanoseconds elapsed) { elapsed_ = elapsed; }

  StreamEnvironment environment() {
    StreamEnvironment e;
    e.send = [this](std::string chunk) { return send(std::move(chunk)); };
    e.sleep = [this](std::chrono::nanoseconds duration) { return sleep(duration); };
    e.monotonicNow = [this] { return std::chrono::steady_clock::time_point() + elapsed_; };
    e.wallNow = [this] { return wallStart() + std::chrono::duration_cast<std::chrono::seconds>(elapsed_); };
    e.folders = [this](std::optional<std::int64_t> round) {
      rounds.push_back(round);
      pollTimes.push_back(elapsed_);
      return folders();
    };
    if (schedule)
      e.nextPoll = [schedule = schedule](PollSchedules::Clock::time_point now) { return schedule->next(now); };
    e.sessionLost = [this]() -> asio::awaitable<void> {
      ++sessionLosses;
      co_return;
    };
    e.wake = [this] { ++wakes; };
    return e;
  }

  static TimePoint wallStart() { return std::chrono::sys_days(std::chrono::year(2025) / 3 / 10) + 9h; }
  std::chrono::nanoseconds elapsed() const { return elapsed_; }

 private:
  asio::awaitable<void> send(std::string chunk) {
    if (static_cast<int>(chunks.size()) + 1 == failAtChunk) throw std::runtime_error("connection gone");
    chunks.push_back(std::move(chunk));
    co_return;
  }
  // Lets whatever else runs on the context take its turn, as a real sleep would.
  asio::awaitable<bool> sleep(std::chrono::nanoseconds duration) {
    ++sleeps;
    duringSleep(sleeps);
    if (sleeps == stopAtSleep) co_return false;
    elapsed_ += duration;
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
    co_return true;
  }
  asio::awaitable<FolderTree> folders() {
    ++polls;
    elapsed_ += fetchTakes;
    if (booksUnknownAt.contains(polls)) co_return FolderTree::withBooksUnknown(folderList(polls));
    co_return FolderTree(folderList(polls), test::sampleBooks());
  }

  std::chrono::nanoseconds elapsed_{0};
};

void runStream(FakeWorld& world, std::shared_ptr<SubscriptionStore> store, StreamSettings settings) {
  asio::io_context io;
  auto done = asio::co_spawn(io, runNotificationStream(std::move(settings), std::move(store), world.environment()),
                             asio::use_future);
  io.run();
  done.get();
}

// A chunk in short: "OK", "Closed", or one "folder id|unread|watermark|time stamp" per event
// (unread "-" when the event has none). Fails the test when the chunk is no whole envelope.
std::vector<std::string> describe(const std::string& chunk) {
  auto envelope = XMLNode::parse(chunk);
  EXPECT_EQ(envelope->name, "Envelope");
  EXPECT_TRUE(chunk.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
  const XMLNode* message = envelope->at(
      {"Body", "GetStreamingEventsResponse", "ResponseMessages", "GetStreamingEventsResponseMessage"});
  if (!message) return {"no message"};
  EXPECT_EQ(message->child("ResponseCode")->text, "NoError");
  if (const XMLNode* status = message->child("ConnectionStatus")) return {status->text};
  std::vector<std::string> events;
  const XMLNode* notification = message->at({"Notifications", "Notification"});
  if (!notification) return {"no notification"};
  EXPECT_EQ(notification->child("SubscriptionId")->text, "S1");
  for (const XMLNode* event : notification->all("ModifiedEvent")) {
    auto folder = EWSId::decode(*event->child("FolderId"));
    const XMLNode* unread = event->child("UnreadCount");
    events.push_back((folder ? folder->value : "?") + "|" + (unread ? unread->text : "-") + "|" +
                     event->child("Watermark")->text + "|" + event->child("TimeStamp")->text);
  }
  return events;
}

std::vector<std::vector<std::string>> describeAll(const std::vector<std::string>& chunks) {
  std::vector<std::vector<std::string>> out;
  for (const auto& chunk : chunks) out.push_back(describe(chunk));
  return out;
}

class NotificationStreamTest : public ::testing::Test {
 protected:
  NotificationStreamTest() : store_(std::make_shared<SubscriptionStore>()) {
    id_ = store_->create("key-anna", "uuid:anna");
  }

  StreamSettings settings(int minutes, std::uint64_t pollInterval) {
    StreamSettings s;
    s.subscriptionID = id_;
    s.key = "key-anna";
    s.minutes = minutes;
    s.pollInterval = pollInterval;
    s.nudgeEvery = 10;
    return s;
  }

  // Chunks of a stream whose subscription id is rewritten to "S1", so texts compare.
  std::vector<std::vector<std::string>> streamed(FakeWorld& world, int minutes, std::uint64_t pollInterval) {
    runStream(world, store_, settings(minutes, pollInterval));
    for (auto& chunk : world.chunks)
      if (auto at = chunk.find(id_); at != std::string::npos) chunk.replace(at, id_.size(), "S1");
    return describeAll(world.chunks);
  }

  std::shared_ptr<SubscriptionStore> store_;
  std::string id_;
};

using Chunks = std::vector<std::vector<std::string>>;
const std::vector<std::string> ok{"OK"}, closed{"Closed"};

TEST_F(NotificationStreamTest, OKFirstOneChunkPerPollClosedLast) {
  // (minutes, interval in seconds, polls after the baseline): no sleep goes past the deadline,
  // so the stream ends right at it.
  struct Case {
    int minutes;
    std::uint64_t interval;
    int polls;
  };
  for (Case c : {Case{1, 30, 2}, Case{1, 45, 2}, Case{1, 90, 1}, Case{2, 60, 2}, Case{30, 60, 30}, Case{1, 3600, 1},
                 Case{30, 1800, 1}}) {
    SCOPED_TRACE(std::to_string(c.minutes) + " min / " + std::to_string(c.interval) + " s");
    id_ = store_->create("key-anna", "uuid:anna");
    FakeWorld world;
    world.folderList = [](int) {
      // No calendar or contact folders, so that no nudge shows.
      auto list = test::sampleFolders();
      std::erase_if(list, [](const GWFolder& f) { return f.folderType == "Calendar" || f.folderType == "Contacts"; });
      return list;
    };
    runStream(world, store_, settings(c.minutes, c.interval));
    Chunks chunks = describeAll(world.chunks);
    ASSERT_EQ(chunks.size(), static_cast<std::size_t>(c.polls + 2));
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i], ok);
    EXPECT_EQ(chunks.back(), closed);
    EXPECT_EQ(world.polls, c.polls + 1);
    EXPECT_EQ(world.elapsed(), std::chrono::minutes(c.minutes));
  }
}

// On the account's schedule a stream polls at the account's moments, as often as it would on
// its own; a poll the schedule puts past the deadline comes at the deadline, off the schedule.
TEST_F(NotificationStreamTest, OnTheAccountsScheduleStreamsPollAtItsMoments) {
  using Rounds = std::vector<std::optional<std::int64_t>>;
  using Times = std::vector<std::chrono::nanoseconds>;
  struct Case {
    std::chrono::seconds start;
    int minutes;
    std::uint64_t interval;
    Times times;  // the baseline first
    Rounds rounds;
  };
  const Case cases[] = {
      {0s, 1, 30, {0s, 30s, 60s}, {std::nullopt, 1, 2}},
      {10s, 1, 30, {10s, 30s, 60s}, {std::nullopt, 1, 2}},
      {40s, 1, 30, {40s, 60s, 90s}, {std::nullopt, 2, 3}},
      {0s, 1, 45, {0s, 45s, 60s}, {std::nullopt, 1, std::nullopt}},
      {100s, 2, 60, {100s, 120s, 180s}, {std::nullopt, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start.count()) + " s, " + std::to_string(c.minutes) + " min / " +
                 std::to_string(c.interval) + " s");
    id_ = store_->create("key-anna", "uuid:anna");
    PollSchedules schedules(std::chrono::seconds(c.interval));
    FakeWorld world;
    world.schedule = schedules.join("anna", PollSchedules::Clock::time_point());
    world.startAt(c.start);
    Chunks chunks = streamed(world, c.minutes, c.interval);
    EXPECT_EQ(world.pollTimes, c.times);
    EXPECT_EQ(world.rounds, c.rounds);
    EXPECT_EQ(chunks.size(), c.times.size() + 1);  // "OK", one per poll after the baseline, "Closed"
    EXPECT_EQ(chunks.back(), closed);
  }
}

TEST_F(NotificationStreamTest, OnTheAccountsScheduleASlowPOAEndsTheStreamAtItsDeadline) {
  id_ = store_->create("key-anna", "uuid:anna");
  PollSchedules schedules(10s);
  FakeWorld world;
  world.schedule = schedules.join("anna", PollSchedules::Clock::time_point());
  world.fetchTakes = 25s;  // six polls are due in the minute, but each takes 25 s
  Chunks chunks = streamed(world, 1, 10);
  EXPECT_EQ(world.pollTimes, (std::vector<std::chrono::nanoseconds>{0s, 30s, 60s}));
  EXPECT_EQ(chunks.back(), closed);
}

TEST(PollSchedules, AnAccountsScheduleLastsWhileAStreamHoldsIt) {
  const auto t0 = PollSchedules::Clock::time_point() + 1h;
  PollSchedules schedules(30s);
  auto anna = schedules.join("anna", t0);
  auto annaLater = schedules.join("anna", t0 + 50s);  // the same moments
  auto ben = schedules.join("ben", t0 + 10s);
  EXPECT_EQ(anna, annaLater);
  EXPECT_EQ(schedules.accounts(), 2u);
  EXPECT_EQ(annaLater->next(t0 + 50s).at, t0 + 60s);
  EXPECT_EQ(annaLater->next(t0 + 60s).at, t0 + 90s);  // strictly after
  EXPECT_EQ(annaLater->next(t0 + 60s).round, 3);
  EXPECT_EQ(ben->next(t0 + 50s).at, t0 + 70s);
  anna.reset();
  annaLater.reset();
  EXPECT_EQ(schedules.accounts(), 1u);
  EXPECT_EQ(schedules.join("anna", t0 + 75s)->next(t0 + 75s).at, t0 + 105s);  // begun anew
  // An interval too long for the clock never comes round.
  PollSchedules never(std::chrono::nanoseconds::max());
  EXPECT_EQ(never.join("anna", t0)->next(t0).at, PollSchedules::Clock::time_point::max());
}

TEST_F(NotificationStreamTest, ReportsMailFoldersWhoseCountsChangedWithTheirNewUnreadCount) {
  FakeWorld world;
  world.folderList = [](int poll) {
    auto list = test::sampleFolders();
    if (poll >= 3) list[1].unreadCount = 4;  // inbox: one more unread
    if (poll == 4) list[10].count = 101;     // "Alt": one more item
    if (poll >= 3) list[4].count = 8;        // calendar counts are not compared
    if (poll >= 3) list.push_back(gwFolder(gwID("20"), "Neu", gwID("1"), "Normal", 1, 1));  // appeared
    return list;
  };
  Chunks chunks = streamed(world, 3, 60);
  Chunks expected{
      ok, ok, {gwID("2") + "|4|2|2025-03-10T09:02:00Z"}, {gwID("11") + "|0|3|2025-03-10T09:03:00Z"}, closed};
  EXPECT_EQ(chunks, expected);
  EXPECT_EQ(store_->subscription(id_, "key-anna")->watermark, 3);
}

TEST_F(NotificationStreamTest, CalendarAndContactFoldersAreNudgedEveryTenthPoll) {
  FakeWorld world;
  Chunks chunks = streamed(world, 25, 60);
  ASSERT_EQ(chunks.size(), 27u);  // OK, 25 polls, Closed
  // Calendar, Contacts and the further personal address books, in tree order; never the task
  // folder, the notes or a virtual folder.
  auto nudged = [&](int poll, const std::string& time) {
    std::vector<std::string> events;
    for (std::string id :
         {gwID("5"), gwID("7"), std::string("kestrowin-book:book-frequent"), std::string("kestrowin-book:book-club")})
      events.push_back(id + "|-|" + std::to_string(poll) + "|" + time);
    return events;
  };
  for (int poll = 1; poll <= 25; ++poll) {
    SCOPED_TRACE(poll);
    if (poll == 10) EXPECT_EQ(chunks[poll], nudged(10, "2025-03-10T09:10:00Z"));
    else if (poll == 20) EXPECT_EQ(chunks[poll], nudged(20, "2025-03-10T09:20:00Z"));
    else EXPECT_EQ(chunks[poll], ok);
  }
}

TEST_F(NotificationStreamTest, TheNudgeCountsThePollsOfAllStreamsOfTheSubscription) {
  // (minutes, interval in seconds, streams one after another, a fetch that fails): each stream
  // is shorter than ten polls, yet the tenth successful poll in total nudges.
  struct Case {
    int minutes;
    std::uint64_t interval;
    int streams;
    int failingFetch;  // counted over all streams, the baseline first; 0: none
  };
  for (Case c : {Case{1, 30, 5, 0}, Case{4, 60, 3, 0}, Case{1, 60, 12, 0}, Case{4, 60, 3, 5}}) {
    SCOPED_TRACE(std::to_string(c.minutes) + " min / " + std::to_string(c.interval) + " s, failing fetch " +
                 std::to_string(c.failingFetch));
    id_ = store_->create("key-anna", "uuid:anna");
    int fetches = 0;
    std::set<std::string> nudgeWatermarks;
    for (int stream = 0; stream < c.streams; ++stream) {
      FakeWorld world;
      world.folderList = [&](int) {
        if (++fetches == c.failingFetch) throw std::runtime_error("GroupWise nicht erreichbar");
        return test::sampleFolders();
      };
      for (const auto& chunk : streamed(world, c.minutes, c.interval))
        for (const std::string& event : chunk)
          if (auto unread = event.find('|'); unread != std::string::npos) {  // "id|unread|watermark|time"
            auto watermark = event.find('|', unread + 1) + 1;
            nudgeWatermarks.insert(event.substr(watermark, event.find('|', watermark) - watermark));
          }
    }
    EXPECT_EQ(nudgeWatermarks, std::set<std::string>{"10"});
  }
}

TEST_F(NotificationStreamTest, AFolderThatChangesAtANudgeIsReportedOnce) {
  FakeWorld world;
  world.folderList = [](int poll) {
    auto list = test::sampleFolders();
    // A mail folder that becomes a calendar at the tenth poll: changed and nudged at once.
    list[4].folderType = "Normal";
    list[4].isCalendar = poll >= 11;
    return list;
  };
  Chunks chunks = streamed(world, 10, 60);
  ASSERT_EQ(chunks.size(), 12u);
  EXPECT_EQ(std::count_if(chunks[10].begin(), chunks[10].end(),
                          [](const std::string& e) { return e.starts_with(gwID("5") + "|"); }),
            1);
}

TEST_F(NotificationStreamTest, AFailedFetchSendsAKeepAliveAndTheStreamGoesOn) {
  FakeWorld world;
  world.folderList = [](int poll) {
    if (poll == 3 || poll == 4) throw std::runtime_error("GroupWise nicht erreichbar");
    auto list = test::sampleFolders();
    if (poll == 5) list[1].unreadCount = 0;
    return list;
  };
  Chunks chunks = streamed(world, 4, 60);
  // The change is measured against the last poll that succeeded, and its watermark is one
  // above that poll's.
  Chunks expected{ok, ok, ok, ok, {gwID("2") + "|0|2|2025-03-10T09:04:00Z"}, closed};
  EXPECT_EQ(chunks, expected);
}

TEST_F(NotificationStreamTest, AFreshSubscriptionsBaselineAtTheStartALostSessionClosesOtherFailuresKeepAlive) {
  // A fresh subscription's baseline is fetched when the stream starts, so the inbox change
  // within the first interval comes with the first poll. Fetch 1 is that baseline, fetch 3 the
  // second poll.
  struct Case {
    const char* name;
    int failAt;  // the fetch that fails; 0: none
    std::function<void()> fail;
    Chunks chunks;
    int polls;
    int sessionLosses;
  };
  const std::vector<std::string> inboxEvent{gwID("2") + "|4|1|2025-03-10T09:01:00Z"};
  auto lost = [] { throw GroupWiseError::status(53505, "Invalid session"); };
  auto unreachable = [] { throw GroupWiseError::transport("111"); };
  const Case cases[] = {
      {"no failure", 0, [] {}, {ok, inboxEvent, ok, ok, closed}, 4, 0},
      // The first poll takes the baseline then, as before.
      {"baseline unreachable", 1, unreachable, {ok, ok, ok, ok, closed}, 4, 0},
      {"baseline session lost", 1, lost, {ok, closed}, 1, 1},
      {"53505", 3, lost, {ok, inboxEvent, closed}, 3, 1},
      {"noSession", 3, [] { throw GroupWiseError::noSession(); }, {ok, inboxEvent, closed}, 3, 1},
      {"other status",
       3,
       [] { throw GroupWiseError::status(59910, "Fehler"); },
       {ok, inboxEvent, ok, ok, closed},
       4,
       0},
      {"unreachable", 3, unreachable, {ok, inboxEvent, ok, ok, closed}, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    id_ = store_->create("key-anna", "uuid:anna");
    FakeWorld world;
    world.folderList = [&](int poll) {
      if (poll == c.failAt) c.fail();
      auto list = test::sampleFolders();
      if (poll >= 2) list[1].unreadCount = 4;
      return list;
    };
    EXPECT_EQ(streamed(world, 3, 60), c.chunks);
    EXPECT_EQ(world.polls, c.polls);
    EXPECT_EQ(world.sessionLosses, c.sessionLosses);
  }
}

TEST_F(NotificationStreamTest, BookFoldersThatCannotBeReadForAWhileAreNoChange) {
  FakeWorld world;
  world.booksUnknownAt = {3, 4};
  world.folderList = [](int poll) {
    auto list = test::sampleFolders();
    if (poll >= 4) list[1].unreadCount = 4;  // the inbox is still compared while the books are unknown
    return list;
  };
  EXPECT_EQ(streamed(world, 4, 60), (Chunks{ok, ok, ok, {gwID("2") + "|4|3|2025-03-10T09:03:00Z"}, ok, closed}));
}

TEST_F(NotificationStreamTest, ChangesWhileNoStreamWasOpenComeWithTheFirstPollOfTheNext) {
  FakeWorld first;
  streamed(first, 1, 60);
  FakeWorld second;
  second.folderList = [](int) {
    auto list = test::sampleFolders();
    list[12].unreadCount = 10;
    return list;
  };
  Chunks chunks = streamed(second, 1, 60);
  Chunks expected{ok, {gwID("13") + "|10|2|2025-03-10T09:01:00Z"}, closed};
  EXPECT_EQ(chunks, expected);
}

TEST_F(NotificationStreamTest, ChangesWhoseChunkCouldNotBeSentComeWithTheNextStream) {
  auto inboxUnreadFrom3 = [](int poll) {
    auto list = test::sampleFolders();
    if (poll >= 3) list[1].unreadCount = 4;
    return list;
  };
  FakeWorld first;
  first.folderList = inboxUnreadFrom3;
  first.failAtChunk = 3;  // OK, poll 1, the event of poll 2
  EXPECT_THROW(streamed(first, 30, 60), std::runtime_error);
  FakeWorld second;
  second.folderList = [&](int) { return inboxUnreadFrom3(3); };
  Chunks chunks = streamed(second, 1, 60);
  EXPECT_EQ(chunks, (Chunks{ok, {gwID("2") + "|4|2|2025-03-10T09:01:00Z"}, closed}));
}

TEST_F(NotificationStreamTest, UnsubscribeEndsTheStreamAfterItsNextSleep) {
  FakeWorld world;
  world.duringSleep = [&](int sleep) {
    if (sleep == 3) store_->remove(id_, "key-anna");
  };
  Chunks chunks = streamed(world, 30, 60);
  EXPECT_EQ(chunks, (Chunks{ok, ok, ok, closed}));
  EXPECT_EQ(world.polls, 3);
  EXPECT_EQ(world.sleeps, 3);
}

// Outlook back after a network loss opens a new stream while the old one still runs: the old
// one is woken, polls no more and ends with Closed; the new one goes on and reports.
TEST_F(NotificationStreamTest, ANewerStreamOfTheSubscriptionEndsTheOlderOne) {
  asio::io_context io;
  FakeWorld older, newer;
  newer.folderList = [](int poll) {
    auto list = test::sampleFolders();
    if (poll >= 2) list[1].unreadCount = 4;
    return list;
  };
  std::future<void> newerDone;
  older.duringSleep = [&](int sleep) {
    if (sleep == 2)
      newerDone = asio::co_spawn(io, runNotificationStream(settings(3, 60), store_, newer.environment()),
                                 asio::use_future);
  };
  auto olderDone = asio::co_spawn(io, runNotificationStream(settings(30, 60), store_, older.environment()),
                                  asio::use_future);
  io.run();
  olderDone.get();
  newerDone.get();
  EXPECT_EQ(describeAll(older.chunks), (Chunks{ok, ok, closed}));
  EXPECT_EQ(older.polls, 2);  // the baseline and one poll, none after the newer stream came
  EXPECT_EQ(older.wakes, 1);
  for (auto& chunk : newer.chunks)
    if (auto at = chunk.find(id_); at != std::string::npos) chunk.replace(at, id_.size(), "S1");
  EXPECT_EQ(describeAll(newer.chunks), (Chunks{ok, ok, {gwID("2") + "|4|3|2025-03-10T09:02:00Z"}, ok, closed}));
  EXPECT_EQ(newer.wakes, 0);
}

TEST_F(NotificationStreamTest, AStreamReplacedWhileNotAsleepEndsBeforeItsNextSleep) {
  // (the fetch during which a newer stream opens, the chunks, sleeps): a wake that finds the
  // stream busy cuts nothing short, so the stream must not go to sleep once more.
  struct Case {
    int fetch;
    Chunks chunks;
    int sleeps;
  };
  for (const Case& c : {Case{1, {ok, closed}, 0}, Case{3, {ok, ok, ok, closed}, 2}}) {
    SCOPED_TRACE(c.fetch);
    id_ = store_->create("key-anna", "uuid:anna");
    FakeWorld world;
    world.folderList = [&](int poll) {
      if (poll == c.fetch) store_->openStream(id_, "key-anna", {});
      return test::sampleFolders();
    };
    EXPECT_EQ(streamed(world, 30, 60), c.chunks);
    EXPECT_EQ(world.sleeps, c.sleeps);
    EXPECT_EQ(world.wakes, 1);
  }
}

TEST_F(NotificationStreamTest, AServerThatStopsClosesTheStreamAtOnce) {
  FakeWorld world;
  world.stopAtSleep = 2;
  Chunks chunks = streamed(world, 30, 60);
  EXPECT_EQ(chunks, (Chunks{ok, ok, closed}));
  EXPECT_EQ(world.polls, 2);
}

TEST_F(NotificationStreamTest, AFailedWriteEndsTheStreamWithoutClosed) {
  FakeWorld world;
  world.failAtChunk = 3;
  EXPECT_THROW(runStream(world, store_, settings(30, 60)), std::runtime_error);
  EXPECT_EQ(world.chunks.size(), 2u);
  EXPECT_EQ(world.polls, 3);                           // nothing more after the failure
  EXPECT_TRUE(store_->subscription(id_, "key-anna"));  // a stream never removes its subscription
}

TEST(NotificationSnapshot, MailFoldersByTheirCountsOthersByADashNoVirtualFolders) {
  FolderTree tree(test::sampleFolders(), test::sampleBooks());
  auto snapshot = folderSnapshot(tree);
  EXPECT_EQ(snapshot.at(gwID("2")), "12|3");
  EXPECT_EQ(snapshot.at(gwID("5")), "-");    // calendar
  EXPECT_EQ(snapshot.at(gwID("6")), "-");    // tasks
  EXPECT_EQ(snapshot.at(gwID("1")), "0|0");  // the root: absent counts are 0
  EXPECT_EQ(snapshot.at("kestrowin-book:book-club"), "-");
  for (const auto& [id, value] : snapshot) EXPECT_FALSE(id.starts_with("kestrowin-virtual:")) << id;
}

TEST(NotificationSnapshot, PollSleepCoversTheWholeUnsignedRange) {
  EXPECT_EQ(pollSleep(30), 30s);
  EXPECT_EQ(pollSleep(9223372036), std::chrono::nanoseconds(9223372036000000000));
  EXPECT_EQ(pollSleep(9223372037), std::chrono::nanoseconds::max());
  EXPECT_EQ(pollSleep(18446744073), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace kw
