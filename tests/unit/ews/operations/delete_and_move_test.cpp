// DeleteItem and MoveItem against the fake POA: which GroupWise requests each delete type and
// each target makes, the targets refused without any call, and failures answered per item.
#include "fixtures/calendar_fixtures.hpp"
#include "ews/operations/operations.hpp"
#include "fixtures/ews_request.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/folders_and_items.hpp"
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;

// Only the additional folder is listed. The tests also use anna.mailbox, where they address both
// mails, and anna.trash, where deletions end up.
const char* const mailbox = R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna Berg",
  "email": "anna@example.org",
  "folders": [{"id": "anna.archiv", "name": "Archiv"}],
  "addressBooks": [{"id": "anna.book", "name": "Kontakte", "personal": true,
                    "entries": [{"key": "c1", "displayName": "Eva Engel"}]}],
  "items": [
    {"key": "m1", "subject": "Eins", "plain": "x"},
    {"key": "m2", "subject": "Zwei", "plain": "y"}
  ]}]})";

// Takes finished elements, not plain ids, so that a test can mix in an OccurrenceItemId or a
// malformed id.
std::string ids(const std::vector<std::string>& values) {
  std::string xml = "<m:ItemIds>";
  for (const auto& v : values) xml += v;
  return xml + "</m:ItemIds>";
}
// For the mails the value is the item key, a colon and the folder it is seen in; a move reads its
// source folder from there.
std::string itemID(const std::string& kind, const std::string& value) {
  return "<t:ItemId Id=\"" + EWSId::encode(kind, value) + "\"/>";
}

class DeleteAndMove : public testing::Test {
 protected:
  // Logging in and listing folders and books make requests of their own. The log is cleared at the
  // end so that methods() sees only what the tested operation sends.
  DeleteAndMove() : harness(mailbox), session(harness.loggedIn()) {
    auto folders = harness.run(gw::folders(*session));
    auto books = harness.run(gw::addressBooks(*session));
    service.emplace(harness, session, FolderTree(folders, books));
    harness.poa().clearRequests();
  }
  std::string run(const std::string& operation) {
    auto request = test::operation(operation);
    // The root element's name picks the operation; whatever is not DeleteItem is run as MoveItem.
    return request->name == "DeleteItem" ? harness.run(deleteItem(service->of(*request)))
                                         : harness.run(moveItem(service->of(*request)));
  }
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& request : harness.poa().requests()) out.push_back(request.method);
    // Reading empties the log, so each call reports only the requests since the one before.
    // Calling it twice for one operation would give an empty list the second time.
    harness.poa().clearRequests();
    return out;
  }
  // ResponseCode (and, for errors, MessageText) of each message.
  static std::vector<std::string> outcome(const std::string& answer) {
    // The list is flat: a success takes one place and an error with a text takes two, so positions
    // in it are not positions of ids.
    std::vector<std::string> out;
    auto tree = test::answer(answer);
    for (const XMLNode* message : tree->descendants("ResponseMessages").front()->children) {
      out.push_back(message->child("ResponseCode")->text);
      if (const XMLNode* text = message->child("MessageText")) out.push_back(text->text);
    }
    return out;
  }
  std::vector<std::string> folders(const std::string& key) {
    std::vector<std::string> out;
    harness.poa().withMailbox([&](fakepoa::Mailbox& m) {
      auto& items = m.user("anna")->items;
      // An unknown item gives an empty list, just as one that is in no folder does.
      if (auto it = items.find(key); it != items.end()) out = it->second.folders;
    });
    return out;
  }

  // The order of the members matters: the session comes out of the harness, and the service is
  // built from both once the folder tree has been read.
  PoaHarness harness;
  std::shared_ptr<GroupWiseSession> session;
  std::optional<test::Requests> service;
};

TEST_F(DeleteAndMove, OnlyHardDeletePurges) {
  struct Case {
    const char* attribute;
    std::vector<std::string> methods;
  };
  // The type is compared exactly, so the lower-case spelling only removes, as does a missing
  // attribute. HardDelete stands last because the loop puts m1 back for each case and needs it to
  // exist still.
  const Case cases[] = {
      {" DeleteType=\"SoftDelete\"", {"removeItemRequest"}},
      {" DeleteType=\"MoveToDeletedItems\"", {"removeItemRequest"}},
      {" DeleteType=\"harddelete\"", {"removeItemRequest"}},
      {"", {"removeItemRequest"}},
      {" DeleteType=\"HardDelete\"", {"removeItemRequest", "purgeRequest"}},
  };
  for (const auto& c : cases) {
    // The item back in the inbox for each case.
    harness.poa().withMailbox([](fakepoa::Mailbox& m) { m.user("anna")->items.at("m1").folders = {"anna.mailbox"}; });
    harness.poa().clearRequests();
    EXPECT_EQ(outcome(run(std::string("<m:DeleteItem") + c.attribute + ">" + ids({itemID("I", "m1:anna.mailbox")}) +
                          "</m:DeleteItem>")),
              std::vector<std::string>{"NoError"})
        << c.attribute;
    EXPECT_EQ(methods(), c.methods) << c.attribute;
  }
  EXPECT_TRUE(folders("m1").empty());  // purged
}

TEST_F(DeleteAndMove, EachIdIsAnsweredOnItsOwn) {
  const std::string answer = run(
      "<m:DeleteItem DeleteType=\"MoveToDeletedItems\">" +
      ids({"<t:OccurrenceItemId RecurringMasterId=\"x\" InstanceIndex=\"1\"/>", itemID("I", "weg:anna.mailbox"),
           itemID("K", "anna.book|c1:anna.book"), itemID("C", "m2:anna.mailbox")}) +
      "</m:DeleteItem>");
  auto result = outcome(answer);
  // Four ids give six entries: two for each of the two errors and one for each success. Stopping
  // here keeps the indexing below in range.
  ASSERT_EQ(result.size(), 6u);
  EXPECT_EQ(result[0] + " " + result[1], "ErrorInvalidIdMalformed Ungültige Element-ID.");
  EXPECT_EQ(result[2], "ErrorItemNotFound");
  EXPECT_TRUE(result[3].starts_with("GroupWise-Fehler ")) << result[3];
  EXPECT_EQ(result[4], "NoError");  // the contact, removed for good by the contact service
  EXPECT_EQ(result[5], "NoError");
  // Four ids but three requests: the occurrence id is refused before any call, while the unknown
  // item is found missing only by asking GroupWise.
  EXPECT_EQ(methods(), (std::vector<std::string>{"removeItemRequest", "removeItemRequest", "removeItemRequest"}));
  EXPECT_EQ(folders("m2"), std::vector<std::string>{"anna.trash"});
  // DeleteItem's messages carry no Items element, unlike those of MoveItem, even when it fails.
  EXPECT_TRUE(test::answer(answer)->descendants("Items").empty());
}

TEST_F(DeleteAndMove, TargetsThatCannotTakeItemsAreRefusedOnce) {
  const std::string items = ids({itemID("I", "m1:anna.mailbox"), "<t:ItemId Id=\"kaputt\"/>"});
  const std::string targets[] = {
      "",
      "<m:ToFolderId/>",
      "<m:ToFolderId><t:DistinguishedFolderId Id=\"root\"/></m:ToFolderId>",
      "<m:ToFolderId><t:FolderId Id=\"" + std::string(EWSId::rootID) + "\"/></m:ToFolderId>",
      "<m:ToFolderId><t:FolderId Id=\"" + EWSId::encode("F", "anna.gibtsnicht") + "\"/></m:ToFolderId>",
      // Outlook's well-known folders GroupWise lacks are the gateway's own.
      "<m:ToFolderId><t:DistinguishedFolderId Id=\"outbox\"/></m:ToFolderId>",
  };
  for (const auto& target : targets) {
    const std::string answer = run("<m:MoveItem>" + target + items + "</m:MoveItem>");
    // One message answers the whole request although it names two ids. The malformed second id
    // gets no error of its own, so the target is judged first.
    EXPECT_EQ(outcome(answer), (std::vector<std::string>{"ErrorFolderNotFound", "Zielordner nicht gefunden."}))
        << target;
    EXPECT_EQ(test::answer(answer)->descendants("Items").size(), 1u);
  }
  // The log was not emptied inside the loop, so this covers all the targets at once.
  EXPECT_TRUE(methods().empty());
}

TEST_F(DeleteAndMove, MovesIntoAFolderOrTheTrash) {
  const std::string answer = run(
      "<m:MoveItem><m:ToFolderId><t:FolderId Id=\"" + EWSId::encode("F", "anna.archiv") + "\"/></m:ToFolderId>" +
      ids({itemID("I", "m1:anna.mailbox"), itemID("K", "anna.book|c1:anna.book"), itemID("I", "weg:anna.mailbox")}) +
      "</m:MoveItem>");
  auto result = outcome(answer);
  ASSERT_EQ(result.size(), 5u);
  EXPECT_EQ(result[0], "NoError");
  EXPECT_EQ(result[1] + " " + result[2], "ErrorInvalidIdMalformed Ungültige Element-ID.");
  EXPECT_EQ(result[3], "ErrorMoveCopyFailed");
  // Each of the three messages has its Items element, the two failed ones included.
  EXPECT_EQ(test::answer(answer)->descendants("Items").size(), 3u);
  // This is the request for the unknown item, the last one sent. The source folder is the part of
  // its id after the colon.
  EXPECT_EQ(harness.lastBody("moveItemRequest"),
            "<id>weg:anna.mailbox</id><container>anna.archiv</container><from>anna.mailbox</from>");
  // Two requests for three ids: the contact is refused without a call.
  EXPECT_EQ(methods(), (std::vector<std::string>{"moveItemRequest", "moveItemRequest"}));
  EXPECT_EQ(folders("m1"), std::vector<std::string>{"anna.archiv"});

  // Into the deleted items: the trash, as a deletion.
  EXPECT_EQ(outcome(run("<m:MoveItem><m:ToFolderId><t:DistinguishedFolderId Id=\"deleteditems\"/></m:ToFolderId>" +
                        ids({itemID("I", "m2:anna.mailbox")}) + "</m:MoveItem>")),
            std::vector<std::string>{"NoError"});
  // No moveItemRequest here: the trash is reached by the same single request as a soft deletion,
  // without a purge.
  EXPECT_EQ(methods(), std::vector<std::string>{"removeItemRequest"});
  EXPECT_EQ(folders("m2"), std::vector<std::string>{"anna.trash"});
}

}  // namespace
}  // namespace kw
