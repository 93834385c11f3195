#include "ews/folder_tree_cache.hpp"

#include <algorithm>
#include <functional>

namespace kw {

FolderTreeCache::Shard& FolderTreeCache::shardOf(const UserLists* owner) const {
  return shards_[std::hash<const UserLists*>{}(owner) % shardCount];
}

std::shared_ptr<const FolderTree> FolderTreeCache::find(const std::shared_ptr<const UserLists>& owner, TreeKind kind,
                                                        const FolderList& folders, const BookList* books) const {
  if (!owner || !owner->holds(folders, books)) return nullptr;
  Shard& shard = shardOf(owner.get());
  std::lock_guard lock(shard.mutex);
  auto found = shard.owners.find(owner.get());
  if (found == shard.owners.end() || found->second.owner.lock() != owner) return nullptr;
  for (const auto& entry : found->second.entries)
    if (entry.kind == kind && entry.madeFrom(folders, books)) return entry.tree;
  return nullptr;
}

void FolderTreeCache::keep(const std::shared_ptr<const UserLists>& owner, TreeKind kind, const FolderList& folders,
                           const BookList* books, std::shared_ptr<const FolderTree> tree) {
  if (!owner || !owner->holds(folders, books)) return;
  Shard& shard = shardOf(owner.get());
  std::lock_guard lock(shard.mutex);
  // Owners that have gone take their trees, and the lists these hold, with them.
  std::erase_if(shard.owners, [](const auto& owned) { return owned.second.owner.expired(); });
  Owned& owned = shard.owners[owner.get()];
  if (owned.owner.lock() != owner) owned = Owned{owner, {}};
  // Trees made from lists since replaced are no longer found; drop them, so that they do not
  // hold the old lists.
  std::erase_if(owned.entries, [&](const Entry& entry) {
    const BookList* entryBooks = entry.books ? &*entry.books : nullptr;
    return entry.kind == kind || !owner->holds(entry.folders, entryBooks);
  });
  if (owned.entries.size() >= treesPerUser) owned.entries.erase(owned.entries.begin());
  owned.entries.push_back(
      Entry{kind, folders, books ? std::optional<BookList>(*books) : std::nullopt, std::move(tree)});
}

}  // namespace kw
