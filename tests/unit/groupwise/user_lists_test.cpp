// A user's folder and address-book lists against the fake POA: the caches, fetches answered out
// of order or across a forget, the address-book fetch that must not turn a failure into "no
// address books".
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace kw {
namespace {

using testing_poa::holdAnswers;
using testing_poa::PoaHarness;
using testing_poa::statusFault;
using Fault = fakepoa::Fault;

TEST(UserLists, FolderListIsCachedByTheCallersAge) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto [key, session] = harness.run(pool->session("anna", "geheim"));
  auto fetches = [&] { return harness.requests("getFolderListRequest").size(); };

  auto first = harness.run(pool->lists(key)->folders(session, 10));
  harness.run(pool->lists(key)->folders(session, 10));
  EXPECT_EQ(fetches(), 1u);
  harness.run(pool->lists(key)->folders(session, 0));
  harness.run(pool->lists(key)->folders(session, 0));
  EXPECT_EQ(fetches(), 3u);

  // A failed fetch fails its caller and leaves the older list for the next one.
  harness.poa().setFault("getFolderListRequest", statusFault(53505), 1);
  EXPECT_THROW(harness.run(pool->lists(key)->folders(session, 0)), GroupWiseError);
  EXPECT_EQ(harness.run(pool->lists(key)->folders(session, 3600)), first);
  EXPECT_EQ(fetches(), 4u);
}

// A fetch that GroupWise answered before a folder was made, but whose answer arrives after a
// later fetch's, must not put the older list back: the new folder would stay out of sight until
// the list ages out.
TEST(UserLists, AFolderListAnsweredEarlierNeverReplacesOneAskedForLater) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto [key, session] = harness.run(pool->session("anna", "geheim"));
  auto holds = [](const FolderList& list, const std::string& name) {
    return std::any_of(list->begin(), list->end(), [&](const GWFolder& f) { return f.name == name; });
  };
  Fault held;
  held.kind = Fault::Kind::gateAnswered;
  harness.poa().setFault("getFolderListRequest", held, 1);
  auto early = asio::co_spawn(harness.executor(), pool->lists(key)->folders(session, 0), asio::use_future);
  ASSERT_TRUE(harness.waitForRequests("getFolderListRequest", 1));
  harness.poa().withMailbox([](fakepoa::Mailbox& m) {
    m.addFolder(*m.user("anna"), fakepoa::Folder{"", "Neu", "anna.root", "", "Folder", false});
  });

  EXPECT_TRUE(holds(harness.run(pool->lists(key)->folders(session, 0)), "Neu"));
  harness.poa().releaseGate();
  EXPECT_FALSE(holds(early.get(), "Neu"));  // its caller gets what GroupWise answered it
  EXPECT_TRUE(holds(harness.run(pool->lists(key)->folders(session, 3600)), "Neu"));
  EXPECT_EQ(harness.requests("getFolderListRequest").size(), 2u);
}

TEST(UserLists, AddressBooksAreCachedAndPrinted) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto [key, session] = harness.run(pool->session("anna", "geheim"));
  testing::internal::CaptureStdout();
  auto books = harness.run(pool->lists(key)->books(session));
  harness.run(pool->lists(key)->books(session));
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(harness.requests("getAddressBookListRequest").size(), 1u);

  std::string expected = "Adressbücher: ";
  for (std::size_t i = 0; i < books.size(); ++i) {
    if (i) expected += "; ";
    expected += books[i].name;
    if (books[i].personal) expected += books[i].frequent ? " (persönlich, häufig)" : " (persönlich)";
  }
  EXPECT_EQ(printed, expected + "\n");
  EXPECT_NE(printed.find("Kontakte (persönlich, häufig)"), std::string::npos);
  EXPECT_NE(printed.find("Team (persönlich)"), std::string::npos);

  pool->lists(key)->forgetBooks();
  harness.run(pool->lists(key)->books(session));
  EXPECT_EQ(harness.requests("getAddressBookListRequest").size(), 2u);
}

// A book made while a fetch of the list was under way may be missing from that fetch's answer:
// the list it brings is not kept, or the new book would stay out of sight for the cache's age.
TEST(UserLists, AnAddressBookListFetchedAcrossAForgetIsNotKept) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto [key, session] = harness.run(pool->session("anna", "geheim"));
  auto fetches = [&] { return harness.requests("getAddressBookListRequest").size(); };
  holdAnswers(harness, "getAddressBookListRequest", 1);
  auto early = asio::co_spawn(harness.executor(), pool->lists(key)->books(session), asio::use_future);
  ASSERT_TRUE(harness.waitForRequests("getAddressBookListRequest", 1));
  pool->lists(key)->forgetBooks();
  harness.poa().releaseGate();
  EXPECT_FALSE(early.get().empty());  // its caller still gets what it fetched

  harness.run(pool->lists(key)->books(session));
  EXPECT_EQ(fetches(), 2u);
  harness.run(pool->lists(key)->books(session));
  EXPECT_EQ(fetches(), 2u);  // a fetch begun after the forget is kept
}

TEST(UserLists, AFailedAddressBookFetchIsNeverTakenForAnEmptyList) {
  PoaHarness harness;
  SessionPoolSettings settings;
  settings.bookCacheAge = std::chrono::seconds(0);       // every call asks GroupWise
  settings.bookRetryInterval = std::chrono::seconds(0);  // also right after a failure
  auto pool = harness.newPool(settings);
  auto [key, session] = harness.run(pool->session("anna", "geheim"));

  // No good list yet: this request fails, and the failure is not remembered.
  harness.poa().setFault("getAddressBookListRequest", statusFault(8200), 1);
  testing::internal::CaptureStdout();
  auto failure = testing_poa::failureOf(harness, pool->lists(key)->books(session));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Adressbücher nicht lesbar: GroupWise-Fehler 8200\n");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), 8200);

  auto good = harness.run(pool->lists(key)->books(session));
  ASSERT_FALSE(good.empty());

  // With a good list, a failed fetch gives that list back.
  harness.poa().setFault("getAddressBookListRequest", statusFault(8200), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(harness.run(pool->lists(key)->books(session)), good);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Adressbücher nicht lesbar: GroupWise-Fehler 8200\n");
  EXPECT_EQ(harness.requests("getAddressBookListRequest").size(), 3u);
}

TEST(UserLists, AFailedAddressBookFetchIsRetriedOnlyAfterItsInterval) {
  PoaHarness harness;
  SessionPoolSettings settings;
  settings.bookCacheAge = std::chrono::seconds(0);
  settings.bookRetryInterval = std::chrono::hours(1);
  auto pool = harness.newPool(settings);
  auto [key, session] = harness.run(pool->session("anna", "geheim"));
  auto fetches = [&] { return harness.requests("getAddressBookListRequest").size(); };

  // A lost session says nothing about the books: that failure is not waited out.
  harness.poa().setFault("getAddressBookListRequest", statusFault(53505), 1);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(testing_poa::failureOf(harness, pool->lists(key)->books(session)));
  testing::internal::GetCapturedStdout();

  harness.poa().setFault("getAddressBookListRequest", statusFault(8200), 1);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    auto failure = testing_poa::failureOf(harness, pool->lists(key)->books(session));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), 8200);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Adressbücher nicht lesbar: GroupWise-Fehler 8200\n");
  EXPECT_EQ(fetches(), 2u);

  // Forgetting the list starts afresh; a good list then outlives a later failure.
  pool->lists(key)->forgetBooks();
  auto good = harness.run(pool->lists(key)->books(session));
  harness.poa().setFault("getAddressBookListRequest", statusFault(8200), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(harness.run(pool->lists(key)->books(session)), good);
  EXPECT_EQ(harness.run(pool->lists(key)->books(session)), good);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(fetches(), 4u);
}

}  // namespace
}  // namespace kw
