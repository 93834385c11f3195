// The contact service against the fake POA in process: what an update sends and what GroupWise
// keeps afterwards, deletion for good, the writes refused before any GroupWise call (malformed
// ids, books that are not the user's own), and synchronisations that see GroupWise's changes and
// never take a book cut short for the whole book.
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_id.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/folders_and_items.hpp"
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;

// Runs the contact service end to end against a fake POA that lives inside the test process. For
// each test the fixture class builds a new mailbox from one JSON text, logs Anna in, reads her
// folders and books into a folder tree and makes the service from it. A test then sends EWS XML
// through the service and judges both the answer and what GroupWise holds afterwards, which it
// reads back with gw calls or from the fake's log of requests. That log is emptied once the set-up
// is done, so what it holds later comes from the test body.
const char* const fixtureStart = R"({
  "systemAddressBook": {"id": "system.book", "name": "GroupWise-Adressbuch",
                        "entries": [{"key": "room", "type": "Resource", "name": "Raum", "emails": ["raum@example.org"]}]},
  "users": [{
    "name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org",
    "addressBooks": [
      {"id": "anna.book", "name": "Kontakte", "personal": true,
       "entries": [{"key": "c1", "displayName": "Eva Engel", "firstName": "Eva", "lastName": "Engel",
                    "emails": ["eva@example.org", "e.engel@example.org"], "organization": "Engel GmbH",
                    "department": "Vertrieb", "title": "Leiterin",
                    "phones": [{"type": "Office", "number": "040 1"}, {"type": "Mobile", "number": "0170 2"}]}]},
      {"id": "anna.viele", "name": "Viele", "personal": true, "entries": [MANY]}
    ]
  }]
})";

// Anna's default book with Eva, and a further book of 120 entries ("e0" to "e119").
std::string fixture() {
  // A comma goes before each entry except the first, so the list can stand between the brackets as
  // it is. For i = 0 the piece has the key "e0" and the name "Eintrag 0", for i = 1 it is a comma
  // followed by the same form with "e1".
  std::string many;
  for (int i = 0; i < 120; ++i)
    many += std::string(i ? "," : "") + R"({"key": "e)" + std::to_string(i) + R"(", "displayName": "Eintrag )" +
            std::to_string(i) + "\"}";
  // MANY stands bare inside the array, so the text is not valid JSON until this replacement. The
  // first occurrence is taken and 4 is the length of the word: the word must not appear earlier in
  // the fixture text, and renaming it means changing the length too.
  std::string text = fixtureStart;
  return text.replace(text.find("MANY"), 4, many);
}

// The tree and the service are optionals because they can only be built in the constructor's body,
// after the folders and books have been fetched. gtest makes a new object for each test, so no
// contact changed or deleted in one test is missing in the next.
class EWSContactsService : public testing::Test {
 protected:
  // Members are initialised in the order of their declaration, not of this list: harness has to
  // stay declared before session, because the login needs the running harness.
  EWSContactsService() : harness(fixture()), session(harness.loggedIn()) {
    auto folders = harness.run(gw::folders(*session));
    auto books = harness.run(gw::addressBooks(*session));
    // The tree comes first because the service is constructed from it. Both show the books as they
    // were at login.
    tree.emplace(folders, books);
    contacts.emplace(session, *tree);
    // Login, folder and book requests are dropped from the log here. Without this, a test that
    // expects an empty log, or exactly one modify request, would count the set-up as well.
    harness.poa().clearRequests();
  }

  // The kinds and EWS id values of a SyncFolderItems answer's changes, and its SyncState.
  struct Synced {
    // The first part is the name of the change element, such as Create, Update or Delete. The
    // second is the decoded id value, "anna.book|c1:anna.book" for Eva, so that expectations need
    // no base64.
    std::vector<std::pair<std::string, std::string>> changes;
    std::string state;
    bool last = false;
  };
  // The service is a parameter so that a test can synchronise the same folder through one with
  // another reading limit. An empty state starts from nothing. The state goes into the XML
  // unescaped, which suits the SyncState text of an earlier answer.
  Synced sync(const EWSContacts& service, const GWFolder& folder, const std::string& state, int limit = 512) {
    auto request = XMLNode::parse("<SyncFolderItems><ItemShape><BaseShape>IdOnly</BaseShape></ItemShape><SyncState>" +
                                  state + "</SyncState><MaxChangesReturned>" + std::to_string(limit) +
                                  "</MaxChangesReturned></SyncFolderItems>");
    auto answer = XMLNode::parse(harness.run(service.syncFolderItems(*request, folder)));
    Synced synced;
    // The helper expects a successful answer: Changes, and an ItemId in each change, must be there
    // because front() is called on what was found. A Delete is read the same way as a Create, by
    // the first ItemId below it.
    for (const XMLNode* change : answer->descendants("Changes").front()->children)
      synced.changes.push_back({change->name, EWSId::decode(*change->descendants("ItemId").front())->value});
    synced.state = answer->descendants("SyncState").front()->text;
    synced.last = answer->descendants("IncludesLastItemInRange").front()->text == "true";
    return synced;
  }
  // The id has to be one the tree holds, since the pointer is dereferenced at once.
  const GWFolder& folder(std::string_view id) { return *tree->byID(id); }

  // The id is passed twice, inside the ItemChange and as an argument of its own, as updateContact
  // takes both. The updates are raw XML placed in order inside Updates; an empty string makes a
  // change that contains none.
  std::string update(const std::string& idText, const std::string& updates) {
    auto change = XMLNode::parse("<ItemChange><ItemId Id=\"" + idText + "\"/><Updates>" + updates +
                                 "</Updates></ItemChange>");
    return harness.run(contacts->updateContact(idText, *change));
  }

  // Each call asks GroupWise again, so the result is what is stored now and not what the service
  // believes it wrote. If the contact is gone, value() throws and the test fails.
  GWContact eva() { return harness.run(gw::contact(*session, "anna.book", "c1:anna.book")).value(); }

  PoaHarness harness;
  std::shared_ptr<GroupWiseSession> session;
  std::optional<FolderTree> tree;
  std::optional<EWSContacts> contacts;
  // The value behind the id is the book's id, a bar and the contact's id. The contact's id names
  // the book again after its colon, so the book appears twice.
  const std::string evaID = EWSId::encode("K", "anna.book|c1:anna.book");
};

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST_F(EWSContactsService, AnUpdateKeepsWhatItDoesNotTouchAndClearsWhatItClears) {
  // One change mixes a set with three kinds of deletion. Deleting EmailAddress2 is allowed because
  // Eva has two addresses and none stands behind it. The company is escaped in the XML and must
  // arrive as "Engel & Co".
  const std::string answer = update(
      evaID,
      "<SetItemField><FieldURI FieldURI=\"contacts:CompanyName\"/><Contact><CompanyName>Engel &amp; Co</CompanyName>"
      "</Contact></SetItemField>"
      "<DeleteItemField><FieldURI FieldURI=\"contacts:Department\"/></DeleteItemField>"
      "<DeleteItemField><IndexedFieldURI FieldURI=\"contacts:PhoneNumber\" FieldIndex=\"MobilePhone\"/></DeleteItemField>"
      "<DeleteItemField><IndexedFieldURI FieldURI=\"contacts:EmailAddress\" FieldIndex=\"EmailAddress2\"/>"
      "</DeleteItemField>");
  EXPECT_EQ(answer,
            "<m:UpdateItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
            "<m:Items><t:Contact><t:ItemId Id=\"" +
                evaID + "\" ChangeKey=\"" + std::string(EWSId::changeKey) +
                "\"/></t:Contact></m:Items><m:ConflictResults><t:Count>0</t:Count></m:ConflictResults>"
                "</m:UpdateItemResponseMessage>");
  auto sent = harness.requests("modifyItemRequest");
  // The four updates have to be merged into a single write. The assertion also guards sent[0],
  // which would not exist if nothing had been sent.
  ASSERT_EQ(sent.size(), 1u);
  // A cleared field must be named in the delete part of the request, as an empty element inside
  // its group officeInfo.
  EXPECT_TRUE(has(sent[0].methodElementXml,
                  "<types:delete xsi:type=\"types:Contact\"><types:officeInfo>"
                  "<types:department/></types:officeInfo></types:delete>"))
      << sent[0].methodElementXml;

  // Title, last name, first address and office number were not named in the change, so they must
  // have survived the write.
  GWContact changed = eva();
  EXPECT_EQ(changed.organization, "Engel & Co");
  EXPECT_EQ(changed.department, "");
  EXPECT_EQ(changed.title, "Leiterin");
  EXPECT_EQ(changed.emails, std::vector<std::string>{"eva@example.org"});
  EXPECT_EQ(changed.phones, (std::vector<GWPhone>{{"Office", "040 1"}}));
  EXPECT_EQ(changed.lastName, "Engel");
}

// The phone list GroupWise holds after creates and sets: a number is stored only under a kind
// GroupWise has for its key, replaces only the numbers of that kind, and leaves the others.
TEST_F(EWSContactsService, PhonesAreNeverOverwrittenByAnotherKind) {
  using Phones = std::vector<GWPhone>;
  // Names and numbers go into the XML unescaped, so the cases use plain text. An empty number
  // gives an Entry without text, which is how a case asks for a number to be cleared.
  const auto entries = [](const std::vector<std::pair<std::string, std::string>>& phones) {
    std::string xml = "<PhoneNumbers>";
    for (const auto& [key, number] : phones) xml += "<Entry Key=\"" + key + "\">" + number + "</Entry>";
    return xml + "</PhoneNumbers>";
  };
  struct Create {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    Phones after;
  };
  // Keys without a GroupWise kind are dropped, not moved to a similar kind. In the second case
  // HomePhone 040 1 is stored as Home, HomePhone2 and HomeFax vanish, and BusinessFax 040 4
  // becomes Fax. In the last case no key has a kind, and the contact is still created, with no
  // phones.
  const Create creates[] = {
      {"a car phone beside the mobile one",
       {{"MobilePhone", "0170 1"}, {"CarPhone", "0170 2"}},
       {{"Mobile", "0170 1"}}},
      {"second home phone and home fax",
       {{"HomePhone", "040 1"}, {"HomePhone2", "040 2"}, {"HomeFax", "040 3"}, {"BusinessFax", "040 4"}},
       {{"Home", "040 1"}, {"Fax", "040 4"}}},
      {"every kind GroupWise has",
       {{"BusinessPhone", "1"}, {"MobilePhone", "2"}, {"HomePhone", "3"}, {"BusinessFax", "4"}, {"Pager", "5"}},
       {{"Office", "1"}, {"Mobile", "2"}, {"Home", "3"}, {"Fax", "4"}, {"Pager", "5"}}},
      {"only kinds GroupWise has not", {{"BusinessPhone2", "1"}, {"OtherTelephone", "2"}, {"CarPhone", "3"}}, {}},
  };
  // New keys past the fixture's own ("c1" is Eva).
  harness.poa().withMailbox([](fakepoa::Mailbox& m) { m.nextNumber = 1000; });
  for (const auto& c : creates) {
    // The case name doubles as the display name, so it must hold no characters that XML reserves.
    auto request = XMLNode::parse("<CreateItem><Items><Contact><DisplayName>" + std::string(c.name) + "</DisplayName>" +
                                  entries(c.entries) + "</Contact></Items></CreateItem>");
    // This callback answers with no book. The test does not assume where the contact went: it
    // takes both the book and the contact from the id in the answer and reads it back there.
    auto noBook = []() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
    auto answer = XMLNode::parse(harness.run(contacts->createContacts(*request, noBook)));
    auto ids = answer->descendants("ItemId");
    ASSERT_EQ(ids.size(), 1u) << c.name;
    auto id = EWSContacts::decodeID(*ids.front()->attribute("Id"));
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(harness.run(gw::contact(*session, id->book, id->contact)).value().phones, c.after) << c.name;
  }

  // The before list is placed straight into the fake mailbox, so a case can start from kinds that
  // the service itself would not write.
  struct Set {
    const char* name;
    Phones before;
    std::vector<std::pair<std::string, std::string>> entries;
    Phones after;
  };
  // The lists are compared in order. A number set for a kind that is there takes its place, a new
  // kind follows the others: Mobile 0170 1 plus BusinessPhone 040 1 gives Mobile, then Office. In
  // the Assistent case the office number ends up in front of the kind EWS does not show.
  const Set sets[] = {
      {"a business phone beside a mobile one",
       {{"Mobile", "0170 1"}},
       {{"BusinessPhone", "040 1"}},
       {{"Mobile", "0170 1"}, {"Office", "040 1"}}},
      {"the business phone replaced in its place",
       {{"Office", "040 1"}, {"Mobile", "0170 1"}},
       {{"BusinessPhone", "040 2"}},
       {{"Office", "040 2"}, {"Mobile", "0170 1"}}},
      {"kinds EWS does not show stay",
       {{"Assistent", "040 9"}, {"Office", "040 1"}, {"Mobile", "0170 1"}},
       {{"BusinessPhone", "040 2"}},
       {{"Office", "040 2"}, {"Assistent", "040 9"}, {"Mobile", "0170 1"}}},
      {"keys without a kind change nothing",
       {{"Home", "040 1"}, {"Mobile", "0170 1"}, {"Fax", "040 3"}},
       {{"HomePhone2", "040 2"}, {"CarPhone", "0170 2"}, {"HomeFax", "040 4"}},
       {{"Home", "040 1"}, {"Mobile", "0170 1"}, {"Fax", "040 3"}}},
      {"an empty number clears its key",
       {{"Office", "040 1"}, {"Mobile", "0170 1"}},
       {{"MobilePhone", ""}},
       {{"Office", "040 1"}}},
  };
  for (const auto& c : sets) {
    // All cases share Eva's one entry, so her phones are cleared before the case's own are filled
    // in; otherwise the numbers of the previous case would remain.
    harness.poa().withMailbox([&](fakepoa::Mailbox& m) {
      fakepoa::Contact& stored = m.personalBook(*m.user("anna"), "anna.book")->entries.front();
      stored.phones.clear();
      for (const auto& phone : c.before) stored.phones.push_back({phone.kind, phone.number});
    });
    // Checks that GroupWise returns the starting list as it was planted, so that a later mismatch
    // comes from the update.
    ASSERT_EQ(eva().phones, c.before) << c.name;
    // FieldIndex says BusinessPhone in every case while the entries carry other keys. The case
    // that clears MobilePhone still works, so the keys inside the Contact decide what is written.
    const std::string answer = update(evaID,
                                      "<SetItemField><IndexedFieldURI FieldURI=\"contacts:PhoneNumber\" "
                                      "FieldIndex=\"BusinessPhone\"/><Contact>" +
                                          entries(c.entries) + "</Contact></SetItemField>");
    EXPECT_TRUE(has(answer, "ResponseClass=\"Success\"")) << c.name << answer;
    EXPECT_EQ(eva().phones, c.after) << c.name;
  }
}

// GroupWise keeps the addresses without gaps: clearing one before another is refused and nothing
// is written, so the third address stays the third.
TEST_F(EWSContactsService, ClearingAnAddressLeavesTheOthersWhereTheyWere) {
  harness.poa().withMailbox([&](fakepoa::Mailbox& m) {
    m.personalBook(*m.user("anna"), "anna.book")->entries.front().emails = {"a1@example.org", "a2@example.org",
                                                                            "a3@example.org"};
  });
  const auto clear = [&](const char* key) {
    return update(evaID, std::string("<DeleteItemField><IndexedFieldURI FieldURI=\"contacts:EmailAddress\" "
                                     "FieldIndex=\"") +
                             key + "\"/></DeleteItemField>");
  };
  // Both keys have an address behind them: the third follows the second, and the second and third
  // follow the first. The refusals leave the list alone, so both attempts start from the same
  // three addresses.
  for (const char* key : {"EmailAddress2", "EmailAddress1"}) {
    const std::string refused = clear(key);
    EXPECT_TRUE(has(refused, "<m:ResponseCode>ErrorInvalidPropertyDelete</m:ResponseCode>")) << key << refused;
    EXPECT_TRUE(has(refused, "<m:Items/>")) << refused;
  }
  EXPECT_TRUE(harness.requests("modifyItemRequest").empty());
  EXPECT_EQ(eva().emails, (std::vector<std::string>{"a1@example.org", "a2@example.org", "a3@example.org"}));

  // Nothing stands behind the third address, so the same kind of deletion now goes through and
  // leaves the first two in place.
  EXPECT_TRUE(has(clear("EmailAddress3"), "ResponseClass=\"Success\""));
  EXPECT_EQ(eva().emails, (std::vector<std::string>{"a1@example.org", "a2@example.org"}));
}

TEST_F(EWSContactsService, AnUpdateWithoutChangesWritesTheContactBackUnchanged) {
  // The change key is computed from the contact's content. Comparing it before and after covers
  // the fields that go into it without listing them here.
  const std::string before = EWSContacts::changeKey(eva());
  EXPECT_TRUE(has(update(evaID, ""), "ResponseClass=\"Success\""));
  // An empty change is not skipped: it still results in one write.
  EXPECT_EQ(harness.requests("modifyItemRequest").size(), 1u);
  EXPECT_EQ(EWSContacts::changeKey(eva()), before);
}

TEST_F(EWSContactsService, DeletionIsForGood) {
  EXPECT_EQ(harness.run(contacts->deleteContact(evaID)),
            "<m:DeleteItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
            "</m:DeleteItemResponseMessage>");
  EXPECT_FALSE(harness.run(gw::contact(*session, "anna.book", "c1:anna.book")));
  // The second deletion gets as far as GroupWise, whose own error text is passed on behind the
  // prefix, while the response code is translated to the EWS one.
  const std::string again = harness.run(contacts->deleteContact(evaID));
  EXPECT_TRUE(has(again, "<m:MessageText>GroupWise: ")) << again;
  EXPECT_TRUE(has(again, "<m:ResponseCode>ErrorItemNotFound</m:ResponseCode>")) << again;
}

// A session GroupWise has forgotten (53505) is thrown, so that the endpoint logs in again and
// repeats the lookup; the endpoint repeats nothing else, so a session already logged out here
// ends in "no results" like any lookup that fails.
TEST_F(EWSContactsService, ResolveNamesThrowsOnlyASessionGroupWiseHasForgotten) {
  struct Case {
    const char* entry;
    const char* failing;  // the GroupWise call answered 53505; none: the session is logged out
  };
  // The order matters: the cases without a failing call log the session out, and nothing logs it
  // in again, so they have to follow those that need a working session. The last case calls logout
  // on a session that is already logged out.
  const Case cases[] = {{"Eva", "getItemsRequest"},
                        {"niemand@example.net", "resolveRequest"},
                        {"Eva", nullptr},
                        {"niemand@example.net", nullptr}};
  for (const auto& c : cases) {
    if (c.failing) {
      fakepoa::Fault expired;
      expired.kind = fakepoa::Fault::Kind::status;
      expired.code = 53505;
      harness.poa().setFault(c.failing, expired, 1);
    } else {
      harness.run(session->logout());
    }
    auto request = XMLNode::parse("<ResolveNames><UnresolvedEntry>" + std::string(c.entry) +
                                  "</UnresolvedEntry></ResolveNames>");
    std::string answer;
    // Stays empty when nothing is thrown, so one comparison checks both that an error came and
    // that it carried the right code. Errors of another type are not caught and fail the test.
    std::optional<std::int64_t> thrown;
    try {
      answer = harness.run(contacts->resolveNames(*request));
    } catch (const GroupWiseError& e) {
      thrown = e.code();
    }
    EXPECT_EQ(thrown, c.failing ? std::optional<std::int64_t>(53505) : std::nullopt) << c.entry;
    if (!c.failing) {
      EXPECT_TRUE(has(answer, "ErrorNameResolutionNoResults")) << c.entry << answer;
    }
  }
}

TEST_F(EWSContactsService, WritesOutsideTheUsersOwnBooksAreRefusedWithoutACall) {
  struct Case {
    std::string id;
    const char* code;
    const char* text;
  };
  // Each id stops at a different check: the first is no valid id, the second decodes but has no
  // bar, the third names a book Anna can see but does not own, and the fourth a book that is not
  // among hers at all.
  const Case cases[] = {
      {"kein-base64", "ErrorInvalidIdMalformed", "Ungültige Kontakt-ID."},
      {EWSId::encode("K", "ohne Strich"), "ErrorInvalidIdMalformed", "Ungültige Kontakt-ID."},
      {EWSId::encode("K", "system.book|room:system.book"), "ErrorAccessDenied",
       "Nur Kontakte der eigenen Adressbücher können geändert werden."},
      {EWSId::encode("K", "ben.book|c9:ben.book"), "ErrorItemNotFound", "Kontakt nicht gefunden."},
  };
  for (const auto& c : cases) {
    // Update and deletion must refuse an id with the same code and the same text, so both answers
    // run through the same expectations.
    for (const std::string& answer : {update(c.id, ""), harness.run(contacts->deleteContact(c.id))}) {
      EXPECT_TRUE(has(answer, std::string("<m:ResponseCode>") + c.code + "</m:ResponseCode>")) << c.id << answer;
      EXPECT_TRUE(has(answer, std::string("<m:MessageText>") + c.text + "</m:MessageText>")) << c.id << answer;
    }
  }
  // The whole log is checked, not just the writes: for these ids not even a lookup is made.
  EXPECT_TRUE(harness.poa().requests().empty());

  // A contact the book does not hold is looked up, not written.
  const std::string missing = update(EWSId::encode("K", "anna.book|c404:anna.book"), "");
  EXPECT_TRUE(has(missing, "<m:MessageText>Kontakt nicht gefunden.</m:MessageText>")) << missing;
  EXPECT_TRUE(has(missing, "<m:Items/>")) << missing;
  EXPECT_TRUE(harness.requests("modifyItemRequest").empty());
}

TEST_F(EWSContactsService, ASynchronisationReportsWhatChangedInGroupWise) {
  // This is Anna's default book. Only Eva is reported below, so the 120 entries of the other book
  // do not belong to it.
  const GWFolder& contactsFolder = *tree->distinguished("contacts");
  Synced first = sync(*contacts, contactsFolder, "");
  EXPECT_EQ(first.changes, (std::vector<std::pair<std::string, std::string>>{{"Create", "anna.book|c1:anna.book"}}));
  EXPECT_TRUE(first.last);

  // A first name changed in GroupWise is an Update; a contact gone is a Delete under its EWS id.
  ContactFields changed(eva());
  changed.firstName = "Evi";
  // The second set of fields is the contact as it was. eva() can still supply it because nothing
  // has been written yet when the arguments are evaluated.
  harness.run(gw::modifyContact(*session, "c1:anna.book", changed, ContactFields(eva())));
  Synced second = sync(*contacts, contactsFolder, first.state);
  EXPECT_EQ(second.changes, (std::vector<std::pair<std::string, std::string>>{{"Update", "anna.book|c1:anna.book"}}));
  harness.run(gw::deleteContact(*session, "anna.book", "c1:anna.book"));
  // Each synchronisation passes on the state of the one before. Using first.state here would
  // compare with the contact before its first name changed, and the last call, with third.state,
  // shows that a reported deletion is not reported again.
  Synced third = sync(*contacts, contactsFolder, second.state);
  EXPECT_EQ(third.changes, (std::vector<std::pair<std::string, std::string>>{{"Delete", "anna.book|c1:anna.book"}}));
  EXPECT_TRUE(sync(*contacts, contactsFolder, third.state).changes.empty());
}

// FindItem reads no offset: a book cut short is answered as the whole view, or a client that
// pages on while IncludesLastItemInRange is "false" (exchangelib) gets the same page forever.
TEST_F(EWSContactsService, ABookCutShortIsNotClaimedCompleteBySynchronisations) {
  const GWFolder& many = folder("kestrowin-book:anna.viele");
  // Same session and tree, but this service reads at most 100 contacts of a book, so 20 of the 120
  // stay unseen.
  EWSContacts cut(session, *tree, 100);
  auto find = XMLNode::parse("<FindItem><ItemShape><BaseShape>IdOnly</BaseShape></ItemShape></FindItem>");
  const std::string found = harness.run(cut.findItem(*find, many));
  EXPECT_TRUE(has(found, "<m:RootFolder TotalItemsInView=\"100\" IncludesLastItemInRange=\"true\">")) << found;
  const std::string whole = harness.run(contacts->findItem(*find, many));
  EXPECT_TRUE(has(whole, "<m:RootFolder TotalItemsInView=\"120\" IncludesLastItemInRange=\"true\">"));

  // Everything synchronised, then one contact removed: a reading cut short before the end sends
  // no Delete for the contacts it did not see, the whole reading deletes only the removed one.
  Synced all = sync(*contacts, many, "");
  // All 120 fit into one answer because the helper asks for up to 512 changes, so all.state knows
  // every entry of the book.
  EXPECT_EQ(all.changes.size(), 120u);
  // Now 119 contacts are left. A reading of 100 lacks the removed e3, but also 19 that still
  // exist, and it cannot tell the two apart.
  harness.run(gw::deleteContact(*session, "anna.viele", "e3:anna.viele"));
  EXPECT_TRUE(sync(cut, many, all.state).changes.empty());
  // The comparison starts again from all.state, not from the state the cut reading returned, so
  // both readings are measured against the same 120 contacts.
  EXPECT_EQ(sync(*contacts, many, all.state).changes,
            (std::vector<std::pair<std::string, std::string>>{{"Delete", "anna.viele|e3:anna.viele"}}));
}

}  // namespace
}  // namespace kw
