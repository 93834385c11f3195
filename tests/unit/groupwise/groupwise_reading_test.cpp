// Reading a mailbox and its address books through the session, against the fake POA: the exact
// request bodies, cursor paging, body completion, and the address-book operations.
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace kw {
namespace {

using testing_poa::failureOf;
using testing_poa::PoaHarness;
using Fault = fakepoa::Fault;

// Shared by every expected contact request here, whether by cursor, by id or by search. The bodies
// are compared as whole strings, so the order of the words counts.
constexpr const char* contactView =
    "<view>default id name uuid fullName email emailList officeInfo phoneList comment userid normal noContactNotes</view>";

// Anna's mailbox with a folder of `bigFolder` mails ("Mail 0" the oldest), one of exactly 50,
// and a personal book of `bookEntries` contacts next to the usual ones.
std::string mailboxFixture(int bigFolder = 120, int bookEntries = 120) {
  // Mails are appended behind the fixed items, so each text starts with a comma. Book entries
  // stand alone in their list, so the first has none. Both lists stay valid JSON when a count is
  // 0.
  std::string items, entries;
  char moment[32];
  for (int i = 0; i < bigFolder; ++i) {
    // One mail per minute from midnight: number 9 arrives at 00:09 and number 119 at 01:59. No two
    // share a moment, which gives the tests one definite order from new to old. The hour must stay
    // below 24, so at most 1440 mails are possible.
    std::snprintf(moment, sizeof moment, "2024-05-01T%02d:%02d:00Z", i / 60, i % 60);
    items += std::string(",{\"key\":\"b") + std::to_string(i) + "\",\"folder\":\"anna.big\",\"subject\":\"Mail " +
             std::to_string(i) + "\",\"delivered\":\"" + moment + "\",\"plain\":\"x\"}";
  }
  // Fifty is exactly the page size. The first read comes back full, and only a second, empty one
  // shows that the folder has ended.
  for (int i = 0; i < 50; ++i)
    items += std::string(",{\"key\":\"f") + std::to_string(i) + "\",\"folder\":\"anna.fifty\",\"subject\":\"F\"}";
  for (int i = 0; i < bookEntries; ++i)
    entries += std::string(i ? "," : "") + "{\"key\":\"e" + std::to_string(i) + "\",\"displayName\":\"Eintrag " +
               std::to_string(i) + "\"}";
  // The items m1 to m5 name no folder, and the tests address them as being in `anna.mailbox`. Each
  // stands for one way a body can be stored: plain only, plain with HTML beside it, a part sent
  // separately, an HTML part, and a plain body with an unrelated Text.htm.
  return R"({"users": [{
    "name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org",
    "folders": [{"id": "anna.big", "name": "Gross"}, {"id": "anna.fifty", "name": "Fuenfzig"}],
    "addressBooks": [
      {"id": "anna.book", "name": "Kontakte", "personal": true, "frequent": true,
       "entries": [{"key": "c1", "displayName": "Bob Bauer", "firstName": "Bob", "lastName": "Bauer",
                    "emails": ["bob@example.org"]}]},
      {"id": "anna.many", "name": "Viele", "personal": true, "entries": [)" +
         entries + R"(]}],
    "items": [
      {"key": "m1", "subject": "Erste", "delivered": "2024-05-01T08:00:00Z", "plain": "Hallo"},
      {"key": "m2", "subject": "Zweite", "delivered": "2024-05-02T08:00:00Z", "plain": "Welt", "html": "<p>Welt</p>"},
      {"key": "m3", "subject": "Dritte", "delivered": "2024-05-03T08:00:00Z", "plain": "Gross", "separateParts": true},
      {"key": "m4", "subject": "Vierte", "plain": "eins", "html": "<b>zwei</b>", "htmlPart": true},
      {"key": "m5", "subject": "Fuenfte", "plain": "nur Text",
       "attachments": [{"name": "Text.htm", "contentType": "text/html", "contentId": "bild1", "text": "<i>x</i>"}]})" +
         items + R"(]}]})";
}

class GroupWiseReading : public testing::Test {
 protected:
  // Every test gets its own fake POA and a session that is already logged in, so faults and
  // changed contacts do not carry over.
  GroupWiseReading() : harness(mailboxFixture()), session(harness.loggedIn()) {}

  template <class T>
  void runIgnoringFailure(asio::awaitable<T> task) {
    // For tests that look only at what was sent. The call may fail on the answer once the request
    // has been recorded, and neither the result nor the failure matters then.
    try {
      harness.run(std::move(task));
    } catch (const std::exception&) {
    }
  }

  // Gives the cursor id named in the latest request of the method, or an empty text if there was
  // no such request or it named no cursor.
  std::string cursorOf(const std::string& method = "readCursorRequest") {
    auto reads = harness.requests(method);
    if (reads.empty()) return {};
    const auto& body = reads.back().methodElementXml;
    auto start = body.find("<cursor>"), end = body.find("</cursor>");
    // 8 is the length of `<cursor>`. For `<cursor>7</cursor>` the start is 0 and the end is 9, so
    // one character is taken from position 8.
    return start == std::string::npos ? std::string() : body.substr(start + 8, end - start - 8);
  }

  // Must stay declared before `session`: members are initialised in this order, and the session is
  // made from the harness.
  PoaHarness harness;
  std::shared_ptr<GroupWiseSession> session;
};

// Compares the complete method element of each operation, line breaks and escaping included. A
// change in how a request is put together shows up here even if the fake POA would still
// understand it.
TEST_F(GroupWiseReading, RequestBodies) {
  ContactFields fields;
  fields.displayName = "Eva & Co";
  fields.emails = {"eva@example.org"};
  // The old state has a last name, a phone and a department that the new one lacks. These three
  // are what the clearing case must name in its `delete` element, which goes before the `update`.
  ContactFields before = fields;
  before.lastName = "Engel";
  before.phones = {{"Mobile", "0170 1"}};
  before.department = "Vertrieb";
  GWAddressBook personal{"anna.book", "Kontakte", true, false};
  // The book is not personal, and that changes the search: the address field is missing from the
  // expected filter, and `@bob&@ex` is expected to shrink to `bob&`. In the personal book `bob@ex`
  // is searched as given, addresses included.
  GWAddressBook shared{"system.book", "GroupWise-Adressbuch", false, false};
  const std::string entry = "<types:element xsi:type=\"types:FilterEntry\"><types:op>begins</types:op><types:field>";
  // Builds the expected filter: one "begins" entry per field, joined by "or". Values are inserted
  // as they are, so the callers write them already escaped.
  auto filter = [&](std::vector<std::pair<std::string, std::string>> fieldValues) {
    std::string out = "<filter><types:element xsi:type=\"types:FilterGroup\"><types:op>or</types:op>";
    for (auto& [field, value] : fieldValues)
      out += entry + field + "</types:field><types:value>" + value + "</types:value></types:element>";
    return out + "</types:element></filter>";
  };
  struct Case {
    const char* name;
    // The operations return different types, so each call is wrapped in a function without result
    // to fit into one table.
    std::function<void()> run;
    const char* method;
    std::string body;
  };
  const Case cases[] = {
      {"folder list", [&] { runIgnoringFailure(gw::folders(*session)); }, "getFolderListRequest",
       "<parent>folders</parent>\n<view>default count unreadCount</view>\n<recurse>true</recurse>"},
      {"newest items", [&] { runIgnoringFailure(gw::newestItems(*session, "anna.big", 5, 0, std::nullopt)); },
       "createCursorRequest",
       "<container>anna.big</container>\n<view>peek noDownload id @type subject delivered created source status class "
       "from to hasAttachment size priority</view>"},
      {"newest items on or before",
       [&] {
         // 1714522170 seconds is 2024-05-01T00:09:30Z. The extra 700 ms are expected to be cut off
         // and not rounded up to 00:09:31.
         runIgnoringFailure(gw::newestItems(
             *session, "anna.big", 5, 0, TimePoint(std::chrono::seconds(1714522170) + std::chrono::milliseconds(700))));
       },
       "createCursorRequest",
       "<container>anna.big</container>\n<view>peek noDownload id @type subject delivered created source status class "
       "from to hasAttachment size priority</view><filter><types:element xsi:type=\"types:FilterEntry\"><types:op>lte"
       "</types:op><types:field>delivered</types:field><types:value>2024-05-01T00:09:30Z</types:value></types:element>"
       "</filter>"},
      {"one item", [&] { runIgnoringFailure(gw::item(*session, "m1:anna.mailbox")); }, "getItemRequest",
       "<id>m1:anna.mailbox</id>\n<view>peek noDownload id container @type subject delivered created source status "
       "class from to hasAttachment size priority cc recipients message attachments startDate endDate startDay endDay "
       "allDayEvent place acceptLevel recurrenceKey iCalId source dueDate taskPriority completed</view>"},
      {"attachment", [&] { runIgnoringFailure(gw::attachment(*session, "m3#p0")); }, "getAttachmentRequest",
       "<id>m3#p0</id><offset>0</offset><length>-1</length>"},
      {"address books", [&] { runIgnoringFailure(gw::addressBooks(*session)); }, "getAddressBookListRequest", ""},
      {"contacts", [&] { runIgnoringFailure(gw::eachContact(*session, "anna.book", 10, [](GWContact&&) {})); },
       "createCursorRequest", std::string("<container>anna.book</container>") + contactView},
      {"contact", [&] { runIgnoringFailure(gw::contact(*session, "anna.book", "c1")); }, "getItemRequest",
       std::string("<id>c1</id>") + contactView},
      {"search a personal book", [&] { runIgnoringFailure(gw::searchContacts(*session, personal, "bob@ex", 25)); },
       "getItemsRequest",
       std::string("<container>anna.book</container>") + contactView +
           filter({{"displayName", "bob@ex"},
                   {"fullName/firstName", "bob@ex"},
                   {"fullName/lastName", "bob@ex"},
                   {"username", "bob@ex"},
                   {"emailList/email", "bob@ex"}}) +
           "<count>25</count>"},
      {"search a shared book", [&] { runIgnoringFailure(gw::searchContacts(*session, shared, "@bob&@ex", 5)); },
       "getItemsRequest",
       std::string("<container>system.book</container>") + contactView +
           filter({{"displayName", "bob&amp;"},
                   {"fullName/firstName", "bob&amp;"},
                   {"fullName/lastName", "bob&amp;"},
                   {"username", "bob&amp;"}}) +
           "<count>5</count>"},
      {"resolve", [&] { runIgnoringFailure(gw::resolve(*session, "bob@example.org")); }, "resolveRequest",
       "<recipients><types:recipient><types:email>bob@example.org</types:email><types:distType>TO</types:distType>"
       "</types:recipient></recipients>"},
      {"create contact", [&] { runIgnoringFailure(gw::createContact(*session, "anna.book", fields)); },
       "createItemRequest", "<item xsi:type=\"types:Contact\">" + fields.xml(std::string("anna.book")) + "</item>"},
      {"modify contact", [&] { runIgnoringFailure(gw::modifyContact(*session, "c1", fields, fields)); },
       "modifyItemRequest",
       "<id>c1</id><updates><types:update xsi:type=\"types:Contact\">" + fields.xml(std::nullopt) +
           "</types:update></updates>"},
      {"modify contact, clearing values",
       [&] { runIgnoringFailure(gw::modifyContact(*session, "c1", fields, before)); }, "modifyItemRequest",
       "<id>c1</id><updates><types:delete xsi:type=\"types:Contact\"><types:fullName><types:lastName/></types:fullName>"
       "<types:phoneList/><types:officeInfo><types:department/></types:officeInfo></types:delete>"
       "<types:update xsi:type=\"types:Contact\">" +
           fields.xml(std::nullopt) + "</types:update></updates>"},
      {"delete contact", [&] { runIgnoringFailure(gw::deleteContact(*session, "anna.book", "c<1")); },
       "removeItemRequest", "<container>anna.book</container><id>c&lt;1</id>"},
      {"create address book", [&] { runIgnoringFailure(gw::createAddressBook(*session, "Familie & Freunde")); },
       "createItemRequest",
       "<item xsi:type=\"types:AddressBook\"><types:name>Familie &amp; Freunde</types:name></item>"},
  };
  for (const auto& c : cases) {
    // Empties the log, so that the first request found below belongs to this case.
    harness.poa().clearRequests();
    c.run();
    auto sent = harness.requests(c.method);
    // Also catches a call that failed before it sent anything, which `runIgnoringFailure` would
    // otherwise hide.
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent.front().methodElementXml, c.body) << c.name;
  }
}

// 120 mails in pages of 50 take three reads of 50, 50 and 20. The first starts at the folder's end
// and runs backwards, and the later ones continue from the current position.
TEST_F(GroupWiseReading, CursorPagesAndTheirClosing) {
  harness.run(gw::newestItems(*session, "anna.big", 300, 0, std::nullopt));
  // Taken from the last read and then expected in the first read and in the closing request, which
  // shows that one cursor serves the whole reading.
  std::string cursor = cursorOf();
  auto reads = harness.requests("readCursorRequest");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].methodElementXml, "<container>anna.big</container>\n<cursor>" + cursor +
                                           "</cursor>\n<forward>false</forward>\n<position>end</position>\n"
                                           "<count>50</count>");
  EXPECT_NE(reads[1].methodElementXml.find("<position>current</position>"), std::string::npos);
  // Waits for the closing request instead of expecting it to have arrived by the time the reading
  // returns.
  ASSERT_TRUE(harness.waitForRequests("destroyCursorRequest", 1));
  EXPECT_EQ(harness.requests("destroyCursorRequest")[0].methodElementXml,
            "<container>anna.big</container><cursor>" + cursor + "</cursor>");
}

TEST_F(GroupWiseReading, NewestItemsPageBackwardsFromTheEnd) {
  struct Case {
    const char* folder;
    int limit, skip;
    // `pages` counts the read requests and `count` the items returned. They differ in meaning at
    // the end of a folder: fifty mails take two reads, the second of them empty.
    std::size_t pages, count;
    const char* first;
  };
  // What is skipped is passed over by one move of the cursor, never read.
  const Case cases[] = {
      {"anna.big", 300, 0, 3, 120, "Mail 119"}, {"anna.big", 5, 10, 1, 5, "Mail 109"},
      {"anna.big", 10, 60, 1, 10, "Mail 59"},   {"anna.big", 0, 0, 0, 0, ""},
      {"anna.fifty", 300, 0, 2, 50, "F"},       {"anna.big", 120, 119, 1, 1, "Mail 0"},
      {"anna.big", 60, 50, 2, 60, "Mail 69"},   {"anna.big", 10, 120, 1, 0, ""},
      {"anna.big", 10, 5000, 1, 0, ""},
  };
  for (const auto& c : cases) {
    harness.poa().clearRequests();
    auto items = harness.run(gw::newestItems(*session, c.folder, c.limit, c.skip, std::nullopt));
    std::string name = std::string(c.folder) + " limit " + std::to_string(c.limit) + " skip " + std::to_string(c.skip);
    EXPECT_EQ(harness.requests("readCursorRequest").size(), c.pages) << name;
    auto moves = harness.requests("positionCursorRequest");
    // One move is expected when something is skipped, and none when nothing is skipped or nothing
    // is wanted.
    ASSERT_EQ(moves.size(), c.skip > 0 && c.limit > 0 ? 1u : 0u) << name;
    if (!moves.empty()) {
      // The offset counts back from the end. With 60 skipped, the mails 119 down to 60 are passed
      // over and the first one read is "Mail 59".
      EXPECT_NE(moves[0].methodElementXml.find("<seek>end</seek>\n<offset>-" + std::to_string(c.skip) + "</offset>"),
                std::string::npos)
          << name;
    }
    // A page may hold more than was asked for, so the result is expected to be cut to the limit.
    // Skipping 119 of 120 leaves one mail, and skipping 5000 leaves none without being an error.
    ASSERT_EQ(items.size(), c.count) << name;
    if (c.count) {
      EXPECT_EQ(items.front().subject, c.first) << name;
    }
    // Every cursor is closed, also one that was never read.
    EXPECT_TRUE(harness.waitForRequests("destroyCursorRequest", 1)) << name;
    EXPECT_TRUE(harness.cursorsClosed()) << name;
  }
  auto all = harness.run(gw::newestItems(*session, "anna.big", 300, 0, std::nullopt));
  // Checks the order across page borders too. Strictly newer is right here because every mail has
  // its own minute.
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_GT(*all[i - 1].delivered, *all[i].delivered);
}

// A page read after moving the cursor holds what reading every page before it would have
// reached, whatever the page's start and length.
TEST_F(GroupWiseReading, ADeepPageIsThePageReadingOnWouldReach) {
  // The limit is well above the 120 mails, so this list is complete and serves as the measure for
  // every page below.
  const auto all = harness.run(gw::newestItems(*session, "anna.big", 500, 0, std::nullopt));
  ASSERT_EQ(all.size(), 120u);
  // The values lie on and beside the borders where an error by one would show: the page size 50,
  // two pages, and the folder's end at 120.
  for (int skip : {0, 1, 49, 50, 51, 99, 100, 119, 120, 121}) {
    for (int limit : {1, 7, 50, 51, 100}) {
      auto read = harness.run(gw::readNewestItems(*session, "anna.big", limit, skip, std::nullopt));
      std::vector<std::string> got, expected;
      for (const auto& item : read.items) got.push_back(item.id);
      // The expected page runs from `skip` up to `skip + limit`, or to the end of the folder if
      // that comes first. Skipping 119 with a limit of 7 leaves just the last mail, and skipping
      // 121 leaves nothing.
      for (int i = skip; i < std::min<int>(skip + limit, static_cast<int>(all.size())); ++i)
        expected.push_back(all[i].id);
      EXPECT_EQ(got, expected) << "skip " << skip << " limit " << limit;
      // A page that ends right at the folder's end may be full: whether it saw the end then
      // depends on the page size.
      if (skip + limit != 120) {
        // Skipping 119 with a limit of 7 asks for more than there is, so the end was seen.
        // Skipping 100 with the same limit stops at 107 and cannot know of it.
        EXPECT_EQ(read.exhausted, skip + limit > 120) << "skip " << skip << " limit " << limit;
      }
    }
  }
}

TEST_F(GroupWiseReading, NewestItemsSayWhetherTheFolderEnded) {
  struct Case {
    const char* folder;
    int limit;
    std::size_t count;
    bool exhausted;
  };
  // The end counts as seen only when a page came back short. For a limit of 120 the third page
  // brings 20 of 50, which shows it. For 100 two full pages are enough and the end stays unknown.
  // With a limit of 0 nothing is read, so nothing is known.
  const Case cases[] = {{"anna.big", 300, 120, true}, {"anna.big", 120, 120, true},  {"anna.big", 100, 100, false},
                        {"anna.big", 5, 5, false},    {"anna.fifty", 300, 50, true}, {"anna.big", 0, 0, false}};
  for (const auto& c : cases) {
    auto read = harness.run(gw::readNewestItems(*session, c.folder, c.limit, 0, std::nullopt));
    EXPECT_EQ(read.items.size(), c.count) << c.folder << " " << c.limit;
    EXPECT_EQ(read.exhausted, c.exhausted) << c.folder << " " << c.limit;
  }
  // An item without id in the first page ends the reading there, and the folder is not known
  // to have ended: what lies beyond that page was never seen.
  harness.poa().withMailbox([](fakepoa::Mailbox& mailbox) { mailbox.user("anna")->items.at("b100").withoutId = true; });
  auto read = harness.run(gw::readNewestItems(*session, "anna.big", 300, 0, std::nullopt));
  // The first page runs from b119 down to b70. Without b100 it has 49 usable items.
  EXPECT_EQ(read.items.size(), 49u);
  EXPECT_FALSE(read.exhausted);
}

TEST_F(GroupWiseReading, OnlyItemsDeliveredUpToTheGivenMoment) {
  // The moment is 00:09:30, so the mails of 00:00 to 00:09 pass. That makes ten, with number 9 the
  // newest.
  auto items = harness.run(gw::newestItems(*session, "anna.big", 300, 0, TimePoint(std::chrono::seconds(1714522170))));
  ASSERT_EQ(items.size(), 10u);
  EXPECT_EQ(items.front().subject, "Mail 9");
}

TEST_F(GroupWiseReading, AFailedPageFailsTheReadAndStillClosesTheCursor) {
  Fault refused;
  refused.kind = Fault::Kind::status;
  refused.code = 53505;
  // One refusal is enough, as it hits the very first page. Nothing read so far may be returned as
  // if it were the whole result.
  harness.poa().setFault("readCursorRequest", refused, 1);
  auto failure = failureOf(harness, gw::newestItems(*session, "anna.big", 300, 0, std::nullopt));
  ASSERT_TRUE(failure);
  // The POA's status code must reach the caller unchanged.
  EXPECT_EQ(failure->code(), 53505);
  EXPECT_TRUE(harness.waitForRequests("destroyCursorRequest", 1));
  EXPECT_TRUE(harness.cursorsClosed());

  harness.poa().setFault("readCursorRequest", refused, 1);
  auto contacts = failureOf(harness, gw::eachContact(*session, "anna.many", 200, [](GWContact&&) {}));
  ASSERT_TRUE(contacts);
  // The log was not emptied in between, so the closing request of the first reading counts as
  // well.
  EXPECT_TRUE(harness.waitForRequests("destroyCursorRequest", 2));
  EXPECT_TRUE(harness.cursorsClosed());
}

TEST_F(GroupWiseReading, FolderList) {
  auto folders = harness.run(gw::folders(*session));
  // Only a lower bound, because the mailbox may have folders besides the root and the two from the
  // fixture.
  ASSERT_GE(folders.size(), 3u);
  EXPECT_EQ(folders.front().id, "anna.root");
  // Looked up by id, since only the root's place in the list is relied on.
  auto big = std::find_if(folders.begin(), folders.end(), [](const GWFolder& f) { return f.id == "anna.big"; });
  ASSERT_NE(big, folders.end());
  EXPECT_EQ(big->name, "Gross");
  EXPECT_EQ(big->parent, "anna.root");
  EXPECT_EQ(big->count, 120);
}

TEST_F(GroupWiseReading, ItemBodiesAreCompleted) {
  struct Case {
    const char* id;
    bool html;
    const char* text;
    // The number of fetches is checked besides the text, because a needless fetch would leave the
    // body correct and go unnoticed.
    std::size_t attachmentFetches;
  };
  const Case cases[] = {
      {"m1:anna.mailbox", false, "Hallo", 0},
      {"m2:anna.mailbox", true, "<p>Welt</p>", 1},  // the HTML body kept only as hidden Text.htm
      {"m3:anna.mailbox", false, "Gross", 1},       // a part GroupWise sends separately
      {"m4:anna.mailbox", true, "<b>zwei</b>", 0},  // an HTML part needs nothing more
      {"m5:anna.mailbox", false, "nur Text", 0},    // Text.htm with a content id is an attachment
  };
  for (const auto& c : cases) {
    // The fetches are counted per item, so those of the item before must be gone.
    harness.poa().clearRequests();
    auto item = harness.run(gw::item(*session, c.id));
    auto body = item.body();
    ASSERT_TRUE(body) << c.id;
    EXPECT_EQ(body->html, c.html) << c.id;
    EXPECT_EQ(body->text, c.text) << c.id;
    EXPECT_EQ(harness.requests("getAttachmentRequest").size(), c.attachmentFetches) << c.id;
  }
  auto m2 = harness.run(gw::item(*session, "m2:anna.mailbox"));
  EXPECT_EQ(m2.attachments.size(), 1u);  // the hidden copy stays in the list
  // The copy already served as the body and would otherwise be shown to the user as a file too.
  EXPECT_TRUE(m2.visibleAttachments().empty());
}

TEST_F(GroupWiseReading, FailedBodyFetchesAreIgnored) {
  Fault missing;
  missing.kind = Fault::Kind::status;
  missing.code = 59910;
  // Set without a number of times, so it holds for every fetch in this test.
  harness.poa().setFault("getAttachmentRequest", missing);
  auto separate = harness.run(gw::item(*session, "m3:anna.mailbox"));
  ASSERT_FALSE(separate.bodyParts.empty());
  // The part remains in the list with empty data, and `body()` treats it as absent. The item
  // itself is still delivered.
  EXPECT_TRUE(separate.bodyParts[0].data.empty());
  EXPECT_FALSE(separate.body());
  auto hidden = harness.run(gw::item(*session, "m2:anna.mailbox"));
  ASSERT_TRUE(hidden.body());
  // The HTML copy could not be fetched, so the plain text the item already had is used.
  EXPECT_FALSE(hidden.body()->html);

  // The same refusal is a failure when the attachment itself was asked for. Only the fetches that
  // complete a body are forgiven.
  auto attachment = failureOf(harness, gw::attachment(*session, "m3#p0"));
  ASSERT_TRUE(attachment);
  EXPECT_EQ(attachment->code(), 59910);
  // An item that does not exist is a failure as well, not an empty item.
  auto unknown = failureOf(harness, gw::item(*session, "nichts:anna.mailbox"));
  EXPECT_TRUE(unknown);
}

TEST_F(GroupWiseReading, AddressBookList) {
  auto books = harness.run(gw::addressBooks(*session));
  // Gives the end of the list for an unknown id, so each book is checked against it before its
  // flags are read.
  auto find = [&](const std::string& id) {
    return std::find_if(books.begin(), books.end(), [&](const GWAddressBook& b) { return b.id == id; });
  };
  ASSERT_NE(find("anna.book"), books.end());
  EXPECT_TRUE(find("anna.book")->personal);
  EXPECT_TRUE(find("anna.book")->frequent);
  ASSERT_NE(find("anna.many"), books.end());
  EXPECT_FALSE(find("anna.many")->frequent);
}

TEST_F(GroupWiseReading, ContactsArePagedToTheEndOfTheBookOrTheLimit) {
  struct Case {
    std::size_t limit;
    std::size_t pages, count;
    bool ended;
  };
  // The limit is checked only between pages, and a page once read is passed on whole. A limit of
  // 10 therefore brings 50 contacts and 60 brings 100. At 100 the limit is met after two full
  // pages, so the end is not known. At 500 the third page brings only 20 and ends the book.
  for (Case c : {Case{0, 0, 0, false}, Case{10, 1, 50, false}, Case{60, 2, 100, false}, Case{100, 2, 100, false},
                 Case{500, 3, 120, true}}) {
    harness.poa().clearRequests();
    std::vector<std::string> names;
    // Contacts are handed over one by one as they are read, and the result says only whether the
    // end of the book was reached.
    const bool ended = harness.run(gw::eachContact(*session, "anna.many", c.limit,
                                                   [&](GWContact&& contact) { names.push_back(contact.displayName); }));
    auto reads = harness.requests("readCursorRequest");
    EXPECT_EQ(reads.size(), c.pages) << c.limit;
    EXPECT_EQ(names.size(), c.count) << c.limit;
    EXPECT_EQ(ended, c.ended) << c.limit;
    if (!names.empty()) {
      // Unlike mails, contacts are read forwards from the start, so they arrive in the order of
      // the book and without gaps between pages.
      EXPECT_EQ(names.front(), "Eintrag 0");
      EXPECT_EQ(names.back(), "Eintrag " + std::to_string(c.count - 1));
    }
    // With a limit of 0 there is no read to look at.
    if (!reads.empty()) {
      EXPECT_NE(reads[0].methodElementXml.find("<forward>true</forward><position>start</position><count>50</count>"),
                std::string::npos);
    }
    if (reads.size() > 1) {
      EXPECT_NE(reads[1].methodElementXml.find("<position>current</position>"), std::string::npos);
    }
    EXPECT_TRUE(harness.cursorsClosed()) << c.limit;
  }
}

TEST(GroupWiseReadingBooks, ABookOfWholePagesEndsWithAnEmptyRead) {
  // A mailbox of its own, because the fixture class always has 120 entries in this book and the
  // test needs a multiple of the page size.
  PoaHarness harness(mailboxFixture(0, 100));
  auto session = harness.loggedIn();
  std::size_t count = 0;
  EXPECT_TRUE(harness.run(gw::eachContact(*session, "anna.many", 1000, [&](GWContact&&) { ++count; })));
  EXPECT_EQ(count, 100u);
  // Two full pages of 50 do not show that the book has ended. The third read comes back empty and
  // settles it.
  EXPECT_EQ(harness.requests("readCursorRequest").size(), 3u);
}

TEST_F(GroupWiseReading, OneContactFallsBackToTheBookWideQuery) {
  auto bob = harness.run(gw::contact(*session, "anna.book", "c1"));
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->displayName, "Bob Bauer");
  EXPECT_EQ(bob->emails, std::vector<std::string>{"bob@example.org"});

  Fault refused;
  refused.kind = Fault::Kind::status;
  refused.code = 59905;
  // From here on every direct request for an item is refused, so a contact can be found only
  // through the query over its book.
  harness.poa().setFault("getItemRequest", refused);
  harness.poa().clearRequests();
  auto again = harness.run(gw::contact(*session, "anna.book", "c1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, bob->id);
  auto fallback = harness.requests("getItemsRequest");
  ASSERT_EQ(fallback.size(), 1u);
  // The fallback names the contact's id and asks for one result, so the book is not read through
  // for a single entry.
  EXPECT_EQ(fallback[0].methodElementXml, std::string("<container>anna.book</container>") + contactView +
                                              "<items><types:item>c1</types:item></items><count>1</count>");
  // The refusal still holds, so this goes through the fallback too. A contact that is not in the
  // book gives no value and is no failure.
  EXPECT_FALSE(harness.run(gw::contact(*session, "anna.book", "gibt-es-nicht")));
}

TEST_F(GroupWiseReading, ContactsAreWrittenAndRemoved) {
  // No display name is set, so the one read back, "Eva Engel", must have been derived from first
  // and last name on writing.
  ContactFields eva;
  eva.firstName = "Eva";
  eva.lastName = "Engel";
  eva.emails = {"eva@example.org", "e.engel@example.org"};
  eva.phones = {{"Mobile", "0170 1"}};
  eva.department = "Vertrieb";
  auto id = harness.run(gw::createContact(*session, "anna.book", eva));
  ASSERT_TRUE(id);
  // The id comes from the answer to the create and is needed for every later step of this test.
  ASSERT_FALSE(id->empty());
  auto read = harness.run(gw::contact(*session, "anna.book", *id));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->displayName, "Eva Engel");
  EXPECT_EQ(read->emails, eva.emails);
  EXPECT_EQ(read->department, "Vertrieb");

  // A change keeps what it does not carry and clears what it names as cleared.
  ContactFields before(*read);
  // Covers the three kinds of change at once: values replaced (display name, addresses), values
  // cleared (department, phones) and a value added (company).
  eva.displayName = "Eva E.";
  eva.department.clear();
  eva.phones.clear();
  eva.emails = {"e.engel@example.org"};
  eva.company = "Engel & Co";
  // The earlier state goes along because an empty field alone does not say that something has to
  // be removed. Only the comparison with `before` shows that the department and the phone were
  // there.
  harness.run(gw::modifyContact(*session, *id, eva, before));
  auto changed = harness.run(gw::contact(*session, "anna.book", *id));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->displayName, "Eva E.");
  EXPECT_EQ(changed->department, "");
  EXPECT_TRUE(changed->phones.empty());
  // The list is replaced as a whole: of the two addresses just the one sent this time remains.
  EXPECT_EQ(changed->emails, eva.emails);
  EXPECT_EQ(changed->organization, "Engel & Co");
  EXPECT_EQ(changed->lastName, "Engel");

  harness.run(gw::deleteContact(*session, "anna.book", *id));
  // A removed contact reads as no value, in the same way as one that never existed.
  EXPECT_FALSE(harness.run(gw::contact(*session, "anna.book", *id)));

  auto book = harness.run(gw::createAddressBook(*session, "Familie"));
  ASSERT_TRUE(book);
  auto books = harness.run(gw::addressBooks(*session));
  // Looks for the new book by the id returned and the name together, wherever it stands in the
  // list.
  EXPECT_TRUE(std::any_of(books.begin(), books.end(),
                          [&](const GWAddressBook& b) { return b.id == *book && b.name == "Familie"; }));
}

TEST_F(GroupWiseReading, SearchAndResolve) {
  GWAddressBook personal{"anna.book", "Kontakte", true, false};
  // The search compares beginnings, so "Bo" is enough to find Bob Bauer, the only entry of this
  // book.
  auto found = harness.run(gw::searchContacts(*session, personal, "Bo", 10));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].displayName, "Bob Bauer");

  auto resolved = harness.run(gw::resolve(*session, "anna@example.org"));
  // Must hold before the first result is looked at. Resolving may give several results or none.
  ASSERT_FALSE(resolved.empty());
  EXPECT_EQ(resolved[0].email, "anna@example.org");
  EXPECT_EQ(resolved[0].name, "Anna Berg");
}

}  // namespace
}  // namespace kw
