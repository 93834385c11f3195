// One user's folder list and address-book list, which nearly every EWS operation needs: fetched
// from GroupWise and kept for a while. The session pool holds one per key and lets go of it with
// the key; a fetch under way keeps the one it began on, so that what it brings after its key has
// gone (or gone and come back) lands in lists nobody finds any more.
#pragma once

#include "groupwise/contacts.hpp"
#include "groupwise/limits.hpp"
#include "groupwise/models.hpp"
#include "groupwise/session_fwd.hpp"
#include "platform/snapshot.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kw {

// The lists as they are handed out: immutable, shared by every request of the user until the
// next fetch replaces them.
using FolderList = Snapshot<std::vector<GWFolder>>;
using BookList = Snapshot<std::vector<GWAddressBook>>;

struct UserListsSettings {
  // How long the address-book list is reused.
  std::chrono::steady_clock::duration bookCacheAge = limits::bookCacheAge;
  // After a failed address-book fetch, GroupWise is asked again only after this long; until
  // then the last good list is used, or, without one, the books count as unknown.
  std::chrono::steady_clock::duration bookRetryInterval = limits::bookRetryInterval;
};

// Made with std::make_shared. Thread-safe: its mutex is held only for a lookup or an update,
// never across a wait. The caller of a fetch holds the lists (a shared_ptr) until its awaitable
// has finished, which a plain `co_await` does.
class UserLists : public std::enable_shared_from_this<UserLists> {
 public:
  explicit UserLists(UserListsSettings settings = {}) : settings_(settings) {}

  // The folder list, fetched with `session` unless one younger than `maxAgeSeconds` is cached
  // (0: always fetched). A fetched list equal to the cached one is handed out as the cached
  // snapshot, so what was derived from it stays found. Throws the fetch's error; an older list
  // stays cached. A fetch whose answer arrives after that of a fetch begun later hands its list
  // to its caller but does not cache it.
  asio::awaitable<FolderList> folders(std::shared_ptr<GroupWiseSession> session, double maxAgeSeconds);

  // The address-book list, fetched with `session` unless the cached one is young enough. A
  // failed fetch is never taken for "no address books": the last good list is returned when
  // there is one; without one the books are unknown and the fetch's error is thrown (the
  // caller goes on without them). After a failure GroupWise is asked again only after
  // bookRetryInterval; meanwhile the stored error (or the last good list) comes at once.
  asio::awaitable<BookList> books(std::shared_ptr<GroupWiseSession> session);
  // The same, with books that cannot be read given as none (the caller leaves the book folders
  // out); only a lost session is thrown, so that the caller logs in again.
  asio::awaitable<std::optional<BookList>> readableBooks(std::shared_ptr<GroupWiseSession> session);

  // Forgets the cached address-book list (after a book was created). A fetch that began before
  // may have missed what made it (a book just created), so its list is not kept.
  void forgetBooks();
  // What goes with a session that GroupWise no longer serves: the folder list, and the memory of
  // a failed book fetch (a fresh session may well read the books this one could not).
  void forgetFolders();
  void forgetBookFailure();

  // Whether these are the very snapshots held now (`books`: none for a value made without them).
  bool holds(const FolderList& folders, const BookList* books) const;
  // Whether nothing is cached, neither list nor failure.
  bool empty() const;

 private:
  using Clock = std::chrono::steady_clock;
  template <class List>
  struct Cached {
    Clock::time_point fetchedAt;
    List list;
  };

  UserListsSettings settings_;
  mutable std::mutex mutex_;
  std::optional<Cached<FolderList>> folders_;
  std::string foldersDigest_;  // of the GroupWise answer `folders_` was read from
  // Numbers the folder-list fetches in the order they begin. Answers can arrive out of that
  // order: a list never replaces one whose fetch began later.
  std::uint64_t folderFetches_ = 0;
  std::uint64_t foldersFetch_ = 0;  // the number of the fetch `folders_` came from
  std::optional<Cached<BookList>> books_;
  std::optional<Clock::time_point> booksFailedAt_;
  std::exception_ptr booksFailure_;
  std::uint64_t booksForgotten_ = 0;  // forgetBooks() calls
};

}  // namespace kw
