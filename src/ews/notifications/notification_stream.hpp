// One open GetStreamingEvents answer: "OK" at once, then a poll of the user's folders every poll
// interval until the deadline (the last sleep is cut short at the deadline), each poll answered
// by one chunk (the folders whose counts changed, or an "OK" keep-alive), and "Closed" last.
// Every chunk is one whole SOAP envelope.
//
// The loop reaches the world only through `StreamEnvironment`, so tests run it without a
// connection, without GroupWise and without real time.
#pragma once

#include "ews/folder_tree.hpp"
#include "ews/limits.hpp"
#include "ews/notifications/poll_schedule.hpp"
#include "ews/notifications/subscription_store.hpp"
#include "platform/dates.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kw {

namespace asio = boost::asio;

struct StreamEnvironment {
  // The sink: sends one chunk (one call, one chunk). Throws when the connection fails, which
  // ends the stream at once.
  std::function<asio::awaitable<void>(std::string chunk)> send;
  // The sleeper: waits the duration; false when the server is stopping, which closes the stream
  // at once.
  std::function<asio::awaitable<bool>(std::chrono::nanoseconds)> sleep;
  // The clocks: the deadline runs on the monotonic one, event time stamps come from the wall.
  std::function<std::chrono::steady_clock::time_point()> monotonicNow;
  std::function<TimePoint()> wallNow;
  // The user's folder tree, fresh from GroupWise, for the poll of that round of the account's
  // schedule (none for the stream's first look). Throws when it cannot be had.
  std::function<asio::awaitable<FolderTree>(std::optional<std::int64_t> round)> folders;
  // When the next poll is due on the account's schedule, which all its streams share. Empty:
  // one interval after the last poll.
  std::function<PollSchedules::Poll(PollSchedules::Clock::time_point now)> nextPoll;
  // Called once when `folders` failed because the session is gone (isLostSession): the pool
  // must not hand that session out again. May be empty.
  std::function<asio::awaitable<void>()> sessionLost;
  // Cuts the stream's sleep short, so that it finds at once that a newer stream of its
  // subscription has replaced it. Called by that newer stream, from any thread, possibly after
  // this one has ended (then it does nothing). May be empty: the stream then ends after its sleep.
  std::function<void()> wake;
};

struct StreamSettings {
  std::string subscriptionID;
  std::string key;                             // the pool key the subscription belongs to
  int minutes = limits::defaultStreamMinutes;  // how long the answer stays open (1...longestStreamMinutes)
  std::uint64_t pollInterval = 30;             // seconds between polls
  int nudgeEvery = 10;  // every this many polls of the subscription, calendar and contact folders count as changed
};

// Runs the stream to its end. Returns after "Closed"; throws what `send` throws. It polls as
// often as its minutes hold poll intervals (rounded up); on the account's schedule, the first
// poll may come sooner than an interval after the start, and the last before the deadline. A poll that
// finds the session gone ends the stream with "Closed" at once: polling on with it would only
// keep sending "OK" while no event can come, and the client's next request logs in anew. So does
// a newer stream of the subscription, which takes over: the older one polls no more.
asio::awaitable<void> runNotificationStream(StreamSettings settings, std::shared_ptr<SubscriptionStore> store,
                                            StreamEnvironment environment);

// What a poll compares: each visible folder but the virtual ones, mail folders by their counts.
SubscriptionStore::Snapshot folderSnapshot(const FolderTree& tree);

// One whole chunk: the envelope around a GetStreamingEvents success message holding `inner`.
std::string streamingChunk(std::string_view inner);
std::string connectionStatus(std::string_view status);  // "<m:ConnectionStatus>...</...>"

// The sleep between polls. The interval may be as long as 2^64 - 1 nanoseconds; what the signed
// nanoseconds of the clocks cannot hold is as good as for ever.
std::chrono::nanoseconds pollSleep(std::uint64_t seconds);

}  // namespace kw
