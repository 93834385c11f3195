/*
 * Gets the user's folder tree by fetching the lists first and then asking the cache for a tree
 * built from just these lists. On a miss the tree is built, kept under the same lists and kind,
 * and returned as a copy.
 */
#include "ews/operations/request_tree.hpp"

#include "groupwise/session.hpp"
#include "groupwise/session_pool.hpp"

#include <optional>
#include <vector>

namespace kw {

asio::awaitable<FolderTree> folderTree(SessionPool& pool, FolderTreeCache& trees, std::string key,
                                       std::shared_ptr<GroupWiseSession> session, double maxAge,
                                       bool withAddressBooks) {
  std::shared_ptr<UserLists> lists = pool.lists(key);
  // A failing folder list fails the operation before the address books are asked for.
  FolderList folders = co_await lists->folders(session, maxAge);
  std::optional<BookList> books;
  if (withAddressBooks) books = co_await lists->readableBooks(session);
  // Null both when the books were not asked for and when they could not be read. The kind tells
  // the two apart, so the cache must be given both.
  const BookList* bookList = books ? &*books : nullptr;
  TreeKind kind = !withAddressBooks ? TreeKind::withoutBooks : books ? TreeKind::withBooks : TreeKind::booksUnknown;
  if (auto kept = trees.find(lists, kind, folders, bookList)) co_return *kept;

  const std::string email = session->email();
  auto tree = std::make_shared<const FolderTree>(
      kind == TreeKind::withBooks      ? FolderTree(folders, *books, email)
      : kind == TreeKind::withoutBooks ? FolderTree(folders, std::vector<GWAddressBook>{}, email)
                                       : FolderTree::withBooksUnknown(folders, email));
  trees.keep(lists, kind, folders, bookList, tree);
  co_return *tree;
}

}  // namespace kw
