// The contact service's writes against the fake POA in process: what an update sends and what
// GroupWise keeps afterwards, deletion for good, and the writes refused before any GroupWise
// call (malformed ids, books that are not the user's own).
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_id.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;

const char* const fixture = R"({
  "systemAddressBook": {"id": "system.book", "name": "GroupWise-Adressbuch",
                        "entries": [{"key": "room", "type": "Resource", "name": "Raum", "emails": ["raum@example.org"]}]},
  "users": [{
    "name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org",
    "addressBooks": [
      {"id": "anna.book", "name": "Kontakte", "personal": true,
       "entries": [{"key": "c1", "displayName": "Eva Engel", "firstName": "Eva", "lastName": "Engel",
                    "emails": ["eva@example.org", "e.engel@example.org"], "organization": "Engel GmbH",
                    "department": "Vertrieb", "title": "Leiterin",
                    "phones": [{"type": "Office", "number": "040 1"}, {"type": "Mobile", "number": "0170 2"}]}]}
    ]
  }]
})";

class EWSContactsService : public testing::Test {
 protected:
  // The member order matters: session is made from harness, so harness has to be declared first.
  // The service needs a folder tree built from both lists, which can only be fetched once logged
  // in, so it sits in an optional and is filled here. Clearing the log last drops the login and
  // listing calls, and the tests then count just their own requests.
  EWSContactsService() : harness(fixture), session(harness.loggedIn()) {
    auto folders = harness.run(gw::folders(*session));
    auto books = harness.run(gw::addressBooks(*session));
    contacts.emplace(session, FolderTree(folders, books));
    harness.poa().clearRequests();
  }

  // Runs one ItemChange through the service. Both arguments are pasted into the XML as they are,
  // so callers must pass text that is already escaped, as in "Engel &amp; Co". Empty updates are
  // allowed.
  std::string update(const std::string& idText, const std::string& updates) {
    auto change = XMLNode::parse("<ItemChange><ItemId Id=\"" + idText + "\"/><Updates>" + updates + "</Updates></ItemChange>");
    return harness.run(contacts->updateContact(idText, *change));
  }

  // Reads the contact back from the fake POA and not from anything the service holds, so it shows
  // what was stored. The value() call requires that the contact still exists.
  GWContact eva() { return harness.run(gw::contact(*session, "anna.book", "c1:anna.book")).value(); }

  PoaHarness harness;
  std::shared_ptr<GroupWiseSession> session;
  std::optional<EWSContacts> contacts;
  // The text inside a contact's EWS id is the book's id, a bar, and the GroupWise contact id.
  const std::string evaID = EWSId::encode("K", "anna.book|c1:anna.book");
};

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST_F(EWSContactsService, AnUpdateKeepsWhatItDoesNotTouchAndClearsWhatItClears) {
  // One field is set and three are cleared in a single change, so setting and deleting have to be
  // combined into one request.
  const std::string answer = update(
      evaID,
      "<SetItemField><FieldURI FieldURI=\"contacts:CompanyName\"/><Contact><CompanyName>Engel &amp; Co</CompanyName>"
      "</Contact></SetItemField>"
      "<DeleteItemField><FieldURI FieldURI=\"contacts:Department\"/></DeleteItemField>"
      "<DeleteItemField><IndexedFieldURI FieldURI=\"contacts:PhoneNumber\" FieldIndex=\"MobilePhone\"/></DeleteItemField>"
      "<DeleteItemField><IndexedFieldURI FieldURI=\"contacts:EmailAddress\" FieldIndex=\"EmailAddress1\"/>"
      "</DeleteItemField>");
  // The answer names the same id as before and carries the constant EWSId::changeKey, not the key
  // that EWSContacts::changeKey works out from a contact's data.
  EXPECT_EQ(answer, "<m:UpdateItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
                    "<m:Items><t:Contact><t:ItemId Id=\"" + evaID + "\" ChangeKey=\"" + std::string(EWSId::changeKey) +
                        "\"/></t:Contact></m:Items><m:ConflictResults><t:Count>0</t:Count></m:ConflictResults>"
                        "</m:UpdateItemResponseMessage>");
  auto sent = harness.requests("modifyItemRequest");
  // Stops the test here if the count is wrong, because sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  // A cleared department travels as an empty element inside a delete block, nested in officeInfo;
  // leaving it out of the update would not ask for its removal.
  EXPECT_TRUE(has(sent[0].methodElementXml, "<types:delete xsi:type=\"types:Contact\"><types:officeInfo>"
                                            "<types:department/></types:officeInfo></types:delete>"))
      << sent[0].methodElementXml;

  GWContact changed = eva();
  EXPECT_EQ(changed.organization, "Engel & Co");
  EXPECT_EQ(changed.department, "");
  EXPECT_EQ(changed.title, "Leiterin");
  EXPECT_EQ(changed.emails, std::vector<std::string>{"e.engel@example.org"});
  EXPECT_EQ(changed.phones, (std::vector<GWPhone>{{"Office", "040 1"}}));
  EXPECT_EQ(changed.lastName, "Engel");
}

TEST_F(EWSContactsService, AnUpdateWithoutChangesWritesTheContactBackUnchanged) {
  // The key is computed from the contact read back, so equal keys before and after stand for equal
  // content without comparing field by field.
  const std::string before = EWSContacts::changeKey(eva());
  EXPECT_TRUE(has(update(evaID, ""), "ResponseClass=\"Success\""));
  // Even an empty Updates element leads to one modify request; the service does not skip the
  // write.
  EXPECT_EQ(harness.requests("modifyItemRequest").size(), 1u);
  EXPECT_EQ(EWSContacts::changeKey(eva()), before);
}

TEST_F(EWSContactsService, DeletionIsForGood) {
  EXPECT_EQ(harness.run(contacts->deleteContact(evaID)),
            "<m:DeleteItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</m:ResponseCode>"
            "</m:DeleteItemResponseMessage>");
  EXPECT_FALSE(harness.run(gw::contact(*session, "anna.book", "c1:anna.book")));
  // The second deletion does reach GroupWise: the message starts with "GroupWise: ", unlike the
  // service's own texts in the refusal test below.
  const std::string again = harness.run(contacts->deleteContact(evaID));
  EXPECT_TRUE(has(again, "<m:MessageText>GroupWise: ")) << again;
  EXPECT_TRUE(has(again, "<m:ResponseCode>ErrorItemNotFound</m:ResponseCode>")) << again;
}

TEST_F(EWSContactsService, WritesOutsideTheUsersOwnBooksAreRefusedWithoutACall) {
  struct Case {
    std::string id;
    const char* code;
    const char* text;
  };
  // In order: text that is no base64, an id that decodes but has no bar between book and contact,
  // a book that is listed but not personal, and a book that is not among the user's at all.
  const Case cases[] = {
      {"kein-base64", "ErrorInvalidIdMalformed", "Ungültige Kontakt-ID."},
      {EWSId::encode("K", "ohne Strich"), "ErrorInvalidIdMalformed", "Ungültige Kontakt-ID."},
      {EWSId::encode("K", "system.book|room:system.book"), "ErrorAccessDenied",
       "Nur Kontakte der eigenen Adressbücher können geändert werden."},
      {EWSId::encode("K", "ben.book|c9:ben.book"), "ErrorItemNotFound", "Kontakt nicht gefunden."},
  };
  for (const auto& c : cases) {
    // Updating and deleting must refuse an id alike. The update carries no changes, so the outcome
    // depends on the id alone.
    for (const std::string& answer : {update(c.id, ""), harness.run(contacts->deleteContact(c.id))}) {
      EXPECT_TRUE(has(answer, std::string("<m:ResponseCode>") + c.code + "</m:ResponseCode>")) << c.id << answer;
      EXPECT_TRUE(has(answer, std::string("<m:MessageText>") + c.text + "</m:MessageText>")) << c.id << answer;
    }
  }
  // This has to stand before the lookup below, which does call GroupWise. The log was emptied in
  // the constructor, so it covers all eight calls of the loop.
  EXPECT_TRUE(harness.poa().requests().empty());

  // A contact the book does not hold is looked up, not written.
  const std::string missing = update(EWSId::encode("K", "anna.book|c404:anna.book"), "");
  EXPECT_TRUE(has(missing, "<m:MessageText>Kontakt nicht gefunden.</m:MessageText>")) << missing;
  EXPECT_TRUE(has(missing, "<m:Items/>")) << missing;
  EXPECT_TRUE(harness.requests("modifyItemRequest").empty());
}

}  // namespace
}  // namespace kw
