// The steps of a mail folder's SyncFolderItems call, each given made-up readings instead of a
// POA: a gap below the window, the floor and its ties, readings that give nothing to go on from,
// and the bounds a state is kept within.
#include "ews/mail/mail_sync_round.hpp"

#include "ews/ews_id.hpp"
#include "ews/mail/ews_mail.hpp"
#include "platform/xml_tree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>

namespace kw {
namespace {

// Minute `m` of a fixed day.
TimePoint at(int m) {
  return TimePoint(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)) + std::chrono::minutes(m);
}

GWItem mail(const std::string& id, int minute, bool read = false) {
  GWItem item;
  item.id = id;
  item.delivered = at(minute);
  item.isRead = read;
  return item;
}

gw::NewestItems reading(std::vector<GWItem> items, bool exhausted = false) { return {std::move(items), exhausted}; }

std::set<std::string> ids(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

// "Create m5", "Delete m3", "ReadFlagChange m4": each change's kind and the mail it names.
std::vector<std::string> summary(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  for (const auto& change : changes) {
    const std::string kind = change.substr(3, change.find('>') - 3);
    const std::size_t id = change.find("<t:ItemId Id=\"") + 14;
    auto decoded = EWSId::decode(std::string_view(change).substr(id, change.find('"', id) - id));
    out.push_back(kind + " " + (decoded ? decoded->value : "?"));
  }
  return out;
}

class MailSyncRoundTest : public testing::Test {
 protected:
  MailSyncRound& start(std::int64_t window, ItemSyncState state, std::int64_t maxChanges = 100) {
    round.reset();
    items.emplace(nullptr, FolderTree(std::vector<GWFolder>{}), window, GWIdentity{"Anna", "anna@example.org"});
    round.emplace(*items, folder, shape, std::move(state), maxChanges);
    return *round;
  }

  const GWFolder folder = [] {
    GWFolder inbox;
    inbox.id = "anna.f";
    inbox.name = "Posteingang";
    return inbox;
  }();
  EWSShape shape;
  std::optional<EWSMail> items;
  std::optional<MailSyncRound> round;
};

// More new mail than the window holds arrived since the last call: the backfill goes down from
// the window to the old floor and sends only what Outlook has not seen there.
TEST_F(MailSyncRoundTest, AGapIsFilledDownToTheOldFloor) {
  ItemSyncState before;
  before.backfillDone = true;
  before.floor = at(10);
  before.floorTies = ids({"m10"});  // sent before, its id forgotten since
  for (int i = 11; i < 15; ++i) before.items["m" + std::to_string(i)] = false;
  std::vector<GWItem> window;
  for (int i = 24; i >= 20; --i) window.push_back(mail("m" + std::to_string(i), i));

  MailSyncRound& r = start(5, before);
  r.takeWindow(reading(window));
  r.reportWindow();
  r.reportRemoved();
  r.settleFloor();
  EXPECT_FALSE(r.state().backfillDone);
  EXPECT_EQ(r.state().stop, at(10));
  EXPECT_EQ(r.state().stopTies, ids({"m10"}));
  EXPECT_TRUE(r.state().floorTies.empty());

  auto query = r.backfillQuery();
  ASSERT_TRUE(query);
  EXPECT_EQ(query->before, at(20));
  EXPECT_EQ(query->stop, at(10));
  EXPECT_EQ(query->limit, 95 + 1 + 1);  // the room left, and as many more as both tie sets hold
  EXPECT_EQ(r.state().floor, at(20));
  EXPECT_EQ(r.state().backfilled, ids({"m20"}));

  std::vector<GWItem> older;
  for (int i = 20; i >= 9; --i) older.push_back(mail("m" + std::to_string(i), i));
  r.takeBackfill(reading(older));
  EXPECT_EQ(summary(r.changes()), (std::vector<std::string>{"Create m24", "Create m23", "Create m22", "Create m21",
                                                            "Create m20", "Create m19", "Create m18", "Create m17",
                                                            "Create m16", "Create m15"}));  // not m10
  EXPECT_TRUE(r.state().backfillDone);  // the reading got below the stop
  EXPECT_FALSE(r.state().stop);
  EXPECT_TRUE(r.state().stopTies.empty());
  EXPECT_TRUE(r.includesLastItemInRange());

  // The same call without room for the window's Creates leaves the floor for the next call.
  MailSyncRound& full = start(5, before, 5);
  full.takeWindow(reading(window));
  full.reportWindow();
  full.settleFloor();
  EXPECT_EQ(full.state().floor, at(10));
  EXPECT_TRUE(full.state().backfillDone);
  EXPECT_FALSE(full.backfillQuery());
  EXPECT_FALSE(full.includesLastItemInRange());
}

TEST_F(MailSyncRoundTest, TheFloorFollowsTheWindowsOldestMail) {
  // A window of three; m6 and m5 share the oldest minute, m4 (below the window) too.
  const std::vector<GWItem> window = {mail("m7", 7), mail("m6", 5), mail("m5", 5)};
  struct Case {
    const char* name;
    gw::NewestItems newest;
    bool backfillDone;
    std::optional<TimePoint> floor;
    std::set<std::string> floorTies;
    // expected
    std::optional<TimePoint> floorAfter;
    std::set<std::string> floorTiesAfter;
    bool backfillDoneAfter;
    std::optional<TimePoint> stopAfter;
    std::set<std::string> stopTiesAfter;
  };
  // clang-format off
  const Case cases[] = {
      {"no floor yet", reading(window), true, std::nullopt, {}, at(5), ids({"m5", "m6"}), true, std::nullopt, {}},
      {"floor at the oldest keeps its ties", reading(window), true, at(5), ids({"m4"}), at(5), ids({"m4"}), true,
       std::nullopt, {}},
      {"floor above the oldest comes down", reading(window), true, at(8), ids({"m8"}), at(5), ids({"m5", "m6"}), true,
       std::nullopt, {}},
      {"floor below the oldest opens a gap", reading(window), true, at(3), ids({"m3"}), at(3), {}, false, at(3),
       ids({"m3"})},
      {"a running backfill keeps its floor", reading(window), false, at(3), ids({"m3"}), at(3), ids({"m3"}), false,
       std::nullopt, {}},
      {"a window cut short says nothing", reading({mail("m7", 7)}), true, at(3), ids({"m3"}), at(3), ids({"m3"}), true,
       std::nullopt, {}},
      {"the whole folder", reading({mail("m7", 7), mail("m6", 5)}, true), true, at(3), ids({"m3"}),
       ItemSyncState::beginning(), {}, true, std::nullopt, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    ItemSyncState state;
    state.backfillDone = c.backfillDone;
    state.floor = c.floor;
    state.floorTies = c.floorTies;
    MailSyncRound& r = start(3, state);
    r.takeWindow(c.newest);
    r.settleFloor();
    EXPECT_EQ(r.state().floor, c.floorAfter) << c.name;
    EXPECT_EQ(r.state().floorTies, c.floorTiesAfter) << c.name;
    EXPECT_EQ(r.state().backfillDone, c.backfillDoneAfter) << c.name;
    EXPECT_EQ(r.state().stop, c.stopAfter) << c.name;
    EXPECT_EQ(r.state().stopTies, c.stopTiesAfter) << c.name;
  }
}

// The mails of the floor's minute that the backfill finds join its ties, whether they were sent
// now or before; a mail listed twice is sent once.
TEST_F(MailSyncRoundTest, TheBackfillAddsTheFloorsMinuteToItsTies) {
  ItemSyncState state;
  state.items["x8"] = false;  // once in the window
  MailSyncRound& r = start(2, state);
  r.takeWindow(reading({mail("m9", 9), mail("m8", 8)}));
  r.reportWindow();
  r.settleFloor();
  ASSERT_TRUE(r.backfillQuery());
  EXPECT_EQ(r.state().floor, at(8));
  EXPECT_EQ(r.state().floorTies, ids({"m8"}));
  r.takeBackfill(reading({mail("m8", 8), mail("x8", 8), mail("m7", 8), mail("m7", 8), mail("m6", 6)}, true));
  EXPECT_EQ(summary(r.changes()), (std::vector<std::string>{"Create m9", "Create m8", "Create m7", "Create m6"}));
  EXPECT_EQ(r.state().floorTies, ids({"m7", "m8", "x8"}));
  EXPECT_TRUE(r.state().backfillDone);
  EXPECT_TRUE(r.state().backfilled.empty());
  EXPECT_TRUE(r.includesLastItemInRange());
}

// A reading that sends nothing and moves neither the cursor nor its ties is stalled: Outlook is
// told it has everything for now, and the next call tries again from the same state.
TEST_F(MailSyncRoundTest, ReadingsThatGiveNothingToGoOnFrom) {
  ItemSyncState running;
  running.backfillBefore = at(8);
  running.backfilled = ids({"m8"});
  running.floor = at(9);
  running.items = {{"m10", false}, {"m9", false}, {"m7", false}};
  struct Case {
    const char* name;
    gw::NewestItems older;
    std::vector<std::string> changes;
    bool last;
    bool done;
    std::optional<TimePoint> cursor;
    std::set<std::string> backfilled;
  };
  const Case cases[] = {
      {"an empty reading cut short", reading({}), {}, true, false, at(8), ids({"m8"})},
      {"only the cursor's own mails", reading({mail("m8", 8)}), {}, true, false, at(8), ids({"m8"})},
      {"known mails further down", reading({mail("m8", 8), mail("m7", 7)}), {}, false, false, at(7), ids({"m7"})},
      {"a new mail", reading({mail("m8", 8), mail("m6", 6)}), {"Create m6"}, false, false, at(6), ids({"m6"})},
      {"the folder's end", reading({mail("m8", 8), mail("m6", 6)}, true), {"Create m6"}, true, true, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    MailSyncRound& r = start(2, running);
    r.takeWindow(reading({mail("m10", 10), mail("m9", 9)}));
    r.reportWindow();
    r.settleFloor();
    auto query = r.backfillQuery();
    ASSERT_TRUE(query) << c.name;
    EXPECT_EQ(query->limit, 100 + 1) << c.name;
    r.takeBackfill(c.older);
    EXPECT_EQ(summary(r.changes()), c.changes) << c.name;
    EXPECT_EQ(r.includesLastItemInRange(), c.last) << c.name;
    EXPECT_EQ(r.state().backfillDone, c.done) << c.name;
    EXPECT_EQ(r.state().backfillBefore, c.cursor) << c.name;
    EXPECT_EQ(r.state().backfilled, c.backfilled) << c.name;
  }

  // Nothing to start a backfill from: no reading, and no claim that there is no older mail.
  MailSyncRound& empty = start(2, ItemSyncState{});
  empty.takeWindow(reading({}));
  empty.settleFloor();
  EXPECT_FALSE(empty.backfillQuery());
  EXPECT_FALSE(empty.state().backfillDone);
  EXPECT_TRUE(empty.includesLastItemInRange());
}

// Known mails are forgotten only when a full window was read, no backfill runs and no gap waits.
TEST_F(MailSyncRoundTest, MailsLongGoneAreForgottenOnlyWhenNothingDependsOnThem) {
  struct Case {
    const char* name;
    gw::NewestItems newest;
    bool backfillDone;
    TimePoint floor;
    std::size_t itemsAfter;
  };
  const Case cases[] = {
      {"a full window, nothing running", reading({mail("m5", 5), mail("m4", 4)}), true, at(4), 2},
      {"a backfill running", reading({mail("m5", 5), mail("m4", 4)}), false, at(4), 5},
      {"a gap waiting", reading({mail("m5", 5), mail("m4", 4)}), true, at(1), 5},
      {"a window cut short", reading({mail("m5", 5)}), true, at(4), 5},
  };
  for (const auto& c : cases) {
    ItemSyncState state;
    for (int i = 1; i <= 5; ++i) state.items["m" + std::to_string(i)] = false;
    state.backfillDone = c.backfillDone;
    state.floor = c.floor;
    MailSyncRound& r = start(2, state);
    r.takeWindow(c.newest);
    r.forgetLongGone();
    EXPECT_EQ(r.state().items.size(), c.itemsAfter) << c.name;
  }
}

// A state beyond what a SyncState may hold would read back as the fresh state: the answer keeps
// it within the bounds, and what it writes reads back as it is.
TEST_F(MailSyncRoundTest, TheAnswersStateStaysWithinItsBounds) {
  ItemSyncState state;
  state.backfillBefore = at(30) + std::chrono::milliseconds(500);
  state.floor = at(40);
  state.stop = at(20);
  for (std::size_t i = 0; i <= ItemSyncState::maxTies; ++i) {
    state.backfilled.insert("b" + std::to_string(i));
    state.floorTies.insert("f" + std::to_string(i));
    state.stopTies.insert("s" + std::to_string(i));
  }
  for (std::size_t i = 0; i <= ItemSyncState::maxItems; ++i) state.items["k" + std::to_string(i)] = false;
  state.items["m50"] = true;

  MailSyncRound& r = start(2, state);
  r.takeWindow(reading({mail("m50", 50, true), mail("m49", 49)}));
  const std::string text = r.answer();
  EXPECT_EQ(r.state().backfillBefore, at(30) - std::chrono::seconds(1));  // past the rest of its second
  EXPECT_TRUE(r.state().backfilled.empty());
  EXPECT_TRUE(r.state().floorTies.empty());
  EXPECT_TRUE(r.state().stopTies.empty());
  EXPECT_EQ(r.state().items, (std::map<std::string, bool>{{"m50", true}}));

  auto answer = XMLNode::parse(text);
  ASSERT_TRUE(answer);
  const auto written = ItemSyncState::decode(answer->descendants("SyncState").at(0)->text);
  EXPECT_EQ(written, r.state());
  EXPECT_NE(written, ItemSyncState{});
}

}  // namespace
}  // namespace kw
