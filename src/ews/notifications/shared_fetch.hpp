// Polls of one user's streams that fall together share one folder-list fetch. A user may have
// several streams open (several Outlooks, or streams opened together after a restart); without
// sharing, each of their polls would send GroupWise the same question at the same moment, and
// each concurrent question costs a connection of its own to the POA.
//
// A fetch under way is shared: a poll that starts while another poll of the same user with the
// same session is fetching waits for that fetch, so what it sees is at most one round trip older
// than a fetch of its own. A finished fetch is reused only by polls of the same round of the
// account's poll schedule (see poll_schedule.hpp), which are polls of one moment that merely woke
// a little apart. Polls with different sessions never share: a stream holding a session
// GroupWise has forgotten must not hand its failure to a stream that already holds the new one.
#pragma once

#include "ews/folder_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kw {

namespace asio = boost::asio;

class SharedFolderFetch {
 public:
  using Fetch = std::function<asio::awaitable<FolderTree>()>;

  // The result of `fetch`, or of the fetch of `key` with `session` (the one `fetch` runs with)
  // already under way, or of the successful one of the same `round` (none: not on the schedule,
  // as a stream's first look). Throws what that fetch throws. Call it from a coroutine on a
  // strand (as every connection's is): the waiter is woken through its own executor.
  asio::awaitable<FolderTree> fetch(std::string key, std::shared_ptr<const void> session, Fetch fetch,
                                    std::optional<std::int64_t> round = std::nullopt);

  // Fetches under way (for tests).
  std::size_t pending() const;

 private:
  struct Pending;
  mutable std::mutex mutex_;  // guards pending_ and every Pending; never held across a wait
  // By pool key and session; the Pending holds its session, so the address cannot be reused
  // by another session while the entry exists.
  std::map<std::pair<std::string, const void*>, std::shared_ptr<Pending>> pending_;
  // The last successful fetch of a round, by the same key. It does not keep its session alive:
  // an entry whose session has gone is dropped, and a new session at the same address is told
  // apart by its owner.
  struct Finished {
    std::int64_t round = 0;
    std::weak_ptr<const void> session;
    FolderTree tree;
  };
  std::map<std::pair<std::string, const void*>, Finished> finished_;
};

}  // namespace kw
