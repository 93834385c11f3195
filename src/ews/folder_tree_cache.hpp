// The users' folder trees, built once per pair of lists instead of once per request: a tree is
// found only while its user's lists are the very snapshots it was built from, so a list fetched
// anew with other content (or forgotten with its session) is never answered from an old tree.
#pragma once

#include "ews/folder_tree.hpp"
#include "ews/limits.hpp"
#include "groupwise/user_lists.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kw {

// The kinds of tree a request may need; a user has at most one of each at a time.
enum class TreeKind { withoutBooks, withBooks, booksUnknown };

// Thread-safe: sharded like the session pool, each shard behind a mutex held only for a lookup
// or an update.
class FolderTreeCache {
 public:
  // Trees kept per user: one per kind, with room.
  static constexpr std::size_t treesPerUser = limits::folderTreesPerUser;

  // The tree of `kind` built from `folders` and `books` (none: built without them), while
  // `owner` still holds those very snapshots; else none.
  std::shared_ptr<const FolderTree> find(const std::shared_ptr<const UserLists>& owner, TreeKind kind,
                                         const FolderList& folders, const BookList* books) const;
  // Keeps `tree`, built from these snapshots, in place of the owner's tree of that kind, and
  // lets go of the owner's trees made from lists it no longer holds. Only while `owner` holds
  // them: a request that fetched an older list than the one a later request kept would put a
  // stale tree in place of the current one.
  void keep(const std::shared_ptr<const UserLists>& owner, TreeKind kind, const FolderList& folders,
            const BookList* books, std::shared_ptr<const FolderTree> tree);

 private:
  struct Entry {
    TreeKind kind;
    FolderList folders;
    std::optional<BookList> books;
    std::shared_ptr<const FolderTree> tree;

    bool madeFrom(const FolderList& otherFolders, const BookList* otherBooks) const {
      return folders.sameAs(otherFolders) && books.has_value() == (otherBooks != nullptr) &&
             (!otherBooks || books->sameAs(*otherBooks));
    }
  };
  struct Owned {
    std::weak_ptr<const UserLists> owner;  // a new UserLists at the same address is another owner
    std::vector<Entry> entries;            // oldest first
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<const UserLists*, Owned> owners;
  };
  static constexpr std::size_t shardCount = 16;

  Shard& shardOf(const UserLists* owner) const;

  mutable std::array<Shard, shardCount> shards_;
};

}  // namespace kw
