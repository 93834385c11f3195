// The sessions of all users: one logged-in GroupWise session per user name and password, shared
// by all requests with those credentials, and with each key the user's lists (UserLists).
#pragma once

#include "groupwise/limits.hpp"
#include "groupwise/session.hpp"
#include "groupwise/user_lists.hpp"
#include "platform/actor.hpp"
#include "platform/slots.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kw {

struct SessionPoolSettings {
  // How long a pooled session is handed out after GroupWise last accepted its credentials; then
  // the next request logs in again, so a password GroupWise no longer accepts stops working.
  std::chrono::steady_clock::duration sessionLifetime = limits::sessionLifetime;
  // A session nobody has asked for this long is logged out, and its key's lists are forgotten.
  std::chrono::steady_clock::duration idleLifetime = limits::idleLifetime;
  // How long the address-book list is reused.
  std::chrono::steady_clock::duration bookCacheAge = limits::bookCacheAge;
  // After a failed address-book fetch, GroupWise is asked again only after this long; until
  // then the last good list is used, or, without one, the books count as unknown.
  std::chrono::steady_clock::duration bookRetryInterval = limits::bookRetryInterval;
  // Sessions kept per short user name (lower-cased) for longer names GroupWise took only as that
  // short name (see session()): "anna@1", "anna@2", ... with anna's password would otherwise
  // each hold a session and lists of their own. Beyond it the name used longest ago goes.
  std::size_t sessionsPerShortName = limits::sessionsPerShortName;
  // Logins at once of credentials that are neither vouched for by the caller nor held by the
  // pool (see session()): new users, but also guesses and made-up names, which anyone can send
  // by the thousand. They share the POA connections with every logged-in user's calls, so they
  // get a part of them (startup gives them a quarter of transport.maxConnections). A login beyond
  // the bound waits up to unknownLoginWait for one to end, and is then turned away.
  std::size_t unknownLogins = limits::unknownLogins;
  std::chrono::steady_clock::duration unknownLoginWait = limits::unknownLoginWait;
  // The one HTTPS client all sessions of the pool share.
  http::HttpsClientSettings transport;
};

struct PooledSession {
  std::string key;  // the pool key of the credentials
  std::shared_ptr<GroupWiseSession> session;
};

// Thrown by SessionPool::session() for a login turned away because too many logins of unknown
// credentials are under way: nothing is known about the credentials, so it is answered like a
// login held back for now, and counts as no refusal.
class TooManyLogins : public std::runtime_error {
 public:
  TooManyLogins() : std::runtime_error("zu viele Anmeldungen gleichzeitig") {}
};

// Made once with std::make_shared. Thread-safe: the pool's state sits in shards chosen by the
// pool key, each behind a mutex held only for a lookup or an update, never across a wait, so
// requests of different users never meet and requests of one user meet only for moments.
//
// What it promises: concurrent requests with the same credentials share one login; a session
// handed out stays usable as long as its holder keeps it, also after the pool has replaced it;
// a replaced session is logged out when its last holder lets it go; a login GroupWise refuses
// drops the key's session at once. Logins run in tasks of their own, so they finish (and their
// session is pooled) even when every request that waited for them has gone; a waiting request
// that is cancelled stops waiting at once.
class SessionPool : public std::enable_shared_from_this<SessionPool> {
 public:
  SessionPool(const asio::any_io_executor& executor, std::string endpoint, std::shared_ptr<const GroupWiseTLS> tls,
              SessionPoolSettings settings = {});
  ~SessionPool();

  // Lower-case hex SHA-256 of the user name as GroupWise compares it (comparedName), one NUL byte
  // and the password.
  static std::string key(std::string_view username, std::string_view password);
  // A user name as GroupWise compares it at login: without the blanks around it, lower-cased.
  // " Anna" and "anna  " are one user there, and so they are here.
  static std::string comparedName(std::string_view username);
  // The user name a refused login is tried again with: the first non-empty piece of an
  // e-mail-style name before "@"; empty for a name without "@" or without such a piece.
  static std::string fallbackUserName(std::string_view username);

  // The session for these credentials, logging in when the pool holds none that is fresh
  // enough (nor one GroupWise has forgotten); concurrent callers with the same credentials share
  // one login. A login refused with a GroupWise status is retried once with the part of an
  // e-mail-style user name before "@"; the session is then kept under the name given all the
  // same (so that it finds it again without a second login), for a few such names per short
  // name, and its next login tries the short name first. Throws the login's error
  // (GroupWiseError, XMLTreeError).
  asio::awaitable<PooledSession> session(std::string username, std::string password);
  // The same with the pool key of these credentials already computed (key(username, password)):
  // the EWS endpoint needs it before the login, for the throttle. `knownGood`: the caller knows
  // GroupWise accepted these credentials lately (the login throttle does). A login of other
  // credentials, unless the pool holds a session for them (one past its lifetime), takes one of
  // unknownLogins slots first and throws TooManyLogins when none comes free in time.
  asio::awaitable<PooledSession> session(std::string username, std::string password, std::string poolKey,
                                         bool knownGood = false);

  // Removes the key's session and logs it out (holders then get noSession), and forgets its
  // folder list. Never fails.
  // With `failed`, only when the pool still holds that very session: one that was already
  // replaced (after the pool's lifetime bound) must not take its successor with it.
  asio::awaitable<void> drop(std::string key, std::shared_ptr<GroupWiseSession> failed = nullptr);

  // The lists of the key, held as long as the key is: dropped with its session by drop() and
  // by the idle sweep. For a key the pool does not hold, lists of their own that nobody else
  // finds (what is fetched with them is handed to the caller, not kept). Never none.
  std::shared_ptr<UserLists> lists(const std::string& key);

  // The shared client's figures (benchmarks and diagnostics).
  http::HttpsClient::Statistics transportStatistics() const { return transport_->statistics(); }
  // Keys the pool holds anything for (tests and diagnostics).
  std::size_t keyCount() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Login = SharedOutcome<std::shared_ptr<GroupWiseSession>>;
  // Everything the pool keeps for one key.
  struct KeyState {
    std::shared_ptr<GroupWiseSession> session;
    Clock::time_point acceptedAt;  // when GroupWise last accepted the credentials
    Clock::time_point lastUsed;
    std::shared_ptr<Login> pending;    // the login under way
    std::shared_ptr<UserLists> lists;  // made when first asked for
    // As compared (comparedName), when GroupWise took the credentials only with the short user
    // name: the key is then on that name's list (shortNameKeys_), and a new login tries that
    // name first. GroupWise counts a refused login towards its lockout of the user.
    std::string shortName;

    // The name form GroupWise took outlives a dropped session: the next login needs it. The idle
    // sweep bounds how long it is kept.
    bool holdsNothing() const { return !session && !pending && (!lists || lists->empty()) && shortName.empty(); }
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, KeyState> keys;
    // Erases the key when it holds nothing any more. Gives the short name it was kept under
    // (empty when none, or when the key stays), to be forgotten after the lock.
    std::string eraseIfEmpty(std::unordered_map<std::string, KeyState>::iterator entry) {
      if (!entry->second.holdsNothing()) return {};
      std::string shortName = std::move(entry->second.shortName);
      keys.erase(entry);
      return shortName;
    }
  };
  static constexpr std::size_t shardCount = 16;

  Shard& shardOf(const std::string& key) const;
  // Sets `shortName` (as compared) when GroupWise took only the short user name, and tries that
  // first when it is already set (GroupWise took it the last time).
  asio::awaitable<std::shared_ptr<GroupWiseSession>> logIn(std::string username, std::string password,
                                                           std::string& shortName);
  asio::awaitable<std::shared_ptr<GroupWiseSession>> loginTask(std::string key, std::string username,
                                                               std::string password, std::string shortName,
                                                               Slots::Slot slot);
  void boundShortName(const std::string& shortName, const std::string& poolKey);
  void forgetShortNameKey(const std::string& shortName, const std::string& poolKey);
  void reportTurnedAway();
  void startSweeping();
  void sweep();

  asio::any_io_executor executor_;
  std::string endpoint_;
  SessionPoolSettings settings_;
  std::shared_ptr<http::HttpsClient> transport_;
  mutable std::array<Shard, shardCount> shards_;
  std::shared_ptr<Slots> unknownLogins_;
  std::atomic<std::int64_t> turnedAwayReportedAt_{0};  // steady clock ticks of the last such line
  // The keys logged in with each short user name (lower-cased) in place of the name given. Its
  // mutex is never held together with a shard's; it is taken only when a login ends or a key
  // goes, never on a request's way to a pooled session.
  std::mutex shortNamesMutex_;
  std::unordered_map<std::string, std::vector<std::string>> shortNameKeys_;
  std::atomic<bool> sweeping_{false};
  asio::steady_timer sweepTimer_;  // touched only by startSweeping() once and then by sweep()
};

}  // namespace kw
