#include "groupwise/session_pool.hpp"

#include "platform/output_line.hpp"

#include "platform/text.hpp"
#include "platform/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <functional>

namespace kw {

namespace {

bool isStatusError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const GroupWiseError& e) {
    return e.kind() == GroupWiseError::Kind::status;
  } catch (...) {
  }
  return false;
}

// Logs a session out in a task of its own; nobody waits for it.
void logOutLater(std::shared_ptr<GroupWiseSession> session) {
  auto executor = session->strand();
  asio::co_spawn(
      executor, [session = std::move(session)]() -> asio::awaitable<void> { co_await session->logout(); },
      asio::detached);
}

// The handle the pool and the requests share: when the last of them lets it go, the session is
// logged out (a session the pool replaced lives on until its requests have ended).
std::shared_ptr<GroupWiseSession> leaseOf(std::shared_ptr<GroupWiseSession> session) {
  GroupWiseSession* raw = session.get();
  return std::shared_ptr<GroupWiseSession>(
      raw, [session = std::move(session)](GroupWiseSession*) mutable { logOutLater(std::move(session)); });
}

}  // namespace

SessionPool::SessionPool(const asio::any_io_executor& executor, std::string endpoint,
                         std::shared_ptr<const GroupWiseTLS> tls, SessionPoolSettings settings)
    : executor_(executor),
      endpoint_(std::move(endpoint)),
      settings_(settings),
      transport_(std::make_shared<http::HttpsClient>(executor, tls->config(), settings.transport)),
      unknownLogins_(Slots::make(settings.unknownLogins)),
      sweepTimer_(executor) {}

SessionPool::~SessionPool() = default;

std::string SessionPool::comparedName(std::string_view username) { return unicodeLower(trimWhitespace(username)); }

std::string SessionPool::key(std::string_view username, std::string_view password) {
  std::string credentials = comparedName(username);
  credentials += '\0';
  credentials += password;
  return net::sha256Hex(credentials);
}

std::string SessionPool::fallbackUserName(std::string_view username) {
  if (username.find('@') == std::string_view::npos) return {};
  std::size_t start = 0;
  while (start <= username.size()) {
    std::size_t at = username.find('@', start);
    auto piece = username.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) return std::string(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return {};
}

SessionPool::Shard& SessionPool::shardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % shardCount];
}

std::size_t SessionPool::keyCount() const {
  std::size_t count = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    count += shard.keys.size();
  }
  return count;
}

asio::awaitable<PooledSession> SessionPool::session(std::string username, std::string password) {
  std::string poolKey = key(username, password);
  return session(std::move(username), std::move(password), std::move(poolKey));
}

asio::awaitable<PooledSession> SessionPool::session(std::string username, std::string password, std::string poolKey,
                                                    bool knownGood) {
  startSweeping();
  Shard& shard = shardOf(poolKey);
  std::shared_ptr<GroupWiseSession> held;
  std::shared_ptr<Login> login;
  bool starter = false;
  Slots::Slot slot;       // for a login of unknown credentials; it goes with the login
  std::string shortName;  // the name form GroupWise took the last time, when it was the short one
  for (;;) {
    bool unknown = false;
    std::string forgotten;  // the short name of a key that goes here
    {
      std::lock_guard lock(shard.mutex);
      auto entry = shard.keys.try_emplace(poolKey).first;
      KeyState& state = entry->second;
      auto now = Clock::now();
      state.lastUsed = now;
      if (state.session && now - state.acceptedAt < settings_.sessionLifetime && !state.session->expired()) {
        held = state.session;
      } else if (state.pending) {
        login = state.pending;
      } else if (!knownGood && !state.session && !slot) {
        // Decided once per login, here, and not per request: requests sharing a login share its slot.
        unknown = true;
        forgotten = shard.eraseIfEmpty(entry);
      } else {
        login = state.pending = Login::make();
        starter = true;
        shortName = state.shortName;
      }
    }
    if (!forgotten.empty()) forgetShortNameKey(forgotten, poolKey);
    if (!unknown) break;
    // Waits in a line of its own: the POA connections and their waiting line stay with the calls
    // of users logged in. Another request may start the key's login meanwhile; then this one
    // gives its slot back and waits for that login instead.
    slot = co_await unknownLogins_->take(Clock::now() + settings_.unknownLoginWait);
    if (!slot) {
      reportTurnedAway();
      throw TooManyLogins();
    }
  }
  if (!starter) slot.reset();
  if (held) co_return PooledSession{std::move(poolKey), std::move(held)};
  if (starter) {
    // On a strand of its own: the login does I/O, and goes on when its requests have gone.
    login->run(asio::make_strand(executor_),
               [self = shared_from_this(), poolKey, username, password, shortName, slot = std::move(slot)]() mutable {
                 return self->loginTask(poolKey, username, password, shortName, std::move(slot));
               });
  }
  auto session = co_await login->wait();
  co_return PooledSession{std::move(poolKey), std::move(session)};
}

// A task of its own; stores its outcome itself, so that it counts even when every request
// waiting for it has gone.
asio::awaitable<std::shared_ptr<GroupWiseSession>> SessionPool::loginTask(std::string poolKey, std::string username,
                                                                          std::string password, std::string shortName,
                                                                          Slots::Slot slot) {
  std::shared_ptr<GroupWiseSession> session;
  std::exception_ptr failure;
  try {
    session = co_await logIn(username, password, shortName);
  } catch (...) {
    failure = std::current_exception();
  }
  slot.reset();  // GroupWise is done with this login, whatever came of it
  std::shared_ptr<GroupWiseSession> old, lease;
  std::string forgotten;  // the short name of a key that goes here
  {
    Shard& shard = shardOf(poolKey);
    std::lock_guard lock(shard.mutex);
    auto entry = shard.keys.try_emplace(poolKey).first;
    KeyState& state = entry->second;
    state.pending.reset();
    if (!failure) {
      lease = leaseOf(std::move(session));
      old = std::exchange(state.session, lease);
      state.acceptedAt = Clock::now();
      state.shortName = shortName;
    } else if (isStatusError(failure) && state.session) {
      // GroupWise no longer accepts these credentials: the session it accepted earlier must not
      // serve anybody either.
      old = std::move(state.session);
      if (state.lists) state.lists->forgetFolders();
    }
    forgotten = shard.eraseIfEmpty(entry);
  }
  if (!forgotten.empty()) forgetShortNameKey(forgotten, poolKey);
  if (failure) {
    if (old) logOutLater(std::move(old));
    std::rethrow_exception(failure);
  }
  if (!shortName.empty()) boundShortName(shortName, poolKey);
  co_return lease;  // a replaced session (`old`) is logged out when its last holder lets go
}

asio::awaitable<std::shared_ptr<GroupWiseSession>> SessionPool::logIn(std::string username, std::string password,
                                                                      std::string& shortName) {
  auto session = std::make_shared<GroupWiseSession>(executor_, endpoint_, transport_);
  // Many users type their e-mail address where GroupWise wants the user name. When GroupWise
  // took only the short name the last time, that comes first: each refused login counts towards
  // GroupWise's lockout of the user.
  const std::string fallback = fallbackUserName(username);
  const bool shortFirst = !shortName.empty() && !fallback.empty();
  const std::string& first = shortFirst ? fallback : username;
  const std::string& second = shortFirst ? username : fallback;
  std::exception_ptr refused;
  try {
    co_await session->login(first, password);
    if (!shortFirst) shortName.clear();
    co_return session;
  } catch (...) {
    refused = std::current_exception();
  }
  if (!isStatusError(refused) || second.empty()) std::rethrow_exception(refused);
  co_await session->login(second, password);
  shortName = shortFirst ? std::string() : comparedName(fallback);
  co_return session;
}

// One line a minute at most: a flood of made-up credentials must not flood the output too.
void SessionPool::reportTurnedAway() {
  const std::int64_t now = Clock::now().time_since_epoch().count();
  const std::int64_t minute = std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  std::int64_t last = turnedAwayReportedAt_.load();
  if (last != 0 && now - last < minute) return;
  if (!turnedAwayReportedAt_.compare_exchange_strong(last, now)) return;
  printOutputLine("Anmeldung abgewiesen: schon " + std::to_string(settings_.unknownLogins) +
                  " Anmeldungen mit unbekannten Zugangsdaten unterwegs");
}

// After a login GroupWise took only with the short user name: the name's list gets the key, and
// keeps at most sessionsPerShortName keys. Each further one drops the key used longest ago, like
// drop() but without waiting for the logout: the session is logged out when its last holder lets
// go. Keys are looked at one shard lock at a time.
void SessionPool::boundShortName(const std::string& shortName, const std::string& poolKey) {
  {
    std::lock_guard lock(shortNamesMutex_);
    auto& keys = shortNameKeys_[shortName];
    if (std::find(keys.begin(), keys.end(), poolKey) == keys.end()) keys.push_back(poolKey);
  }
  for (;;) {
    std::vector<std::string> keys;
    {
      std::lock_guard lock(shortNamesMutex_);
      auto listed = shortNameKeys_.find(shortName);
      if (listed == shortNameKeys_.end() || listed->second.size() <= settings_.sessionsPerShortName) return;
      keys = listed->second;
    }
    // A key the pool no longer holds under this short name counts as the oldest: it only leaves
    // the list. One with a login under way is in use and stays; that login bounds the list again.
    std::string oldest;
    auto oldestUse = Clock::time_point::max();
    for (const auto& key : keys) {
      if (key == poolKey) continue;
      Shard& shard = shardOf(key);
      std::lock_guard lock(shard.mutex);
      auto found = shard.keys.find(key);
      auto used = Clock::time_point::min();
      if (found != shard.keys.end() && found->second.shortName == shortName) {
        if (found->second.pending) continue;
        used = found->second.lastUsed;
      }
      if (used < oldestUse) {
        oldest = key;
        oldestUse = used;
      }
    }
    if (oldest.empty()) return;
    KeyState dropped;  // let go of after the lock
    {
      Shard& shard = shardOf(oldest);
      std::lock_guard lock(shard.mutex);
      auto found = shard.keys.find(oldest);
      if (found != shard.keys.end() && found->second.shortName == shortName) {
        if (found->second.pending) return;  // in use again since
        dropped = std::move(found->second);
        shard.keys.erase(found);
      }
    }
    forgetShortNameKey(shortName, oldest);
  }
}

void SessionPool::forgetShortNameKey(const std::string& shortName, const std::string& poolKey) {
  std::lock_guard lock(shortNamesMutex_);
  auto listed = shortNameKeys_.find(shortName);
  if (listed == shortNameKeys_.end()) return;
  std::erase(listed->second, poolKey);
  if (listed->second.empty()) shortNameKeys_.erase(listed);
}

asio::awaitable<void> SessionPool::drop(std::string poolKey, std::shared_ptr<GroupWiseSession> failed) {
  std::shared_ptr<GroupWiseSession> removed;
  std::string forgotten;
  {
    Shard& shard = shardOf(poolKey);
    std::lock_guard lock(shard.mutex);
    auto it = shard.keys.find(poolKey);
    if (it == shard.keys.end()) co_return;
    KeyState& state = it->second;
    // A session that has already been replaced in the pool must not take its successor with it.
    if (failed && state.session && state.session != failed) co_return;
    removed = std::move(state.session);
    if (state.lists) {
      state.lists->forgetFolders();
      // A fresh session may well read the books that this one could not.
      state.lists->forgetBookFailure();
    }
    forgotten = shard.eraseIfEmpty(it);
  }
  if (!forgotten.empty()) forgetShortNameKey(forgotten, poolKey);
  if (removed) co_await removed->logout();
}

std::shared_ptr<UserLists> SessionPool::lists(const std::string& poolKey) {
  UserListsSettings settings{settings_.bookCacheAge, settings_.bookRetryInterval};
  Shard& shard = shardOf(poolKey);
  {
    std::lock_guard lock(shard.mutex);
    if (auto found = shard.keys.find(poolKey); found != shard.keys.end()) {
      KeyState& state = found->second;
      state.lastUsed = Clock::now();
      if (!state.lists) state.lists = std::make_shared<UserLists>(settings);
      return state.lists;
    }
  }
  return std::make_shared<UserLists>(settings);
}

void SessionPool::startSweeping() {
  if (sweeping_.exchange(true)) return;
  sweepTimer_.expires_after(std::min<Clock::duration>(std::chrono::minutes(1), settings_.idleLifetime / 2));
  sweepTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->sweep();
  });
}

// Lets go of what nobody has asked for within the idle lifetime: the session (logged out when
// its last holder lets go) and the lists.
void SessionPool::sweep() {
  std::vector<std::shared_ptr<GroupWiseSession>> idle;
  std::vector<std::pair<std::string, std::string>> forgotten;  // short name, key
  auto now = Clock::now();
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto it = shard.keys.begin(); it != shard.keys.end();) {
      KeyState& state = it->second;
      if (state.pending || now - state.lastUsed < settings_.idleLifetime) {
        ++it;
        continue;
      }
      if (state.session) idle.push_back(std::move(state.session));
      if (!state.shortName.empty()) forgotten.emplace_back(std::move(state.shortName), it->first);
      it = shard.keys.erase(it);
    }
  }
  for (const auto& [shortName, key] : forgotten) forgetShortNameKey(shortName, key);
  idle.clear();  // outside the locks: a last holder's release starts the logout
  sweeping_ = false;
  startSweeping();
}

}  // namespace kw
