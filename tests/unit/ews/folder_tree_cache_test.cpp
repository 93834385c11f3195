// The users' folder trees: found only with the very lists they were built from, and gone with
// those lists.
#include "ews/folder_tree_cache.hpp"
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;

TEST(FolderTreeCache, TreesLiveWithTheListsTheyWereMadeFrom) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto [key, session] = harness.run(pool->session("anna", "geheim"));
  std::shared_ptr<UserLists> lists = pool->lists(key);
  auto folders = harness.run(lists->folders(session, 3600));
  auto books = harness.run(lists->books(session));
  FolderTreeCache trees;
  auto tree = [](const FolderList& list) { return std::make_shared<const FolderTree>(*list); };

  EXPECT_FALSE(trees.find(lists, TreeKind::withBooks, folders, &books));
  auto withBooks = tree(folders);
  auto without = tree(folders);
  trees.keep(lists, TreeKind::withBooks, folders, &books, withBooks);
  trees.keep(lists, TreeKind::withoutBooks, folders, nullptr, without);
  EXPECT_EQ(trees.find(lists, TreeKind::withBooks, folders, &books), withBooks);
  EXPECT_EQ(trees.find(lists, TreeKind::withoutBooks, folders, nullptr), without);
  EXPECT_FALSE(trees.find(lists, TreeKind::withoutBooks, folders, &books));

  // A list fetched anew with the same content stays the same snapshot, and what was made from
  // it is still found; a changed list is another snapshot, and nothing made from the old one is.
  auto again = harness.run(lists->folders(session, 0));
  EXPECT_TRUE(again.sameAs(folders));
  EXPECT_EQ(trees.find(lists, TreeKind::withBooks, again, &books), withBooks);
  harness.poa().withMailbox([](fakepoa::Mailbox& m) {
    m.addFolder(*m.user("anna"), fakepoa::Folder{"anna.neu", "Neu", "anna.root", "", "Folder", false});
  });
  auto fresh = harness.run(lists->folders(session, 0));
  EXPECT_NE(fresh, folders);
  EXPECT_FALSE(fresh.sameAs(folders));
  EXPECT_FALSE(trees.find(lists, TreeKind::withBooks, fresh, &books));

  auto renewed = tree(fresh);
  trees.keep(lists, TreeKind::withBooks, fresh, &books, renewed);
  // A request that still holds the old list does not put its tree in place of the current one.
  trees.keep(lists, TreeKind::withBooks, folders, &books, tree(folders));
  auto current = trees.find(lists, TreeKind::withBooks, fresh, &books);
  ASSERT_TRUE(current);
  EXPECT_EQ(current, renewed);
  harness.run(pool->drop(key));
  EXPECT_FALSE(trees.find(lists, TreeKind::withBooks, fresh, &books));
}

}  // namespace
}  // namespace kw
