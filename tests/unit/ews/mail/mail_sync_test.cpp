// SyncFolderItems of a mail folder in process against the fake POA, for the edges the process
// tests leave out: small windows, change limits, the older state form, and readings cut short.
#include "ews/ews_id.hpp"
#include "ews/mail/ews_mail.hpp"
#include "ews/mail/mail_sync_state.hpp"
#include "fixtures/groupwise_poa_harness.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace kw {
namespace {

using testing_poa::PoaHarness;

// The delivery time of mail number `i`: a minute after mail i - 1.
std::string moment(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "2024-05-%02dT%02d:%02d:00Z", 1 + i / 1440, (i / 60) % 24, i % 60);
  return text;
}

// Anna with a folder of `count` mails, "M0" the oldest, a minute apart.
std::string fixture(int count) {
  std::string items;
  for (int i = 0; i < count; ++i)
    items += std::string(i ? "," : "") + "{\"key\":\"m" + std::to_string(i) +
             "\",\"folder\":\"anna.f\",\"subject\":\"M" + std::to_string(i) + "\",\"delivered\":\"" + moment(i) + "\"}";
  return R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna", "email": "anna@example.org",
    "folders": [{"id": "anna.f", "name": "F"}], "items": [)" +
         items + "]}]}";
}

struct Answer {
  std::string state;
  bool last = false;
  std::vector<std::string> kinds;  // "Create M5", "Delete m3:anna.f", "ReadFlagChange ..."
};

class MailSync : public testing::Test {
 protected:
  void start(int mails, std::int64_t window) {
    items.reset();
    session.reset();
    harness.emplace(fixture(mails));
    session = harness->loggedIn();
    auto folders = harness->run(gw::folders(*session));
    items.emplace(session, FolderTree(folders), window, GWIdentity{"Anna", "anna@example.org"});
  }

  Answer sync(const std::optional<std::string>& state, const std::string& maxChanges = "100") {
    std::string request =
        "<SyncFolderItems><ItemShape><BaseShape>IdOnly</BaseShape><AdditionalProperties>"
        "<FieldURI FieldURI=\"item:Subject\"/></AdditionalProperties></ItemShape><SyncFolderId>"
        "<FolderId Id=\"" +
        EWSId::encode("F", "anna.f") + "\"/></SyncFolderId>" + (state ? "<SyncState>" + *state + "</SyncState>" : "") +
        "<MaxChangesReturned>" + maxChanges + "</MaxChangesReturned></SyncFolderItems>";
    auto doc = XMLNode::parse(request);
    std::string text = harness->run(items->syncFolderItems(*doc));
    auto answer = XMLNode::parse(text);
    Answer out;
    out.state = answer->descendants("SyncState").at(0)->text;
    out.last = answer->descendants("IncludesLastItemInRange").at(0)->text == "true";
    for (const XMLNode* change : answer->descendants("Changes").at(0)->children) {
      if (change->name == "Create") {
        out.kinds.push_back("Create " + change->descendants("Subject").at(0)->text);
      } else {
        auto id = EWSId::decode(*change->descendants("ItemId").at(0));
        out.kinds.push_back(change->name + " " + (id ? id->value : "?"));
      }
    }
    return out;
  }

  void setItem(const std::string& key, const std::function<void(fakepoa::Item&)>& change) {
    harness->poa().withMailbox([&](fakepoa::Mailbox& mailbox) { change(mailbox.user("anna")->items.at(key)); });
  }

  // Mails M<first> to M<first + count - 1>, newer than those before them.
  void addMails(int first, int count) {
    harness->poa().withMailbox([&](fakepoa::Mailbox& mailbox) {
      for (int i = first; i < first + count; ++i) {
        fakepoa::Item mail;
        mail.key = "m" + std::to_string(i);
        mail.folders = {"anna.f"};
        mail.subject = "M" + std::to_string(i);
        mail.delivered = mail.created = moment(i);
        mailbox.addItem(*mailbox.user("anna"), std::move(mail));
      }
    });
  }

  // Syncs until IncludesLastItemInRange says "true" (or for `calls` answers), adding the
  // subjects created to `created`; gives the last state.
  std::string syncOn(std::optional<std::string> state, std::vector<std::string>& created, const char* maxChanges,
                     int calls = 0) {
    for (int call = 0; call < 50; ++call) {
      Answer a = sync(state, maxChanges);
      for (const auto& kind : a.kinds)
        if (kind.starts_with("Create ")) created.push_back(kind.substr(7));
      state = a.state;
      if (a.last || call + 1 == calls) return *state;
    }
    ADD_FAILURE() << "IncludesLastItemInRange never says true";
    return *state;
  }

  std::optional<PoaHarness> harness;
  std::shared_ptr<GroupWiseSession> session;
  std::optional<EWSMail> items;
};

TEST_F(MailSync, ChangeLimits) {
  start(10, 300);
  struct Case {
    const char* maxChanges;
    std::size_t changes;
    bool last;
  };
  for (Case c : {Case{"0", 0, false}, Case{"-4", 0, false}, Case{"4", 4, false}, Case{"nine", 10, true},
                 Case{"1000", 10, true}}) {
    Answer a = sync(std::nullopt, c.maxChanges);
    EXPECT_EQ(a.kinds.size(), c.changes) << c.maxChanges;
    EXPECT_EQ(a.last, c.last) << c.maxChanges;
  }
  Answer four = sync(std::nullopt, "4");
  EXPECT_EQ(four.kinds, (std::vector<std::string>{"Create M9", "Create M8", "Create M7", "Create M6"}));
  Answer next = sync(four.state, "4");
  EXPECT_EQ(next.kinds, (std::vector<std::string>{"Create M5", "Create M4", "Create M3", "Create M2"}));
}

TEST_F(MailSync, TheOlderStateFormKeepsItsMails) {
  start(3, 300);
  Answer a = sync(base64Encode("{\"m2:anna.f\": false, \"m1:anna.f\": true, \"gone:anna.f\": false}"));
  EXPECT_EQ(a.kinds, (std::vector<std::string>{"ReadFlagChange m1:anna.f", "Create M0", "Delete gone:anna.f"}));
  EXPECT_TRUE(a.last);
  auto state = ItemSyncState::decode(a.state);
  EXPECT_TRUE(state.backfillDone);
  EXPECT_EQ(state.items.size(), 3u);
}

TEST_F(MailSync, AFullWindowNeverDeletes) {
  start(8, 5);
  Answer first = sync(std::nullopt);
  EXPECT_EQ(first.kinds.size(), 8u);  // the window of five, then the backfill of three
  EXPECT_TRUE(first.last);
  harness->poa().withMailbox([](fakepoa::Mailbox& mailbox) { mailbox.user("anna")->items.erase("m6"); });
  // M2 moves into the window: the backfill sent it, so it is sent again; M6 is not deleted.
  Answer second = sync(first.state);
  EXPECT_EQ(second.kinds, (std::vector<std::string>{"Create M2"}));
}

TEST_F(MailSync, AReadingCutShortConcludesNothing) {
  start(60, 300);
  Answer first = sync(std::nullopt);
  ASSERT_EQ(first.kinds.size(), 60u);
  setItem("m59", [](fakepoa::Item& item) { item.withoutId = true; });
  Answer cut = sync(first.state);
  EXPECT_EQ(cut.kinds, std::vector<std::string>{});  // no Delete for the mails beyond the first page
  EXPECT_EQ(ItemSyncState::decode(cut.state).items.size(), 60u);

  // A fresh sync of the same folder: the window stops after the first page; the backfill goes
  // on behind its oldest mail instead of declaring that there is no older mail.
  Answer fresh = sync(std::nullopt);
  EXPECT_EQ(fresh.kinds.size(), 59u);
  EXPECT_TRUE(fresh.last);

  // Every mail of the first page without id: nothing to start from, nothing concluded, and
  // Outlook is not sent round in circles.
  for (int i = 10; i < 60; ++i) setItem("m" + std::to_string(i), [](fakepoa::Item& item) { item.withoutId = true; });
  Answer stalled = sync(std::nullopt);
  EXPECT_EQ(stalled.kinds, std::vector<std::string>{});
  EXPECT_TRUE(stalled.last);
  EXPECT_FALSE(ItemSyncState::decode(stalled.state).backfillDone);
}

TEST_F(MailSync, ABackfillCutShortWithNothingNewIsStalled) {
  // Fifty-five mails of one second behind a window of five; the backfill has sent M6 to M54,
  // and M5 without id cuts its next reading short after them.
  start(60, 5);
  ItemSyncState known;
  known.backfillBefore = GWDate::parse("2024-04-01T00:00:00Z");
  for (int i = 0; i < 55; ++i)
    setItem("m" + std::to_string(i), [](fakepoa::Item& item) { item.delivered = "2024-04-01T00:00:00Z"; });
  for (int i = 55; i < 60; ++i) known.items["m" + std::to_string(i) + ":anna.f"] = false;
  for (int i = 6; i < 55; ++i) known.backfilled.insert("m" + std::to_string(i) + ":anna.f");
  setItem("m5", [](fakepoa::Item& item) { item.withoutId = true; });
  Answer stalled = sync(known.encode());
  EXPECT_EQ(stalled.kinds, std::vector<std::string>{});
  EXPECT_TRUE(stalled.last);  // not called again at once for the same empty answer
  EXPECT_EQ(ItemSyncState::decode(stalled.state), known);

  setItem("m5", [](fakepoa::Item& item) { item.withoutId = false; });
  Answer next = sync(stalled.state);
  EXPECT_EQ(next.kinds,
            (std::vector<std::string>{"Create M5", "Create M4", "Create M3", "Create M2", "Create M1", "Create M0"}));
  EXPECT_TRUE(next.last);
}

TEST_F(MailSync, AMailListedTwiceIsCreatedOnce) {
  start(10, 5);
  setItem("m2", [](fakepoa::Item& item) { item.listedTwice = true; });
  Answer a = sync(std::nullopt);
  EXPECT_EQ(a.kinds, (std::vector<std::string>{"Create M9", "Create M8", "Create M7", "Create M6", "Create M5",
                                               "Create M4", "Create M3", "Create M2", "Create M1", "Create M0"}));
  EXPECT_TRUE(a.last);
}

// A state, backfill done, that knows the mails M<first> to M<last> (none when last < first) and
// `gone` mails no longer in the folder.
std::string knownState(int first, int last, int gone) {
  ItemSyncState state;
  state.backfillDone = true;
  for (int i = first; i <= last; ++i) state.items["m" + std::to_string(i) + ":anna.f"] = false;
  for (int i = 0; i < gone; ++i) state.items["gone" + std::to_string(i) + ":anna.f"] = false;
  return state.encode();
}

TEST_F(MailSync, DeletesThatDoNotFitComeInTheNextAnswers) {
  // The folder fits into the window; twelve removed mails are known, more than twice the window,
  // and an answer takes four changes: the three new mails and one Delete, then the rest.
  start(3, 5);
  std::string state = knownState(0, -1, 12);
  std::vector<std::size_t> sizes;
  int deletes = 0;
  for (bool last = false; !last && sizes.size() < 8;) {
    Answer a = sync(state, "4");
    sizes.push_back(a.kinds.size());
    for (const auto& kind : a.kinds) deletes += kind.starts_with("Delete ");
    state = a.state;
    last = a.last;
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 4, 3}));
  EXPECT_EQ(deletes, 12);
  EXPECT_EQ(ItemSyncState::decode(state).items.size(), 3u);
}

TEST_F(MailSync, AReadingCutShortForgetsNothing) {
  // A window of 60 over 100 mails; the state knows the window (M40 to M99) and 61 removed mails,
  // more than twice the window. The newest mail without id cuts the reading after 49 mails.
  start(100, 60);
  setItem("m99", [](fakepoa::Item& item) { item.withoutId = true; });
  Answer cut = sync(knownState(40, 99, 61));
  EXPECT_EQ(cut.kinds, std::vector<std::string>{});
  EXPECT_EQ(ItemSyncState::decode(cut.state).items.size(), 121u);

  // The next full reading forgets the removed mails and sends nothing for M40 to M49.
  setItem("m99", [](fakepoa::Item& item) { item.withoutId = false; });
  Answer full = sync(cut.state);
  EXPECT_EQ(full.kinds, std::vector<std::string>{});
  EXPECT_EQ(ItemSyncState::decode(full.state).items.size(), 60u);
}

// The subjects M<newest> down to M<oldest>.
std::vector<std::string> subjects(int newest, int oldest) {
  std::vector<std::string> out;
  for (int i = newest; i >= oldest; --i) out.push_back("M" + std::to_string(i));
  return out;
}

TEST_F(MailSync, MailPushedBelowTheWindowIsSentOnce) {
  // A window of five; the folder is synced (to the end, or for a few answers only), then new
  // mails arrive in bursts, each synced to the end. Every mail reaches Outlook, and only once.
  struct Case {
    const char* what;
    int mails;
    int firstCalls;  // 0: to the end
    std::vector<int> bursts;
    const char* maxChanges;
    std::vector<int> sameTime = {};  // these mails take the time of the first
  };
  const Case cases[] = {
      {"more than the window after the backfill", 20, 0, {8}, "100"},
      {"the same, a few changes per answer", 20, 0, {8}, "3"},
      {"a folder that fitted into the window", 3, 0, {8}, "100"},
      {"an empty folder", 0, 0, {12}, "3"},
      {"bursts that pass twice the window together", 20, 0, {4, 4, 7}, "100"},
      {"a burst while the backfill runs", 20, 2, {8}, "3"},
      {"the window's oldest mail shares its time with older ones", 20, 0, {8}, "100", {15, 14, 13}},
  };
  for (const Case& c : cases) {
    start(c.mails, 5);
    for (int i : c.sameTime)
      setItem("m" + std::to_string(i), [&](fakepoa::Item& mail) { mail.delivered = moment(c.sameTime.front()); });
    std::vector<std::string> created;
    std::string state = syncOn(std::nullopt, created, c.maxChanges, c.firstCalls);
    int mails = c.mails;
    for (int burst : c.bursts) {
      addMails(mails, burst);
      mails += burst;
      state = syncOn(state, created, c.maxChanges);
    }
    std::sort(created.begin(), created.end());
    std::vector<std::string> all = subjects(mails - 1, 0);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(created, all) << c.what;
    Answer after = sync(state, c.maxChanges);
    EXPECT_EQ(after.kinds, std::vector<std::string>{}) << c.what;
    EXPECT_TRUE(after.last) << c.what;
  }
}

TEST_F(MailSync, AFolderThatReceivesMailBetweenAllItsSyncsStillForgets) {
  // Every sync sees new mail and goes through a gap below the window: the state still keeps only
  // about twice the window, as in a folder whose syncs see no new mail.
  start(20, 5);
  std::vector<std::string> created;
  std::string state = syncOn(std::nullopt, created, "100");
  for (int mail = 20; mail < 40; ++mail) {
    addMails(mail, 1);
    state = syncOn(state, created, "100");
  }
  EXPECT_EQ(created.size(), 40u);
  EXPECT_LE(ItemSyncState::decode(state).items.size(), 11u);
}

TEST_F(MailSync, AGapIsReadNoFurtherThanItsStop) {
  // Two new mails in a large folder: the gap below the window holds only mails Outlook knows and
  // ends in the first page; the 300 mails below it are not read.
  start(300, 5);
  std::vector<std::string> created;
  std::string state = syncOn(std::nullopt, created, "512");
  ASSERT_EQ(created.size(), 300u);
  addMails(300, 2);
  const std::size_t pages = harness->requests("readCursorRequest").size();
  Answer a = sync(state);
  EXPECT_EQ(a.kinds, (std::vector<std::string>{"Create M301", "Create M300"}));
  EXPECT_TRUE(a.last);
  EXPECT_EQ(harness->requests("readCursorRequest").size() - pages, 2u);  // the window's page and the gap's
}

TEST_F(MailSync, AStateWithoutFloorLearnsIt) {
  // A state written before the floor was kept, its backfill done: the first full window is
  // answered as before and sets the floor; mail that passes below the window from then on is sent.
  start(20, 5);
  Answer first = sync(knownState(15, 19, 0));
  EXPECT_EQ(first.kinds, std::vector<std::string>{});
  EXPECT_TRUE(first.last);
  addMails(20, 8);
  std::vector<std::string> created;
  syncOn(first.state, created, "100");
  EXPECT_EQ(created, subjects(27, 20));
}

TEST_F(MailSync, MoreMailsOfOneSecondThanATieSetHolds) {
  // The backfill's tie set would outgrow what a state may hold, and the state would read as a
  // new sync, sending the folder again without end: the rest of that second is passed over.
  const int mails = static_cast<int>(ItemSyncState::maxTies) + 600;
  start(mails, 5);
  harness->poa().withMailbox([](fakepoa::Mailbox& mailbox) {
    for (auto& [key, mail] : mailbox.user("anna")->items) mail.delivered = "2024-05-01T10:00:00Z";
  });
  std::vector<std::string> created;
  std::string state = syncOn(std::nullopt, created, "512");
  EXPECT_GT(created.size(), ItemSyncState::maxTies);
  EXPECT_LT(created.size(), static_cast<std::size_t>(mails));
  std::sort(created.begin(), created.end());
  EXPECT_EQ(std::adjacent_find(created.begin(), created.end()), created.end());
  EXPECT_NE(ItemSyncState::decode(state), ItemSyncState());
}

TEST_F(MailSync, VirtualAndUnknownFolders) {
  start(1, 300);
  auto doc = XMLNode::parse(
      "<SyncFolderItems><SyncFolderId><DistinguishedFolderId Id=\"outbox\"/></SyncFolderId>"
      "<SyncState>" +
      base64Encode("{\"a\":true}") + "</SyncState></SyncFolderItems>");
  std::string text = harness->run(items->syncFolderItems(*doc));
  EXPECT_NE(text.find("<m:IncludesLastItemInRange>true</m:IncludesLastItemInRange><m:Changes/>"), std::string::npos);
  EXPECT_TRUE(harness->requests("createCursorRequest").empty());
  auto unknown = XMLNode::parse("<SyncFolderItems><SyncFolderId/></SyncFolderItems>");
  EXPECT_NE(harness->run(items->syncFolderItems(*unknown)).find("ErrorFolderNotFound"), std::string::npos);
}

}  // namespace
}  // namespace kw
