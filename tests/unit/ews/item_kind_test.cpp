// The kind decisions: a folder's (every folder type, with and without the calendar flag, virtual
// and address-book ids: the calendar, contacts and checklist tests never hold together, so the
// order FindItem and SyncFolderItems once took them in does not matter), a GetItem item's, an
// id's, a CreateItem's. UpdateItem's routing has its table in update_item_test.cpp.
#include "ews/item_kind.hpp"

#include "fixtures/calendar_fixtures.hpp"
#include "fixtures/folder_fixtures.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

// Builds 19 types times 2 flags times 3 ids, 114 folders, and works out the expected kind from the
// three tests themselves instead of a fixed table. A new folder type needs only its name in types.
TEST(ItemKindOfFolder, TheThreeTestsAreExclusive) {
  const std::string types[] = {"Calendar", "CALENDAR",       "Contacts",    "contacts", "Checklist", "CHECKLIST",
                               "Notes",    "RecipientCache", "ContactBook", "Mailbox",  "SentItems", "Draft",
                               "Trash",    "Root",           "Normal",      "Query",    "Documents", "JunkMail",
                               ""};
  const std::string ids[] = {"anna.f1", std::string(virtualFolderPrefix) + "f1",
                             std::string(addressBookFolderPrefix) + "b1"};
  for (const std::string& type : types) {
    for (bool isCalendar : {false, true}) {
      for (const std::string& id : ids) {
        GWFolder folder = test::gwFolder(id, "Ordner", std::nullopt, type);
        folder.isCalendar = isCalendar;
        // The class alone is not enough: a virtual folder with the appointment class is no
        // calendar here, and is mail unless one of the other two tests holds.
        const bool calendar = folder.ewsFolderClass() == "IPF.Appointment" &&
                              !folder.id.starts_with(virtualFolderPrefix);
        const bool contacts = isContactsFolder(folder);
        const bool checklist = unicodeLower(folder.folderType) == "checklist";
        const std::string where = type + (isCalendar ? " calendar " : " ") + id;
        // The sum counts how many tests hold. With two of them true, the conditional below would
        // give a result that depends on its order.
        EXPECT_LE(int(calendar) + int(contacts) + int(checklist), 1) << where;
        const ItemKind expected = calendar    ? ItemKind::calendar
                                  : contacts  ? ItemKind::contacts
                                  : checklist ? ItemKind::tasks
                                              : ItemKind::mail;
        EXPECT_EQ(kindOf(folder), expected) << where;
      }
    }
  }
  // What each kind is in the folders of a mailbox.
  EXPECT_EQ(kindOf(test::gwFolder("c", "Kalender", "r", "Calendar")), ItemKind::calendar);
  EXPECT_EQ(kindOf(test::gwFolder("k", "Kontakte", "r", "Contacts")), ItemKind::contacts);
  EXPECT_EQ(kindOf(test::gwFolder("t", "Checkliste", "r", "Checklist")), ItemKind::tasks);
  EXPECT_EQ(kindOf(test::gwFolder("m", "Posteingang", "r", "Mailbox")), ItemKind::mail);
  // Notes has no kind of its own and ends up as mail, as do the other types that none of the three
  // tests accept.
  EXPECT_EQ(kindOf(test::gwFolder("n", "Notizen", "r", "Notes")), ItemKind::mail);
}

// The type is compared without regard to case, for plain contacts folders and for books.
TEST(ItemKindOfFolder, ContactsFolders) {
  GWFolder contacts;
  contacts.id = "c";
  contacts.folderType = "CONTACTS";
  GWFolder book = contacts;
  book.id = "kestrowin-book:b1";
  book.folderType = "contactbook";
  // Differs from book in the type alone, so a book's id does not make a contacts folder by itself.
  GWFolder notContacts = book;
  notContacts.folderType = "mailbox";
  EXPECT_TRUE(isContactsFolder(contacts));
  EXPECT_TRUE(isContactsFolder(book));
  EXPECT_FALSE(isContactsFolder(notContacts));
}

// A task wins even if the item also has an appointment and lies in a calendar. An appointment
// counts as a calendar item when its folder is a calendar or it is an invitation; otherwise it is
// mail.
TEST(ItemKindOfItem, TasksThenCalendarItemsThenMail) {
  // The items below name these folders in their ids after the colon. Two calendars are there so
  // that an item in the second one is shown to count as well.
  const FolderTree tree({test::gwFolder("anna.root", "Anna", std::nullopt, "Root"),
                         test::gwFolder("anna.calendar", "Kalender", "anna.root", "Calendar"),
                         test::gwFolder("anna.other", "Urlaub", "anna.root", "Calendar"),
                         test::gwFolder("anna.mailbox", "Posteingang", "anna.root", "Mailbox")});
  // Appointment and task are left at their defaults, as their presence is what decides, not their
  // contents.
  const auto item = [](std::string id, bool appointment, bool task) {
    GWItem item;
    item.id = std::move(id);
    if (appointment) item.appointment.emplace();
    if (task) item.task.emplace();
    return item;
  };
  // The last row has both the calendar folder and the invitation flag but no appointment, and
  // stays mail: neither replaces the appointment.
  const struct {
    GWItem item;
    bool invitation;
    ItemKind kind;
  } cases[] = {
      {item("t1:anna.calendar", true, true), false, ItemKind::tasks},
      {item("t1:anna.mailbox", false, true), false, ItemKind::tasks},
      {item("a1:anna.calendar", true, false), false, ItemKind::calendar},
      {item("a1:anna.other", true, false), false, ItemKind::calendar},
      {item("a1:anna.mailbox", true, false), true, ItemKind::calendar},  // an invitation
      {item("a1:anna.mailbox", true, false), false, ItemKind::mail},
      {item("m1:anna.calendar", false, false), true, ItemKind::mail},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.item, c.invitation, tree), c.kind) << c.item.id;
}

// The kind letter is matched exactly, so a lower-case i is malformed. F is malformed as well,
// although it is a letter that ids are encoded with: a folder's id is no item's.
TEST(ItemKindOfId, ContactItemOrMalformed) {
  const auto kindOfText = [](const std::string& kind) {
    const EWSId::Decoded id{kind, "x:y"};
    return kindOf(&id);
  };
  EXPECT_EQ(kindOfText("K"), IdKind::contact);
  EXPECT_EQ(kindOfText("I"), IdKind::item);
  EXPECT_EQ(kindOfText("C"), IdKind::item);
  EXPECT_EQ(kindOfText("F"), IdKind::malformed);
  EXPECT_EQ(kindOfText("i"), IdKind::malformed);
  // A null pointer is a valid argument and gives the same answer as an unknown letter.
  EXPECT_EQ(kindOf(nullptr), IdKind::malformed);
}

// The kinds of the items are looked at first, wherever they stand in the list: an AcceptItem
// followed by a CalendarItem goes to appointments. Only a request without any of the special kinds
// is decided by MessageDisposition, and there SendOnly and SendAndSaveCopy send. Everything else
// saves drafts, including a missing attribute and the lower-case sendonly. An empty request still
// follows its disposition.
TEST(CreateItemRoute, DecidedFromAllItemsBeforeTheDisposition) {
  const struct {
    std::string request;
    CreateKind route;
  } cases[] = {
      {"<m:CreateItem MessageDisposition=\"SendOnly\"><m:Items><t:Message/><t:CalendarItem/></m:Items></m:CreateItem>",
       CreateKind::appointments},
      {"<m:CreateItem><m:Items><t:AcceptItem/><t:CalendarItem/></m:Items></m:CreateItem>", CreateKind::appointments},
      {"<m:CreateItem MessageDisposition=\"SendOnly\"><m:Items><t:Message/><t:DeclineItem/></m:Items></m:CreateItem>",
       CreateKind::meetingResponses},
      {"<m:CreateItem><m:Items><t:TentativelyAcceptItem/></m:Items></m:CreateItem>", CreateKind::meetingResponses},
      {"<m:CreateItem><m:Items><t:Message/></m:Items></m:CreateItem>", CreateKind::saveDrafts},
      {"<m:CreateItem MessageDisposition=\"SaveOnly\"><m:Items><t:Message/></m:Items></m:CreateItem>",
       CreateKind::saveDrafts},
      {"<m:CreateItem MessageDisposition=\"sendonly\"><m:Items><t:Message/></m:Items></m:CreateItem>",
       CreateKind::saveDrafts},
      {"<m:CreateItem MessageDisposition=\"SendOnly\"><m:Items><t:Message/></m:Items></m:CreateItem>",
       CreateKind::send},
      {"<m:CreateItem MessageDisposition=\"SendAndSaveCopy\"><m:Items><t:Message/></m:Items></m:CreateItem>",
       CreateKind::send},
      {"<m:CreateItem MessageDisposition=\"SendOnly\"/>", CreateKind::send},
      {"<m:CreateItem/>", CreateKind::saveDrafts},
      // Tasks before contacts, both before anything else.
      {"<m:CreateItem><m:Items><t:CalendarItem/><t:Contact/><t:Task/></m:Items></m:CreateItem>", CreateKind::tasks},
      {"<m:CreateItem MessageDisposition=\"SendOnly\"><m:Items><t:Message/><t:Contact/></m:Items></m:CreateItem>",
       CreateKind::contacts},
  };
  // The request is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(kindOf(*test::operation(c.request)), c.route) << c.request;
}

}  // namespace
}  // namespace kw
