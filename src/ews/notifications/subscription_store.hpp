// The streaming subscriptions of all users, in memory for the life of the process. A
// subscription belongs to the pool key of the user who made it: every look-up and removal names
// that key, so one user can never see, use or end another user's subscription (a foreign id
// looks exactly like an unknown one).
//
// Outlook subscribes anew each time it starts and never unsubscribes what it forgot, so the
// table is bounded: a subscription unused for `Limits::unusedFor` is dropped (checked lazily),
// and a GroupWise user holds at most `Limits::perUser`, the least recently used going first.
// The bound counts the user (the session's account), not the pool key: one GroupWise account
// has as many pool keys as names it can log in with ("anna@1", "anna@2", ... all end up as
// "anna"), and each would otherwise hold a full share.
//
// A subscription has at most one open stream: a GetStreamingEvents on it makes the stream it
// opens the newest (openStream), and an older stream that finds it is no longer the newest ends.
// Outlook opens a new one after a network loss while the old one, whose client is gone, would
// otherwise hold its connection, its snapshot and its polls for up to half an hour.
//
// Thread-safe: every operation is one short critical section, never held across a wait.
#pragma once

#include "ews/limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kw {

class SubscriptionStore {
 public:
  using Clock = std::chrono::steady_clock;
  // What a poll saw of each folder: GroupWise folder id -> "items|unread" for a mail folder,
  // "-" for any other.
  using Snapshot = std::map<std::string, std::string>;

  struct Subscription {
    std::string key;           // the pool key of the user who subscribed
    std::string user;          // the GroupWise account it counts against (GroupWiseSession::account())
    Snapshot snapshot;         // of the last poll whose chunk went out; empty at creation
    std::int64_t watermark;    // 0 at creation, +1 per poll of any of its streams whose chunk went out
                               // (the count the nudge of calendar and contact folders goes by)
    std::uint64_t stream = 0;  // the number of its newest stream; 0 before the first
  };

  struct Limits {
    Clock::duration unusedFor = limits::subscriptionUnused;
    std::size_t perUser = limits::subscriptionsPerAccount;
  };

  SubscriptionStore();
  SubscriptionStore(Limits limits, std::function<Clock::time_point()> now);

  // Stores a new subscription for `key`, counted against `user`, and returns its id (a random
  // UUID). When `user` holds the most already, the one of them used longest ago goes, whichever
  // of the user's keys made it.
  std::string create(const std::string& key, const std::string& user);
  // Removes the subscription when it exists and belongs to `key`; otherwise changes nothing.
  // Whether it removed one.
  bool remove(const std::string& id, const std::string& key);
  // The subscription under `id` (compared exactly) when it belongs to `key`; counts as a use.
  std::optional<Subscription> subscription(const std::string& id, const std::string& key);
  // When the id is present: replaces its snapshot, counts a use, increments its watermark and
  // returns it. Otherwise changes nothing and returns 0.
  std::int64_t update(const std::string& id, Snapshot snapshot);
  // When the id is present and its snapshot still empty: stores `snapshot` as the one the first
  // poll compares with, and counts a use. The watermark stays.
  void setBaseline(const std::string& id, Snapshot snapshot);

  // When the subscription exists and belongs to `key`: makes a new stream its newest, counts a
  // use and returns the stream's number (never 0). The stream that was the newest until now is
  // woken through the `wake` it registered, so that it finds out at once rather than after its
  // sleep; a `wake` must only post, as it is called under the store's lock. Otherwise returns 0.
  std::uint64_t openStream(const std::string& id, const std::string& key, std::function<void()> wake);
  // Whether `stream` is still the newest of the subscription (false when it has gone).
  bool isNewestStream(const std::string& id, std::uint64_t stream);
  // Forgets the stream's `wake` when it is still the newest: it has ended.
  void closeStream(const std::string& id, std::uint64_t stream);

  std::size_t size() const;

 private:
  struct Entry {
    Subscription subscription;
    Clock::time_point lastUsed;
    std::function<void()> wakeStream;  // of the newest stream while it runs
  };
  using Table = std::unordered_map<std::string, Entry>;

  // Both with the mutex held.
  Entry* live(const std::string& id, Clock::time_point now);
  static void wakeStreamOf(Entry& entry);
  void erase(Table::iterator entry);
  void dropUnused(Clock::time_point now);

  Limits limits_;
  std::function<Clock::time_point()> now_;

  mutable std::mutex mutex_;  // guards everything below
  Table byID_;
  std::unordered_map<std::string, std::vector<std::string>> idsByUser_;
  Clock::time_point lastSweep_;
  std::uint64_t streamsOpened_ = 0;
};

}  // namespace kw
