// The subscription store and the Subscribe / Unsubscribe / GetStreamingEvents answers that read
// it: ids, ownership, expiry and the bound per user.
#include "ews/notifications/ews_notifications.hpp"
#include "ews/notifications/subscription_store.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kw {
namespace {

using namespace std::chrono_literals;
using Clock = SubscriptionStore::Clock;

// The form of a random UUID: 8-4-4-4-12 upper-case hex digits, version 4, RFC 4122 variant.
bool isRandomUUID(const std::string& id) {
  // The length test comes first because the indexing at 14 and 19 below relies on it: 32 hex
  // digits and four dashes make 36.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    // One comparison refuses both mistakes, a dash missing from its place and a dash anywhere
    // else.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  // Index 14 opens the third group and holds the version digit; index 19 opens the fourth. The RFC
  // 4122 variant fixes that digit's top two bits to 10, which leaves 8, 9, A or B.
  return id[14] == '4' && std::string_view("89AB").find(id[19]) != std::string_view::npos;
}

// A store on a clock the test moves.
struct StoreOnFakeClock {
  // The clock handed to the store captures this object and reads its time anew at each call, so
  // moving the member moves the store's time. A copy of the struct would hold a store still
  // reading the first one's clock.
  explicit StoreOnFakeClock(SubscriptionStore::Limits limits = {}) : store(limits, [this] { return now; }) {}
  // Declared before the store, so that it has its value before the store is built with a clock
  // that reads it.
  Clock::time_point now{};
  SubscriptionStore store;
};

TEST(SubscriptionStore, IdsAreRandomUUIDsInUpperCase) {
  SubscriptionStore store;
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // Each subscription gets a user of its own, so the bound per user cannot drop one while the
    // ids are collected.
    std::string id = store.create("key-" + std::to_string(i), "uuid:" + std::to_string(i));
    EXPECT_TRUE(isRandomUUID(id)) << id;
    ids.insert(id);
  }
  // The set swallows duplicates, so fewer than 50 entries would mean that an id came twice.
  EXPECT_EQ(ids.size(), 50u);
}

TEST(SubscriptionStore, ASubscriptionIsSeenUsedAndRemovedOnlyUnderItsOwnKey) {
  SubscriptionStore store;
  std::string id = store.create("anna", "anna");
  EXPECT_FALSE(store.subscription(id, "ben"));
  EXPECT_FALSE(store.subscription(id + " ", "anna"));  // ids compare exactly
  // The refused removal must also leave the subscription in place, which the lookup under the
  // right key then shows.
  EXPECT_FALSE(store.remove(id, "ben"));
  ASSERT_TRUE(store.subscription(id, "anna"));
  EXPECT_EQ(store.subscription(id, "anna")->watermark, 0);
  EXPECT_TRUE(store.subscription(id, "anna")->snapshot.empty());

  // An update takes no key, only the id. It returns the new watermark, counted up from the initial
  // 0, so the first gives 1 and the second 2.
  EXPECT_EQ(store.update(id, {{"f", "1|0"}}), 1);
  EXPECT_EQ(store.update(id, {{"f", "2|1"}}), 2);
  // The later snapshot has replaced the earlier value under the same folder.
  EXPECT_EQ(store.subscription(id, "anna")->snapshot.at("f"), "2|1");

  EXPECT_TRUE(store.remove(id, "anna"));
  EXPECT_FALSE(store.subscription(id, "anna"));
  EXPECT_FALSE(store.remove(id, "anna"));
  // Real watermarks start at 1, so 0 is free to say that the subscription is gone.
  EXPECT_EQ(store.update(id, {}), 0);
  EXPECT_EQ(store.size(), 0u);
}

TEST(SubscriptionStore, ANewStreamWakesTheOlderOneUnlessItEndedAndOnlyTheOwnerOpensOne) {
  SubscriptionStore store;
  std::string id = store.create("anna", "anna");
  int wakesA = 0, wakesB = 0;
  // Stream number 0 means refused. The callback fails the test if it is ever called, which shows
  // that a refused stream is not registered for waking either.
  EXPECT_EQ(store.openStream(id, "ben", [] { ADD_FAILURE() << "woken by another user"; }), 0u);
  std::uint64_t a = store.openStream(id, "anna", [&] { ++wakesA; });
  // Tried while stream a is open: had this taken its place, a would have been woken here and not
  // by b.
  EXPECT_EQ(store.openStream(id, "ben", {}), 0u);
  std::uint64_t b = store.openStream(id, "anna", [&] { ++wakesB; });
  EXPECT_EQ(wakesA, 1);
  EXPECT_FALSE(store.isNewestStream(id, a));
  EXPECT_TRUE(store.isNewestStream(id, b));
  EXPECT_EQ(store.subscription(id, "anna")->stream, b);
  store.closeStream(id, a);  // the older one ending leaves the newer one's wake
  // This third stream counts on wakesA. Opening it wakes b, since closing the outdated a did not
  // take b's callback away; the stream opened after it, c, then wakes this one and brings wakesA
  // to 2.
  store.openStream(id, "anna", [&] { ++wakesA; });
  EXPECT_EQ(wakesB, 1);
  // One that has ended is not woken.
  std::uint64_t c = store.openStream(id, "anna", [&] { ++wakesB; });
  store.closeStream(id, c);
  store.openStream(id, "anna", {});
  EXPECT_EQ(wakesA, 2);
  EXPECT_EQ(wakesB, 1);
}

TEST(SubscriptionStore, AStreamIsWokenWhenItsSubscriptionGoes) {
  // Unsubscribed, dropped for the user's newer ones, or unused too long: its stream ends at once.
  SubscriptionStore::Limits limits;
  limits.perUser = 2;
  StoreOnFakeClock s(limits);
  int wakes = 0;
  std::string unsubscribed = s.store.create("anna", "anna");
  s.store.openStream(unsubscribed, "anna", [&] { ++wakes; });
  s.store.remove(unsubscribed, "ben");
  EXPECT_EQ(wakes, 0);  // not by another user
  s.store.remove(unsubscribed, "anna");
  EXPECT_EQ(wakes, 1);

  std::string evicted = s.store.create("anna", "anna");
  s.store.openStream(evicted, "anna", [&] { ++wakes; });
  // The step makes the first subscription strictly older than the next two. With a bound of two,
  // the second of those pushes it out, and its stream is woken.
  s.now += 1s;
  s.store.create("anna", "anna");
  s.store.create("anna", "anna");
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(s.store.subscription(evicted, "anna"));

  std::string idle = s.store.create("ben", "ben");
  s.store.openStream(idle, "ben", [&] { ++wakes; });
  s.now += 25h;
  // The lookup itself finds the subscription 25 hours old, drops it and wakes its stream. Anna's
  // two remaining ones have no stream, so the count rises by exactly one.
  EXPECT_FALSE(s.store.subscription(idle, "ben"));
  EXPECT_EQ(wakes, 3);
}

TEST(SubscriptionStore, ASubscriptionUnusedForADayIsDropped) {
  StoreOnFakeClock s;
  std::string used = s.store.create("anna", "anna");
  std::string idle = s.store.create("anna", "anna");
  std::string polled = s.store.create("ben", "ben");
  // Lookup and update both count as use, so these two never go unused for longer than an hour,
  // while the idle one reaches 30 hours. An empty snapshot is enough for that.
  for (int hour = 1; hour <= 30; ++hour) {
    s.now += 1h;
    EXPECT_TRUE(s.store.subscription(used, "anna")) << hour;  // a GetStreamingEvents
    EXPECT_GT(s.store.update(polled, {}), 0) << hour;         // a poll of an open stream
  }
  EXPECT_FALSE(s.store.subscription(idle, "anna"));
  EXPECT_EQ(s.store.size(), 2u);

  // Subscriptions nobody asks for again leave with the next Subscribe.
  s.now += 25h;
  // Both survivors were last used 25 hours ago, and no call names them again. Creating one for
  // another user clears them out all the same and leaves only the new one.
  s.store.create("claire", "claire");
  EXPECT_EQ(s.store.size(), 1u);
}

TEST(SubscriptionStore, AUserHoldsABoundedNumberOverAllKeysTheLeastRecentlyUsedGoingFirst) {
  // Anna logs in under three names, each a pool key of its own that GroupWise takes as her
  // account: the bound counts her, ownership stays with each key.
  StoreOnFakeClock s({24h, 3});
  const std::string keys[] = {"key-anna", "key-anna@1", "key-anna@2"};
  std::vector<std::string> ids;
  for (const std::string& key : keys) {
    ids.push_back(s.store.create(key, "uuid:anna"));
    s.now += 1min;
  }
  std::string bens = s.store.create("key-ben", "uuid:ben");
  s.now += 1min;
  // The lookup is needed for its effect too: it renews the last use. Without it the first
  // subscription would be the one to go.
  ASSERT_TRUE(s.store.subscription(ids[0], keys[0]));  // the oldest is in use
  s.now += 1min;
  // Last uses are now minute 4 for the first, 1 for the second and 2 for the third. A fourth
  // exceeds the bound of three, so the second goes. Ben's, from minute 3, belongs to another user
  // and does not count.
  std::string fourth = s.store.create("key-anna@3", "uuid:anna");
  EXPECT_TRUE(s.store.subscription(ids[0], keys[0]));
  EXPECT_FALSE(s.store.subscription(ids[1], keys[1]));
  EXPECT_TRUE(s.store.subscription(ids[2], keys[2]));
  EXPECT_TRUE(s.store.subscription(fourth, "key-anna@3"));
  EXPECT_TRUE(s.store.subscription(bens, "key-ben"));  // other users keep theirs
  EXPECT_EQ(s.store.size(), 4u);

  // The same account through another key is still someone else's owner.
  EXPECT_FALSE(s.store.subscription(ids[2], keys[0]));
  s.store.remove(ids[2], keys[0]);
  EXPECT_TRUE(s.store.subscription(ids[2], keys[2]));
}

// --- the operations ---------------------------------------------------------------------------

class NotificationOperations : public ::testing::Test {
 protected:
  // Declared before the service, whose initializer takes it. Sharing the pointer lets a test look
  // straight into the store the service works on.
  std::shared_ptr<SubscriptionStore> store_ = std::make_shared<SubscriptionStore>();
  // Subscribe, Unsubscribe and the not-found answer never reach GroupWise: no pool needed.
  EWSNotifications service_{nullptr, store_, 30};

  static std::shared_ptr<const XMLNode> parse(const std::string& xml) { return XMLNode::parse(xml); }

  std::string subscribe(const std::string& key) {
    std::string answer = service_.subscribe(*parse("<Subscribe><StreamingSubscriptionRequest/></Subscribe>"), key,
                                            "uuid:" + key, key + "@example.org");
    const std::string open = "<m:SubscriptionId>";
    auto at = answer.find(open);
    EXPECT_NE(at, std::string::npos) << answer;
    // EXPECT_NE reports but carries on, and ASSERT_NE cannot be used in a function that returns a
    // value. Hence the explicit way out before the position is used for cutting out the 36
    // characters of the id.
    if (at == std::string::npos) return {};
    std::string id = answer.substr(at + open.size(), 36);
    EXPECT_TRUE(isRandomUUID(id)) << answer;
    return id;
  }

  http::Response streaming(const std::string& ids, const std::string& key) {
    // The tests only ask whether the response has a stream and never run it, so a null second
    // argument does for both outcomes.
    return service_.streamingResponse(*parse("<GetStreamingEvents>" + ids + "</GetStreamingEvents>"), nullptr, key);
  }
};

TEST_F(NotificationOperations, OnlyStreamingSubscriptionsAreMade) {
  std::string answer = service_.subscribe(*parse("<Subscribe><PullSubscriptionRequest/></Subscribe>"), "anna",
                                          "uuid:anna", "anna@example.org");
  EXPECT_NE(answer.find("<m:MessageText>Kestrowin unterstützt nur Streaming-Benachrichtigungen.</m:MessageText>"
                        "<m:ResponseCode>ErrorInvalidSubscriptionRequest</m:ResponseCode>"),
            std::string::npos)
      << answer;
  // A refused request must not leave a subscription behind.
  EXPECT_EQ(store_->size(), 0u);

  std::string id = subscribe("anna");
  EXPECT_TRUE(store_->subscription(id, "anna"));
}

TEST_F(NotificationOperations, UnsubscribeRemovesOnlyTheRequestersOwnAndRefusesAnyOtherId) {
  std::string annas = subscribe("anna");
  const std::string success =
      "<m:UnsubscribeResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
      "</m:UnsubscribeResponseMessage>";
  const std::string notFound =
      "<m:MessageText>Unbekannte Subscription.</m:MessageText><m:ResponseCode>ErrorSubscriptionNotFound</m:ResponseCode>";
  // (request, answer): another user's id is as unknown as any.
  const std::pair<std::string, std::string> cases[] = {
      {"<Unsubscribe/>", success},
      {"<Unsubscribe><SubscriptionId>nix</SubscriptionId></Unsubscribe>", notFound},
      {"<Unsubscribe><SubscriptionId>" + annas + "</SubscriptionId></Unsubscribe>", notFound},
  };
  // Every request here is Ben's. One without any id succeeds and removes nothing, so Anna's
  // subscription has to outlive all three.
  for (const auto& [request, expected] : cases) {
    std::string answer = service_.unsubscribe(*parse(request), "ben");
    EXPECT_NE(answer.find(expected), std::string::npos) << request << "\n" << answer;
    EXPECT_TRUE(store_->subscription(annas, "anna")) << request;
  }
  // Unsubscribe accepts line breaks around the id, whereas GetStreamingEvents below takes only
  // blanks.
  std::string answer = service_.unsubscribe(
      *parse("<Unsubscribe><SubscriptionId>\n  " + annas + " \n</SubscriptionId></Unsubscribe>"), "anna");
  EXPECT_NE(answer.find(success), std::string::npos) << answer;
  EXPECT_FALSE(store_->subscription(annas, "anna"));
}

TEST_F(NotificationOperations, GetStreamingEventsStreamsTheFirstIdOfTheRequesterAndNoOther) {
  std::string annas = subscribe("anna");
  std::string bens = subscribe("ben");
  // An empty list still writes the SubscriptionIds element, which makes it a different case from
  // the request that leaves the element out.
  auto ids = [](std::vector<std::string> list) {
    std::string xml = "<SubscriptionIds>";
    for (auto& id : list) xml += "<SubscriptionId>" + id + "</SubscriptionId>";
    return xml + "</SubscriptionIds>";
  };
  // (ids, streamed)
  std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {ids({}), false},
      {ids({"unbekannt"}), false},
      {ids({annas}), false},  // another user's id is as unknown as any
      {ids({"unbekannt", annas, "  " + bens + " "}), true},
      {ids({"\n" + bens}), false},  // ids are trimmed of blanks, not of line breaks
  };
  // All requests are made as Ben. In the streamed case the unknown id and Anna's are passed over
  // until his own turns up, so a bad id ahead of a good one does no harm.
  for (const auto& [request, streamed] : cases) {
    SCOPED_TRACE(request);
    http::Response response = streaming(request, "ben");
    // Failure shows in the body only: status and content type are the same with or without a
    // stream.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(bool(response.stream), streamed);
    EXPECT_EQ(*http::findHeader(response.headers, "Content-Type"), "text/xml; charset=utf-8");
    if (!streamed) {
      EXPECT_NE(response.body.find("<m:MessageText>Unbekannte Subscription.</m:MessageText>"
                                   "<m:ResponseCode>ErrorSubscriptionNotFound</m:ResponseCode>"),
                std::string::npos)
          << response.body;
    }
  }
}

TEST(NotificationOperationsTimeout, ConnectionTimeoutIsClampedToOneToThirtyMinutes) {
  std::vector<std::pair<std::string, int>> cases = {
      {"<GetStreamingEvents/>", 10},
      {"<GetStreamingEvents><ConnectionTimeout/></GetStreamingEvents>", 10},
      {"<GetStreamingEvents><ConnectionTimeout>zehn</ConnectionTimeout></GetStreamingEvents>", 10},
      {"<GetStreamingEvents><ConnectionTimeout>99999999999999999999</ConnectionTimeout></GetStreamingEvents>", 10},
      {"<GetStreamingEvents><ConnectionTimeout>+-3</ConnectionTimeout></GetStreamingEvents>", 10},
      {"<GetStreamingEvents><ConnectionTimeout>0</ConnectionTimeout></GetStreamingEvents>", 1},
      {"<GetStreamingEvents><ConnectionTimeout>-4</ConnectionTimeout></GetStreamingEvents>", 1},
      {"<GetStreamingEvents><ConnectionTimeout>\n +7 \n</ConnectionTimeout></GetStreamingEvents>", 7},
      {"<GetStreamingEvents><ConnectionTimeout>30</ConnectionTimeout></GetStreamingEvents>", 30},
      {"<GetStreamingEvents><ConnectionTimeout>45</ConnectionTimeout></GetStreamingEvents>", 30},
  };
  // Text that is no number, or one too large to hold, counts like a missing value and gives 10. A
  // readable number is kept and then bounded: -4 becomes 1 and 45 becomes 30.
  for (const auto& [xml, minutes] : cases)
    EXPECT_EQ(EWSNotifications::connectionMinutes(*XMLNode::parse(xml)), minutes) << xml;
}

}  // namespace
}  // namespace kw
