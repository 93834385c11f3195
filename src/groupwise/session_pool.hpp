// The sessions of all users: one logged-in GroupWise session per user name and password, shared
// by all requests with those credentials, and the folder and address-book lists nearly every
// EWS operation needs.
#pragma once

#include "groupwise/session.hpp"
#include "platform/actor.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

struct SessionPoolSettings {
  // How long a pooled session is handed out after GroupWise last accepted its credentials; then
  // the next request logs in again, so a password GroupWise no longer accepts stops working.
  std::chrono::steady_clock::duration sessionLifetime = std::chrono::minutes(15);
  // How long the address-book list is reused.
  std::chrono::steady_clock::duration bookCacheAge = std::chrono::seconds(300);
  http::HttpsClientSettings transport;  // of every session's HTTPS client
};

struct PooledSession {
  std::string key;  // the pool key of the credentials
  std::shared_ptr<GroupWiseSession> session;
};

// An actor, made once with std::make_shared. A session handed out stays usable as long as its
// holder keeps it, also after the pool has replaced it; a replaced session is logged out when
// its last holder lets it go. Logins run in tasks of the pool, so they finish (and their
// session is pooled) even when the request that started them has gone away.
class SessionPool : public Actor, public std::enable_shared_from_this<SessionPool> {
 public:
  SessionPool(const asio::any_io_executor& executor, std::string endpoint, std::shared_ptr<const GroupWiseTLS> tls,
              SessionPoolSettings settings = {});
  ~SessionPool();

  // Lower-case hex SHA-256 of the lower-cased user name, one NUL byte and the password.
  static std::string key(std::string_view username, std::string_view password);

  // The session for these credentials, logging in when the pool holds none that is fresh
  // enough; concurrent callers with the same credentials share one login. A login refused
  // with a GroupWise status is retried once with the part of an e-mail-style user name before
  // "@". Throws the login's error (GroupWiseError, XMLTreeError).
  asio::awaitable<PooledSession> session(std::string username, std::string password);

  // Removes the key's session and logs it out (holders then get noSession), and forgets its
  // folder list. Never fails.
  // With `failed`, only when the pool still holds that very session: one that was already
  // replaced (after the pool's lifetime bound) must not take its successor with it.
  asio::awaitable<void> drop(std::string key, std::shared_ptr<GroupWiseSession> failed = nullptr);

  // The folder list, fetched with `session` unless one younger than `maxAgeSeconds` is cached
  // (0: always fetched). Throws the fetch's error; an older list stays cached.
  asio::awaitable<std::vector<GWFolder>> folders(std::string key, std::shared_ptr<GroupWiseSession> session,
                                                 double maxAgeSeconds);

  // The address-book list, fetched with `session` unless the cached one is young enough. A
  // failed fetch is not remembered: the last good list is returned when there is one, else the
  // fetch's error is thrown (for this request only; the next one asks GroupWise again).
  asio::awaitable<std::vector<GWAddressBook>> books(std::string key, std::shared_ptr<GroupWiseSession> session);

  // Forgets the cached address-book list (after a book was created).
  asio::awaitable<void> forgetBooks(std::string key);

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<GroupWiseSession> session;
    Clock::time_point acceptedAt;  // when GroupWise last accepted the credentials
  };
  template <class List>
  struct Cached {
    Clock::time_point fetchedAt;
    List list;
  };
  using Login = SharedOutcome<std::shared_ptr<GroupWiseSession>>;

  asio::awaitable<std::shared_ptr<GroupWiseSession>> logIn(std::string username, std::string password);
  asio::awaitable<std::shared_ptr<GroupWiseSession>> loginTask(std::string key, std::string username,
                                                               std::string password);

  std::string endpoint_;
  std::shared_ptr<const GroupWiseTLS> tls_;
  SessionPoolSettings settings_;
  // Touched only on the strand.
  std::map<std::string, Entry> entries_;
  std::map<std::string, std::shared_ptr<Login>> pending_;
  std::map<std::string, Cached<std::vector<GWFolder>>> folderCache_;
  std::map<std::string, Cached<std::vector<GWAddressBook>>> bookCache_;
};

}  // namespace kw
