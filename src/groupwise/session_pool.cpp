#include "groupwise/session_pool.hpp"

#include "error_text.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/folders_and_items.hpp"
#include "output_line.hpp"

#include "platform/text.hpp"
#include "platform/tls.hpp"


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

// The first non-empty piece of the user name split at "@"; "" when it holds no such piece.
std::string shortUserName(std::string_view username) {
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

std::string bookLine(const std::vector<GWAddressBook>& books) {
  std::string line = "Adressbücher: ";
  for (std::size_t i = 0; i < books.size(); ++i) {
    if (i > 0) line += "; ";
    line += books[i].name;
    if (books[i].personal) line += std::string(" (persönlich") + (books[i].frequent ? ", häufig" : "") + ")";
  }
  return line;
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
  return std::shared_ptr<GroupWiseSession>(raw, [session = std::move(session)](GroupWiseSession*) mutable {
    logOutLater(std::move(session));
  });
}

}  // namespace

SessionPool::SessionPool(const asio::any_io_executor& executor, std::string endpoint,
                         std::shared_ptr<const GroupWiseTLS> tls, SessionPoolSettings settings)
    : Actor(executor), endpoint_(std::move(endpoint)), tls_(std::move(tls)), settings_(settings) {}

SessionPool::~SessionPool() = default;

std::string SessionPool::key(std::string_view username, std::string_view password) {
  std::string credentials = unicodeLower(username);
  credentials += '\0';
  credentials += password;
  return net::sha256Hex(credentials);
}

asio::awaitable<PooledSession> SessionPool::session(std::string username, std::string password) {
  return onStrand([this, username = std::move(username),
                   password = std::move(password)]() -> asio::awaitable<PooledSession> {
    std::string poolKey = key(username, password);
    if (auto it = entries_.find(poolKey);
        it != entries_.end() && Clock::now() - it->second.acceptedAt < settings_.sessionLifetime)
      co_return PooledSession{poolKey, it->second.session};

    std::shared_ptr<Login> login;
    if (auto it = pending_.find(poolKey); it != pending_.end()) {
      login = it->second;
    } else {
      login = Login::start(strand(), [self = shared_from_this(), poolKey, username, password] {
        return self->loginTask(poolKey, username, password);
      });
      pending_[poolKey] = login;
    }
    auto session = co_await login->wait();
    co_return PooledSession{poolKey, std::move(session)};
  });
}

// Runs on the strand, in a task of its own; stores its outcome itself, so that it counts even
// when every request waiting for it has gone.
asio::awaitable<std::shared_ptr<GroupWiseSession>> SessionPool::loginTask(std::string poolKey, std::string username,
                                                                          std::string password) {
  std::shared_ptr<GroupWiseSession> session;
  std::exception_ptr failure;
  try {
    session = co_await logIn(username, password);
  } catch (...) {
    failure = std::current_exception();
  }
  pending_.erase(poolKey);
  if (failure) {
    // GroupWise no longer accepts these credentials: the session it accepted earlier must not
    // serve anybody either.
    if (isStatusError(failure)) {
      if (auto it = entries_.find(poolKey); it != entries_.end()) {
        auto old = std::move(it->second.session);
        entries_.erase(it);
        folderCache_.erase(poolKey);
        logOutLater(std::move(old));
      }
    }
    std::rethrow_exception(failure);
  }
  auto lease = leaseOf(std::move(session));
  entries_[poolKey] = Entry{lease, Clock::now()};
  co_return lease;
}

asio::awaitable<std::shared_ptr<GroupWiseSession>> SessionPool::logIn(std::string username, std::string password) {
  auto session = std::make_shared<GroupWiseSession>(strand().get_inner_executor(), endpoint_, tls_, settings_.transport);
  std::exception_ptr refused;
  try {
    co_await session->login(username, password);
    co_return session;
  } catch (...) {
    refused = std::current_exception();
  }
  // Many users type their e-mail address where GroupWise wants the user name.
  std::string shortName = username.find('@') != std::string::npos ? shortUserName(username) : std::string();
  if (!isStatusError(refused) || shortName.empty()) std::rethrow_exception(refused);
  co_await session->login(shortName, password);
  co_return session;
}

asio::awaitable<void> SessionPool::drop(std::string poolKey, std::shared_ptr<GroupWiseSession> failed) {
  return onStrand([this, poolKey = std::move(poolKey), failed = std::move(failed)]() -> asio::awaitable<void> {
    auto it = entries_.find(poolKey);
    // A session that has already been replaced in the pool must not take its successor with it.
    if (failed && it != entries_.end() && it->second.session != failed) co_return;
    if (it != entries_.end()) {
      auto session = std::move(it->second.session);
      entries_.erase(it);
      co_await session->logout();
    }
    folderCache_.erase(poolKey);
  });
}

asio::awaitable<std::vector<GWFolder>> SessionPool::folders(std::string poolKey,
                                                            std::shared_ptr<GroupWiseSession> session,
                                                            double maxAgeSeconds) {
  return onStrand([this, poolKey = std::move(poolKey), session = std::move(session),
                   maxAgeSeconds]() -> asio::awaitable<std::vector<GWFolder>> {
    if (auto it = folderCache_.find(poolKey); it != folderCache_.end()) {
      double age = std::chrono::duration<double>(Clock::now() - it->second.fetchedAt).count();
      if (maxAgeSeconds > age) co_return it->second.list;
    }
    auto list = co_await gw::folders(*session);
    folderCache_[poolKey] = {Clock::now(), list};
    co_return list;
  });
}

asio::awaitable<std::vector<GWAddressBook>> SessionPool::books(std::string poolKey,
                                                               std::shared_ptr<GroupWiseSession> session) {
  return onStrand([this, poolKey = std::move(poolKey),
                   session = std::move(session)]() -> asio::awaitable<std::vector<GWAddressBook>> {
    if (auto it = bookCache_.find(poolKey);
        it != bookCache_.end() && Clock::now() - it->second.fetchedAt < settings_.bookCacheAge)
      co_return it->second.list;

    std::vector<GWAddressBook> list;
    std::exception_ptr failure;
    try {
      list = co_await gw::addressBooks(*session);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      printOutputLine("Adressbücher nicht lesbar: " + errorText(failure));
      // An empty list here would read as "no address books": contact folders would vanish from
      // Outlook and a second personal book would be made. Keep the last good list, or fail.
      if (auto it = bookCache_.find(poolKey); it != bookCache_.end()) co_return it->second.list;
      std::rethrow_exception(failure);
    }
    printOutputLine(bookLine(list));
    bookCache_[poolKey] = {Clock::now(), list};
    co_return list;
  });
}

asio::awaitable<void> SessionPool::forgetBooks(std::string poolKey) {
  return onStrand([this, poolKey = std::move(poolKey)]() -> asio::awaitable<void> {
    bookCache_.erase(poolKey);
    co_return;
  });
}

}  // namespace kw
