/*
 * Lets coroutines that want the same folder tree share one call of `fetch`. A caller looks first
 * for a finished tree of its round, then for a fetch under way with its key and session. Finding
 * neither, it fetches itself, leaves the tree or the error in the shared Pending and wakes the
 * waiters, which read it there.
 */
#include "ews/notifications/shared_fetch.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <vector>

namespace kw {

struct SharedFolderFetch::Pending {
  std::shared_ptr<const void> session;
  bool done = false;
  std::optional<FolderTree> tree;
  std::exception_ptr error;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;  // each on its waiter's executor
};

asio::awaitable<FolderTree> SharedFolderFetch::fetch(std::string key, std::shared_ptr<const void> session, Fetch fetch,
                                                     std::optional<std::int64_t> round) {
  auto executor = co_await asio::this_coro::executor;
  const std::pair<std::string, const void*> slotKey(std::move(key), session.get());
  std::shared_ptr<Pending> pending;
  std::shared_ptr<asio::steady_timer> wake;
  // Owners are compared, not addresses: two pointers share an owner when neither orders before the
  // other, which also works once the weak one has expired.
  const auto sameOwner = [](const std::weak_ptr<const void>& a, const std::shared_ptr<const void>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  };
  std::optional<FolderTree> ofThisRound;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(finished_, [](const auto& entry) { return entry.second.session.expired(); });
    auto done = round ? finished_.find(slotKey) : finished_.end();
    if (done != finished_.end() && done->second.round == *round && sameOwner(done->second.session, session))
      ofThisRound = done->second.tree;
  }
  if (ofThisRound) co_return std::move(*ofThisRound);
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Pending>& slot = pending_[slotKey];
    if (slot) {
      // This timer never runs out by itself; the fetching coroutine ends the wait by moving the
      // expiry.
      wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
      slot->waiters.push_back(wake);
    } else {
      slot = std::make_shared<Pending>();
      // `session` is empty from here on, so the code below uses `pending->session`.
      slot->session = std::move(session);
    }
    pending = slot;
  }

  if (!wake) {
    // This poll fetches for everyone who comes while it runs.
    std::optional<FolderTree> tree;
    std::exception_ptr error;
    try {
      tree.emplace(co_await fetch());
    } catch (...) {
      // Held back rather than thrown here, so that the waiters are woken on failure too.
      error = std::current_exception();
    }
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
      // Result, waiter list and removal change under one lock: a later caller finds no slot and
      // starts anew instead of joining a list already woken.
      std::lock_guard lock(mutex_);
      pending->done = true;
      pending->tree = tree;
      pending->error = error;
      // A failure is not kept, so a later poll of the same round fetches again.
      if (round && tree) finished_.insert_or_assign(slotKey, Finished{*round, pending->session, *tree});
      waiters = std::move(pending->waiters);
      if (auto it = pending_.find(slotKey); it != pending_.end() && it->second == pending) pending_.erase(it);
    }
    // An expiry in the past also wakes a waiter that has not begun to wait yet.
    for (auto& waiter : waiters)
      asio::post(waiter->get_executor(), [waiter] { waiter->expires_at(asio::steady_timer::time_point::min()); });
    if (error) std::rethrow_exception(error);
    co_return std::move(*tree);
  }

  boost::system::error_code ignored;
  // Moving the expiry cancels a wait in progress with an error, so the code is ignored and `done`
  // decides.
  co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::optional<FolderTree> tree;
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    if (!pending->done) error = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    else if (pending->error) error = pending->error;
    else tree = pending->tree;
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(*tree);
}

std::size_t SharedFolderFetch::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace kw
