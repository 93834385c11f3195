// The session pool against the fake POA: shared logins, the retry with the short user name,
// dropping, the bounded life of a pooled session, and the lists going with their key.
#include "fixtures/groupwise_poa_harness.hpp"

#include "groupwise/mail_operations.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

namespace kw {
namespace {

using testing_poa::holdAnswers;
using testing_poa::PoaHarness;
using testing_poa::statusFault;
using Fault = fakepoa::Fault;

std::vector<std::string> loginNames(PoaHarness& harness) {
  std::vector<std::string> names;
  for (auto& r : harness.requests("loginRequest")) {
    auto start = r.methodElementXml.find("<types:username>") + 16;
    names.push_back(r.methodElementXml.substr(start, r.methodElementXml.find("</types:username>") - start));
  }
  return names;
}

// Starts `count` session() calls at once; they all reach the pool before anything else it does.
std::vector<std::future<PooledSession>> startMany(PoaHarness& harness, const std::shared_ptr<SessionPool>& pool,
                                                  int count, const std::string& user = "anna") {
  std::vector<std::future<PooledSession>> calls;
  for (int i = 0; i < count; ++i)
    calls.push_back(asio::co_spawn(harness.executor(), pool->session(user, "geheim"), asio::use_future));
  return calls;
}

// The session every call got; each must have got the same one.
std::shared_ptr<GroupWiseSession> expectOneSession(std::vector<std::future<PooledSession>>& calls) {
  std::shared_ptr<GroupWiseSession> shared;
  for (auto& call : calls) {
    auto got = call.get().session;
    if (!shared) shared = got;
    EXPECT_EQ(got, shared);
  }
  return shared;
}

// Fetches of both lists of `key`, under way: GroupWise holds their answers until releaseGate().
std::pair<std::future<FolderList>, std::future<BookList>> heldListFetches(PoaHarness& harness, SessionPool& pool,
                                                                          const std::string& key,
                                                                          std::shared_ptr<GroupWiseSession> session) {
  Fault held;
  held.kind = Fault::Kind::gateAnswered;
  harness.poa().setFault("getFolderListRequest", held, 1);
  harness.poa().setFault("getAddressBookListRequest", held, 1);
  auto folders = asio::co_spawn(harness.executor(), pool.lists(key)->folders(session, 0), asio::use_future);
  auto books = asio::co_spawn(harness.executor(), pool.lists(key)->books(session), asio::use_future);
  EXPECT_TRUE(harness.waitForRequests("getFolderListRequest", 1));
  EXPECT_TRUE(harness.waitForRequests("getAddressBookListRequest", 1));
  return {std::move(folders), std::move(books)};
}

TEST(SessionPool, KeyIsTheDigestOfLowerCasedNameAndPassword) {
  EXPECT_EQ(SessionPool::key("Anna", "geheim"), SessionPool::key("anna", "geheim"));
  EXPECT_EQ(SessionPool::key("ÄNNE", "x"), SessionPool::key("änne", "x"));
  // GroupWise trims the name: padded, it is the same user.
  for (const char* padded : {" anna", "anna  ", " \tAnna ", "anna\u00a0"})
    EXPECT_EQ(SessionPool::key(padded, "geheim"), SessionPool::key("anna", "geheim")) << padded;
  EXPECT_NE(SessionPool::key("anna", " geheim"), SessionPool::key("anna", "geheim"));
  EXPECT_NE(SessionPool::key("anna", "Geheim"), SessionPool::key("anna", "geheim"));
  EXPECT_NE(SessionPool::key("an", "nageheim"), SessionPool::key("anna", "geheim"));
  EXPECT_EQ(SessionPool::key("anna", "geheim"), net::sha256Hex(std::string("anna\0geheim", 11)));
}

TEST(SessionPool, ConcurrentRequestsOfOneUserShareOneLogin) {
  PoaHarness harness;
  auto pool = harness.newPool();
  holdAnswers(harness, "loginRequest", 1);
  auto calls = startMany(harness, pool, 50);
  ASSERT_TRUE(harness.waitForRequests("loginRequest", 1));
  harness.run(pool->drop("nobody"));  // queued behind the 50 on the pool
  harness.poa().releaseGate();

  std::shared_ptr<GroupWiseSession> first;
  for (auto& call : calls) {
    auto got = call.get();
    if (!first) first = got.session;
    EXPECT_EQ(got.session, first);
    EXPECT_EQ(got.key, SessionPool::key("anna", "geheim"));
  }
  EXPECT_EQ(harness.requests("loginRequest").size(), 1u);

  // Held sessions cost no further login, whatever the letter case of the name.
  EXPECT_EQ(harness.run(pool->session("ANNA", "geheim")).session, first);
  EXPECT_EQ(harness.requests("loginRequest").size(), 1u);
}

TEST(SessionPool, FailedLoginsAreNotKept) {
  PoaHarness harness;
  auto pool = harness.newPool();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto failure = testing_poa::failureOf(harness, pool->session("anna", "falsch"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), GroupWiseError::Kind::status);
    EXPECT_EQ(harness.requests("loginRequest").size(), static_cast<std::size_t>(attempt));
  }
  harness.run(pool->session("anna", "geheim"));
  EXPECT_EQ(harness.requests("loginRequest").size(), 3u);
}

TEST(SessionPool, RefusedEmailStyleNamesAreRetriedWithTheirLocalPart) {
  struct Case {
    const char* user;
    bool transportFailure;
    std::vector<std::string> logins;
    bool succeeds;
  };
  const Case cases[] = {
      {"anna@somewhere.test", false, {"anna@somewhere.test", "anna"}, true},
      {"@@anna@x", false, {"@@anna@x", "anna"}, true},
      {"bert@somewhere.test", false, {"bert@somewhere.test", "bert"}, false},
      {"anna.berg", false, {"anna.berg"}, false},
      {"@@@", false, {"@@@"}, false},
      {"anna@somewhere.test", true, {"anna@somewhere.test"}, false},
  };
  for (const auto& c : cases) {
    PoaHarness harness;
    auto pool = harness.newPool();
    if (c.transportFailure) {
      Fault http;
      http.kind = Fault::Kind::http;
      http.code = 503;
      harness.poa().setFault("loginRequest", http, 1);
    }
    std::optional<GroupWiseError> failure;
    try {
      auto got = harness.run(pool->session(c.user, "geheim"));
      // The session is kept under the name the user gave.
      EXPECT_EQ(got.key, SessionPool::key(c.user, "geheim"));
      EXPECT_EQ(got.session->displayName(), "Anna Berg");
      harness.run(pool->session(c.user, "geheim"));
    } catch (const GroupWiseError& e) {
      failure = e;
    }
    EXPECT_EQ(!failure, c.succeeds) << c.user;
    EXPECT_EQ(loginNames(harness), c.logins) << c.user;
    if (c.transportFailure && failure) {
      EXPECT_EQ(failure->kind(), GroupWiseError::Kind::http);
    }
  }
}

// A session's account is the same for every name it was logged in with: GroupWise's uuid, or
// without one the name GroupWise took (the short one after a refused "anna@…"), lower-cased.
TEST(SessionPool, ASessionsAccountIsTheUuidOrTheNameTheLoginSucceededWith) {
  struct Case {
    const char* uuid;
    const char* user;
    const char* account;
  };
  for (Case c : {Case{"U-7", "ANNA", "uuid:U-7"}, Case{"U-7", "anna@1", "uuid:U-7"}, Case{"", "ANNA", "name:anna"},
                 Case{"", "Anna@1", "name:anna"}}) {
    std::string fixture = testing_poa::defaultFixture;
    fixture.insert(fixture.find("\"name\": \"anna\""), "\"uuid\": \"" + std::string(c.uuid) + "\", ");
    PoaHarness harness(fixture);
    auto pool = harness.newPool();
    EXPECT_EQ(harness.run(pool->session(c.user, "geheim")).session->account(), c.account) << c.uuid << " " << c.user;
  }
}

// Each made-up name "anna@…" with anna's password logs in as "anna" and keeps that session under
// its own key; one account keeps at most four of them (per short name, whatever its letter case).
// A further one drops the one used longest ago, whose session is logged out; the session of the
// plain name is none of them.
TEST(SessionPool, NamesLoggedInWithTheirShortNameKeepAFewSessionsPerName) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto plain = harness.run(pool->session("anna", "geheim")).session;
  std::map<std::string, std::weak_ptr<GroupWiseSession>> held;
  auto logIn = [&](const std::string& name) { held[name] = harness.run(pool->session(name, "geheim")).session; };
  for (const char* name : {"anna@1", "anna@2", "anna@3", "anna@4"}) logIn(name);
  harness.run(pool->session("anna@1", "geheim"));  // used again: anna@2 is now the oldest
  logIn("ANNA@5");
  logIn("anna@6");

  ASSERT_TRUE(harness.waitForRequests("logoutRequest", 2));
  EXPECT_EQ(harness.requests("logoutRequest").size(), 2u);
  std::vector<std::string> dropped;
  for (const auto& [name, session] : held)
    if (session.expired()) dropped.push_back(name);
  EXPECT_EQ(dropped, (std::vector<std::string>{"anna@2", "anna@3"}));
  EXPECT_EQ(pool->keyCount(), 5u);
  EXPECT_EQ(harness.run(pool->session("anna", "geheim")).session, plain);
  EXPECT_EQ(harness.requests("loginRequest").size(), 1u + 6 * 2);
}

TEST(SessionPool, DropLogsOutAndTheNextRequestLogsInAgain) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto [key, old] = harness.run(pool->session("anna", "geheim"));
  harness.run(pool->lists(key)->folders(old, 3600));
  harness.run(pool->drop(key));
  EXPECT_EQ(harness.requests("logoutRequest").size(), 1u);

  auto failure = testing_poa::failureOf(harness, gw::folders(*old));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), GroupWiseError::Kind::noSession);

  auto renewed = harness.run(pool->session("anna", "geheim")).session;
  EXPECT_NE(renewed, old);
  EXPECT_EQ(harness.requests("loginRequest").size(), 2u);
  // The folder list was forgotten with the session.
  harness.run(pool->lists(key)->folders(renewed, 3600));
  EXPECT_EQ(harness.requests("getFolderListRequest").size(), 2u);

  harness.run(pool->drop("unknown key"));  // nothing to drop, nothing sent
  EXPECT_EQ(harness.requests("logoutRequest").size(), 1u);
}

// A key dropped (or one too many for its short name) while its lists are being fetched stays
// gone: the fetches would otherwise bring it back with lists but no session, on no short name's
// list, until the idle sweep.
TEST(SessionPool, FetchesEndingAfterTheirKeyWasDroppedDoNotBringItBack) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto [key, session] = harness.run(pool->session("anna", "geheim"));
  auto [folders, books] = heldListFetches(harness, *pool, key, session);
  harness.run(pool->drop(key));
  harness.poa().releaseGate();
  EXPECT_FALSE(folders.get().empty());  // their callers still get what they fetched
  EXPECT_FALSE(books.get().empty());
  EXPECT_EQ(pool->keyCount(), 0u);
}

// A fetch of lists whose key went (dropped) and came back (a new login) while it ran must not
// put what it read into the lists of the key that came back: a folder or book made meanwhile
// would stay out of sight until the list ages out.
TEST(SessionPool, AFetchOfAKeyThatWentCannotTouchTheListsOfTheKeyThatCameBack) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto [key, old] = harness.run(pool->session("anna", "geheim"));
  auto [folders, books] = heldListFetches(harness, *pool, key, old);
  harness.run(pool->drop(key));
  auto renewed = harness.run(pool->session("anna", "geheim")).session;
  harness.poa().withMailbox([](fakepoa::Mailbox& m) {
    m.addFolder(*m.user("anna"), fakepoa::Folder{"", "Neu", "anna.root", "", "Folder", false});
  });
  harness.poa().releaseGate();
  folders.get();
  books.get();

  auto holds = [](const FolderList& list, const std::string& name) {
    return std::any_of(list->begin(), list->end(), [&](const GWFolder& f) { return f.name == name; });
  };
  EXPECT_TRUE(holds(harness.run(pool->lists(key)->folders(renewed, 3600)), "Neu"));
  EXPECT_EQ(harness.requests("getFolderListRequest").size(), 2u);
  harness.run(pool->lists(key)->books(renewed));
  EXPECT_EQ(harness.requests("getAddressBookListRequest").size(), 2u);
}

TEST(SessionPool, APooledSessionIsCheckedAgainAfterItsLifetime) {
  PoaHarness harness;
  SessionPoolSettings settings;
  settings.sessionLifetime = std::chrono::seconds(0);  // every request logs in again
  auto pool = harness.newPool(settings);

  auto old = harness.run(pool->session("anna", "geheim")).session;
  auto oldID = harness.requests("loginRequest").size();
  auto renewed = harness.run(pool->session("anna", "geheim")).session;
  EXPECT_NE(renewed, old);
  EXPECT_EQ(harness.requests("loginRequest").size(), oldID + 1);

  // Whoever still holds the old session goes on with it; it is logged out when let go.
  EXPECT_NO_THROW(harness.run(gw::folders(*old)));
  EXPECT_TRUE(harness.requests("logoutRequest").empty());
  // A holder whose old session fails cannot drop its successor from the pool.
  std::string key = SessionPool::key("anna", "geheim");
  harness.run(pool->drop(key, old));
  EXPECT_TRUE(harness.requests("logoutRequest").empty());
  std::string oldSession = harness.requests("getFolderListRequest").back().session;
  old.reset();
  ASSERT_TRUE(harness.waitForRequests("logoutRequest", 1));
  EXPECT_EQ(harness.requests("logoutRequest")[0].session, oldSession);
  EXPECT_NO_THROW(harness.run(gw::folders(*renewed)));

  // Concurrent requests after the lifetime share one new login.
  holdAnswers(harness, "loginRequest", 1);
  harness.poa().clearRequests();
  auto calls = startMany(harness, pool, 20);
  ASSERT_TRUE(harness.waitForRequests("loginRequest", 1));
  harness.run(pool->drop("nobody"));
  harness.poa().releaseGate();
  expectOneSession(calls);
  EXPECT_EQ(harness.requests("loginRequest").size(), 1u);
}

// GroupWise counts every refused login towards its lockout of the user: a user who logs in with
// the e-mail address, which GroupWise takes only as the short name, is logged in again with the
// short name first.
TEST(SessionPool, ALoginAgainTriesTheNameFormGroupWiseTookFirst) {
  PoaHarness harness;
  SessionPoolSettings settings;
  settings.sessionLifetime = std::chrono::seconds(0);
  auto pool = harness.newPool(settings);
  harness.run(pool->session("anna@example.org", "geheim"));
  EXPECT_EQ(loginNames(harness), (std::vector<std::string>{"anna@example.org", "anna"}));
  for (int again = 1; again <= 2; ++again) {
    harness.poa().clearRequests();
    harness.run(pool->session("anna@example.org", "geheim"));
    EXPECT_EQ(loginNames(harness), std::vector<std::string>{"anna"});
  }
  // Also after the session was dropped (GroupWise had forgotten it).
  harness.run(pool->drop(SessionPool::key("anna@example.org", "geheim")));
  harness.poa().clearRequests();
  harness.run(pool->session("anna@example.org", "geheim"));
  EXPECT_EQ(loginNames(harness), std::vector<std::string>{"anna"});

  // When GroupWise takes the whole name again, that comes first from then on.
  harness.poa().withMailbox([](fakepoa::Mailbox& mailbox) { mailbox.user("anna")->name = "anna@example.org"; });
  harness.poa().clearRequests();
  harness.run(pool->session("anna@example.org", "geheim"));
  EXPECT_EQ(loginNames(harness), (std::vector<std::string>{"anna", "anna@example.org"}));
  harness.poa().clearRequests();
  harness.run(pool->session("anna@example.org", "geheim"));
  EXPECT_EQ(loginNames(harness), std::vector<std::string>{"anna@example.org"});
}

// A session GroupWise has answered 53505 is handed out no more: the next request logs in anew,
// while one that still holds the old session goes on with it (and finds out by itself).
TEST(SessionPool, ASessionGroupWiseHasForgottenIsNotHandedOutAgain) {
  PoaHarness harness;
  auto pool = harness.newPool();
  auto old = harness.run(pool->session("anna", "geheim")).session;
  harness.poa().setFault("markReadRequest", statusFault(53505), 1);
  EXPECT_TRUE(testing_poa::failureOf(harness, gw::markRead(*old, "m1:anna.mailbox", true)));
  auto renewed = harness.run(pool->session("anna", "geheim")).session;
  EXPECT_NE(renewed, old);
  EXPECT_EQ(harness.requests("loginRequest").size(), 2u);
  EXPECT_EQ(harness.run(pool->session("anna", "geheim")).session, renewed);
  EXPECT_EQ(harness.requests("loginRequest").size(), 2u);
}

TEST(SessionPool, ARefusedReloginDropsTheOldSessionAtOnce) {
  PoaHarness harness;
  SessionPoolSettings settings;
  settings.sessionLifetime = std::chrono::seconds(0);
  auto pool = harness.newPool(settings);
  auto old = harness.run(pool->session("anna", "geheim")).session;

  // The password was changed in GroupWise.
  harness.poa().withMailbox([](fakepoa::Mailbox& mailbox) { mailbox.user("anna")->password = "neu"; });
  auto failure = testing_poa::failureOf(harness, pool->session("anna", "geheim"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), GroupWiseError::Kind::status);

  // Also a request (or notification stream) that still holds the old session loses it now.
  ASSERT_TRUE(PoaHarness::waitUntil([&] { return !harness.run(old->loggedIn()); }));
  EXPECT_EQ(harness.requests("logoutRequest").size(), 1u);
  auto refused = testing_poa::failureOf(harness, gw::folders(*old));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), GroupWiseError::Kind::noSession);
}

TEST(SessionPool, ALoginFinishesWhenItsRequestHasGone) {
  PoaHarness harness;
  auto pool = harness.newPool();
  holdAnswers(harness, "loginRequest", 1);

  // The request gives up while GroupWise has not answered yet.
  asio::cancellation_signal cancel;
  auto gone = asio::co_spawn(harness.executor(), pool->session("anna", "geheim"),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(harness.waitForRequests("loginRequest", 1));
  asio::post(harness.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(gone.get(), boost::system::system_error);
  harness.poa().releaseGate();

  // The login went on and its session is pooled: no second login.
  for (int i = 0; i < 500 && harness.poa().logins() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  harness.run(pool->session("anna", "geheim"));
  EXPECT_EQ(harness.requests("loginRequest").size(), 1u);
}

// Runs pool calls on strands of a loop with several threads, as the server does. A test makes
// it before the harness: the harness's thread can still be letting go of a waiter's executor
// (a login it finished) after the waiter's future is ready, and that executor must not outlive
// its loop. The other way round, a handler of a POA call can still be queued here, holding the
// harness's loop: a Settle made after the harness and before the pool lets this loop run out
// once the pool is gone, before the harness goes.
class ManyThreads {
 public:
  ManyThreads() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i)
      threads_.emplace_back([this] {
        io_.run();
        ++finished_;
      });
  }
  ~ManyThreads() { settle(); }
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
  }
  // Lets what is queued run out (stopping the loop only if it has not within 10 s), then joins.
  void settle() {
    if (threads_.empty()) return;
    work_.reset();
    PoaHarness::waitUntil([this] { return finished_ == threads_.size(); });
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  struct Settle {
    ManyThreads& threads;
    ~Settle() { threads.settle(); }
  };

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> finished_ = 0;
};

const char* const manyUsersFixture = R"({"users": [
  {"name": "u0", "password": "p0"}, {"name": "u1", "password": "p1"}, {"name": "u2", "password": "p2"},
  {"name": "u3", "password": "p3"}, {"name": "u4", "password": "p4"}, {"name": "u5", "password": "p5"}]})";

TEST(SessionPool, ManyUsersOnManyThreadsLogInOnceEachAndShareTheConnections) {
  ManyThreads threads;  // first, so that it goes last (see ManyThreads)
  PoaHarness harness(manyUsersFixture);
  ManyThreads::Settle settle{threads};  // after the harness, before the pool
  auto pool = harness.newPool();
  holdAnswers(harness, "loginRequest");
  std::vector<std::future<PooledSession>> calls;
  for (int round = 0; round < 20; ++round)
    for (int user = 0; user < 6; ++user)
      calls.push_back(threads.start(pool->session("u" + std::to_string(user), "p" + std::to_string(user))));
  ASSERT_TRUE(harness.waitForRequests("loginRequest", 6));
  harness.poa().releaseGate();
  harness.poa().clearFaults();

  std::map<std::string, std::shared_ptr<GroupWiseSession>> byKey;
  for (auto& call : calls) {
    auto got = call.get();
    auto [it, fresh] = byKey.emplace(got.key, got.session);
    EXPECT_EQ(it->second, got.session);
  }
  EXPECT_EQ(byKey.size(), 6u);
  EXPECT_EQ(harness.requests("loginRequest").size(), 6u);

  // Every user's calls go through the one client of a pool: one kept connection serves them all.
  auto fresh = harness.newPool();
  auto before = harness.poa().connectionsAccepted();
  for (int user = 0; user < 6; ++user) {
    auto [key, session] = harness.run(fresh->session("u" + std::to_string(user), "p" + std::to_string(user)));
    harness.run(gw::folders(*session));
  }
  EXPECT_EQ(harness.poa().connectionsAccepted(), before + 1);
}

TEST(SessionPool, ConnectionsToThePoaAreCappedAndACallWaitingForOneCanBeCancelled) {
  ManyThreads threads;  // first, so that it goes last (see ManyThreads)
  PoaHarness harness;
  ManyThreads::Settle settle{threads};  // after the harness, before the pool
  SessionPoolSettings settings;
  settings.transport.maxConnections = 2;
  auto pool = harness.newPool(settings);
  auto session = harness.run(pool->session("anna", "geheim")).session;
  auto before = harness.poa().connectionsAccepted();
  holdAnswers(harness, "getFolderListRequest");

  std::vector<std::future<std::vector<GWFolder>>> calls;
  for (int i = 0; i < 2; ++i) calls.push_back(threads.start(gw::folders(*session)));
  ASSERT_TRUE(PoaHarness::waitUntil([&] { return harness.poa().heldAtGate() == 2; }));
  for (int i = 0; i < 4; ++i) calls.push_back(threads.start(gw::folders(*session)));
  asio::cancellation_signal cancel;
  auto strand = asio::make_strand(harness.executor());
  auto impatient = asio::co_spawn(strand, gw::folders(*session),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  do asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  while (impatient.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  try {
    impatient.get();
    ADD_FAILURE() << "the cancelled call went through";
  } catch (const GroupWiseError& e) {
    EXPECT_EQ(e.text(), "-999");
  }
  // The others wait for the two connections instead of opening more (given a moment in which a
  // third would have arrived).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(harness.poa().heldAtGate(), 2u);
  EXPECT_EQ(harness.requests("getFolderListRequest").size(), 2u);

  harness.poa().releaseGate();
  harness.poa().clearFaults();
  for (auto& call : calls) EXPECT_NO_THROW(call.get());
  EXPECT_EQ(harness.requests("getFolderListRequest").size(), 6u);
  EXPECT_LE(harness.poa().connectionsAccepted(), before + 2);
  EXPECT_LE(pool->transportStatistics().openConnections, 2u);
}

// Logins of credentials nobody has vouched for (made-up names among them) share the POA
// connections with every user's calls, so only so many run at once. One more waits for a slot in
// a line of its own and is turned away when none comes in time; a re-login of a pooled session
// and credentials the caller knows as good never wait for one. Slots come back however their
// login, or the wait for them, ended.
TEST(SessionPool, LoginsOfUnknownCredentialsAreBoundedAndKnownOnesPassThem) {
  ManyThreads threads;  // first, so that it goes last (see ManyThreads)
  PoaHarness harness(manyUsersFixture);
  ManyThreads::Settle settle{threads};  // after the harness, before the pool
  SessionPoolSettings settings;
  settings.sessionLifetime = std::chrono::seconds(0);  // every request logs in again
  settings.unknownLogins = 2;
  settings.unknownLoginWait = std::chrono::seconds(1);
  auto pool = harness.newPool(settings);
  harness.run(pool->session("u0", "p0"));

  // Two wrong passwords that GroupWise is slow to refuse hold both slots.
  holdAnswers(harness, "loginRequest", 2);
  auto refused1 = threads.start(pool->session("u1", "falsch"));
  auto refused2 = threads.start(pool->session("u2", "falsch"));
  ASSERT_TRUE(PoaHarness::waitUntil([&] { return harness.poa().heldAtGate() == 2; }));
  auto turnedAway = threads.start(pool->session("u3", "p3"));
  asio::cancellation_signal cancel;
  auto strand = asio::make_strand(harness.executor());
  auto cancelled = asio::co_spawn(strand, pool->session("u5", "p5"),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));

  EXPECT_NO_THROW(harness.run(pool->session("u0", "p0")));  // a re-login of u0's pooled session
  EXPECT_NO_THROW(harness.run(pool->session("u4", "p4", SessionPool::key("u4", "p4"), true)));
  EXPECT_NE(turnedAway.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "known logins waited";
  do asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  while (cancelled.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready);
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
  EXPECT_THROW(turnedAway.get(), TooManyLogins);
  auto names = loginNames(harness);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"u0", "u0", "u1", "u2", "u4"})) << "a login turned away reached GroupWise";
  EXPECT_EQ(pool->keyCount(), 4u) << "a login turned away left its key behind";  // u0, u1, u2, u4

  harness.poa().releaseGate();
  EXPECT_THROW(refused1.get(), GroupWiseError);
  EXPECT_THROW(refused2.get(), GroupWiseError);
  // Both slots are free again: two new logins run side by side.
  holdAnswers(harness, "loginRequest", 2);
  auto later1 = threads.start(pool->session("u3", "p3"));
  auto later2 = threads.start(pool->session("u5", "p5"));
  EXPECT_TRUE(PoaHarness::waitUntil([&] { return harness.poa().heldAtGate() == 2; }));
  harness.poa().releaseGate();
  EXPECT_NO_THROW(later1.get());
  EXPECT_NO_THROW(later2.get());
}

TEST(SessionPool, ALoginRefusedWhileOthersWaitFailsThemAllAndIsNotKept) {
  PoaHarness harness;
  auto pool = harness.newPool();
  holdAnswers(harness, "loginRequest", 1);
  ManyThreads threads;
  std::vector<std::future<PooledSession>> calls;
  for (int i = 0; i < 30; ++i) calls.push_back(threads.start(pool->session("anna", "falsch")));
  ASSERT_TRUE(harness.waitForRequests("loginRequest", 1));
  harness.poa().releaseGate();
  for (auto& call : calls) {
    try {
      call.get();
      ADD_FAILURE() << "logged in with a wrong password";
    } catch (const GroupWiseError& e) {
      EXPECT_EQ(e.kind(), GroupWiseError::Kind::status);
    }
  }
  EXPECT_EQ(harness.requests("loginRequest").size(), 1u);
  EXPECT_EQ(pool->keyCount(), 0u);  // a refused key leaves nothing behind
  EXPECT_THROW(harness.run(pool->session("anna", "falsch")), GroupWiseError);
  EXPECT_EQ(harness.requests("loginRequest").size(), 2u);
}

TEST(SessionPool, ACancelledWaiterLeavesWhileTheOthersGetTheSession) {
  PoaHarness harness;
  auto pool = harness.newPool();
  holdAnswers(harness, "loginRequest", 1);
  auto waiting = startMany(harness, pool, 5);
  asio::cancellation_signal cancel;
  auto gone = asio::co_spawn(harness.executor(), pool->session("anna", "geheim"),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(harness.waitForRequests("loginRequest", 1));
  asio::post(harness.executor(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(gone.get(), boost::system::system_error);
  harness.poa().releaseGate();
  expectOneSession(waiting);
  EXPECT_EQ(harness.requests("loginRequest").size(), 1u);
}

TEST(SessionPool, ASessionUnusedForItsIdleLifetimeIsLoggedOutAndForgotten) {
  PoaHarness harness;
  SessionPoolSettings settings;
  settings.idleLifetime = std::chrono::milliseconds(100);
  auto pool = harness.newPool(settings);
  auto [key, session] = harness.run(pool->session("anna", "geheim"));
  harness.run(pool->lists(key)->folders(session, 3600));
  session.reset();  // the request has ended
  ASSERT_TRUE(harness.waitForRequests("logoutRequest", 1));
  EXPECT_TRUE(PoaHarness::waitUntil([&] { return pool->keyCount() == 0; }));
  harness.run(pool->session("anna", "geheim"));
  EXPECT_EQ(harness.requests("loginRequest").size(), 2u);
}

}  // namespace
}  // namespace kw
