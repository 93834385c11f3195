// The folder tree an operation's table line asks for, from the user's cached lists.
#pragma once

#include "ews/folder_tree.hpp"
#include "ews/folder_tree_cache.hpp"
#include "groupwise/session_fwd.hpp"

#include <memory>
#include <string>

namespace kw {

class SessionPool;

// The user's folder tree from the pool's cached lists. A tree is built once per pair of lists
// and kept in `trees` with them, so requests of one user share it until a list is fetched
// anew. Address books that cannot be read leave the book folders out (booksUnknown) instead of
// failing the operation; a lost session fails it, so that the endpoint logs in again.
asio::awaitable<FolderTree> folderTree(SessionPool& pool, FolderTreeCache& trees, std::string key,
                                       std::shared_ptr<GroupWiseSession> session, double maxAge, bool withAddressBooks);

}  // namespace kw
