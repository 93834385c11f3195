/*
 * Keeps subscriptions in one table by id, with a second index of ids per user that enforces the
 * per-user bound. Both change together under the mutex, so an id in one is also in the other.
 * Look-ups by id mostly pass through live(), which drops an expired entry on the spot, while
 * create() sweeps the whole table at intervals. Entries that go, and streams that are superseded,
 * have their registered wake called on the way.
 */
#include "ews/notifications/subscription_store.hpp"

#include "platform/random.hpp"

#include <algorithm>
#include <utility>

namespace kw {

SubscriptionStore::SubscriptionStore() : SubscriptionStore(Limits{}, Clock::now) {}

SubscriptionStore::SubscriptionStore(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), lastSweep_(now_()) {
  // With a bound of 0 the loop in create() would go on to an empty list and dereference its end
  // iterator.
  if (limits_.perUser == 0) limits_.perUser = 1;
}

std::string SubscriptionStore::create(const std::string& key, const std::string& user) {
  std::string id = randomUUID();
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  // The sweep comes before the reference below is taken, as erase() can remove the user's whole
  // list from the index.
  if (now - lastSweep_ >= limits::subscriptionSweep) dropUnused(now);

  std::vector<std::string>& ids = idsByUser_[user];
  // With a bound of 2 and entries last used at 10 and 20, the one from 10 goes and the new id
  // makes two again. erase() is not called here: it would destroy the emptied list that ids refers
  // to.
  while (ids.size() >= limits_.perUser) {
    auto oldest = std::min_element(ids.begin(), ids.end(), [this](const std::string& a, const std::string& b) {
      return byID_.at(a).lastUsed < byID_.at(b).lastUsed;
    });
    auto dropped = byID_.find(*oldest);
    ids.erase(oldest);
    wakeStreamOf(dropped->second);
    byID_.erase(dropped);
  }
  ids.push_back(id);
  byID_.emplace(id, Entry{Subscription{key, user, {}, 0}, now, {}});
  return id;
}

bool SubscriptionStore::remove(const std::string& id, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = byID_.find(id);
  // Expiry is not checked, so an expired entry that is still stored counts as removed.
  if (it == byID_.end() || it->second.subscription.key != key) return false;
  erase(it);
  return true;
}

std::optional<SubscriptionStore::Subscription> SubscriptionStore::subscription(const std::string& id,
                                                                               const std::string& key) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  Entry* entry = live(id, now);
  if (!entry || entry->subscription.key != key) return std::nullopt;
  entry->lastUsed = now;
  return entry->subscription;
}

std::int64_t SubscriptionStore::update(const std::string& id, Snapshot snapshot) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  Entry* entry = live(id, now);
  if (!entry) return 0;
  entry->lastUsed = now;
  entry->subscription.snapshot = std::move(snapshot);
  // The first update returns 1, which leaves 0 to mean that the subscription is gone.
  return ++entry->subscription.watermark;
}

void SubscriptionStore::setBaseline(const std::string& id, Snapshot snapshot) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  Entry* entry = live(id, now);
  if (!entry) return;
  entry->lastUsed = now;
  // Another stream of the subscription may have polled meanwhile; its snapshot is newer.
  if (entry->subscription.snapshot.empty()) entry->subscription.snapshot = std::move(snapshot);
}

std::uint64_t SubscriptionStore::openStream(const std::string& id, const std::string& key, std::function<void()> wake) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  Entry* entry = live(id, now);
  if (!entry || entry->subscription.key != key) return 0;
  entry->lastUsed = now;
  wakeStreamOf(*entry);
  entry->wakeStream = std::move(wake);
  return entry->subscription.stream = ++streamsOpened_;
}

bool SubscriptionStore::isNewestStream(const std::string& id, std::uint64_t stream) {
  Clock::time_point now = now_();
  std::lock_guard lock(mutex_);
  Entry* entry = live(id, now);
  // Asking does not refresh lastUsed, so a stream's checks alone do not keep its subscription
  // alive.
  return entry && entry->subscription.stream == stream;
}

void SubscriptionStore::closeStream(const std::string& id, std::uint64_t stream) {
  std::lock_guard lock(mutex_);
  auto it = byID_.find(id);
  // An older stream that ends late has a smaller number and so leaves the newer stream's wake in
  // place.
  if (it != byID_.end() && it->second.subscription.stream == stream) it->second.wakeStream = nullptr;
}

std::size_t SubscriptionStore::size() const {
  std::lock_guard lock(mutex_);
  return byID_.size();
}

// The pointer returned is good only while the caller holds the mutex.
SubscriptionStore::Entry* SubscriptionStore::live(const std::string& id, Clock::time_point now) {
  auto it = byID_.find(id);
  if (it == byID_.end()) return nullptr;
  if (now - it->second.lastUsed >= limits_.unusedFor) {
    erase(it);
    return nullptr;
  }
  return &it->second;
}

// A stream asleep on a subscription that goes, or that a newer stream replaces, ends now rather
// than after its sleep. Its wake only posts to the stream's executor, so it runs under the lock.
void SubscriptionStore::wakeStreamOf(Entry& entry) {
  // Emptied before the call, so each registered wake runs at most once.
  if (entry.wakeStream) std::exchange(entry.wakeStream, nullptr)();
}

void SubscriptionStore::erase(Table::iterator entry) {
  wakeStreamOf(entry->second);
  auto owner = idsByUser_.find(entry->second.subscription.user);
  if (owner != idsByUser_.end()) {
    std::erase(owner->second, entry->first);
    if (owner->second.empty()) idsByUser_.erase(owner);
  }
  // Last, because the steps above still read the user and the id from this entry.
  byID_.erase(entry);
}

void SubscriptionStore::dropUnused(Clock::time_point now) {
  lastSweep_ = now;
  for (auto it = byID_.begin(); it != byID_.end();) {
    // Taken first, since erase() invalidates only the iterator of the entry it removes.
    auto next = std::next(it);
    if (now - it->second.lastUsed >= limits_.unusedFor) erase(it);
    it = next;
  }
}

}  // namespace kw
