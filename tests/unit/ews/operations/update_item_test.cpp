// UpdateItem: where each ItemChange goes, the IsRead texts, the read flags against the fake POA
// (in request order; a failure leaves the operation), and the draft and appointment changes
// reaching their updates with or without invitations.
#include "fixtures/calendar_fixtures.hpp"
#include "fixtures/folder_fixtures.hpp"
#include "ews/item_kind.hpp"
#include "ews/mail/read_flags.hpp"
#include "ews/operations/operations.hpp"
#include "fixtures/ews_request.hpp"
#include "groupwise/folders_and_items.hpp"
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;
using Route = ChangeRoute;

// The starting states make each change visible: m1 is unread and m2 already read, so marking them
// the other way round alters both. "meet" comes from the sent side and has a recipient, so moving
// it can mean either a change in place or a new invitation. Tests build item ids from these keys
// and a container, as in "m1:anna.mailbox".
const char* const mailbox = R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna Berg",
  "email": "anna@example.org", "items": [
    {"key": "m1", "subject": "Post", "plain": "x"},
    {"key": "m2", "subject": "Mehr Post", "plain": "y", "read": true},
    {"key": "d1", "folder": "Draft", "source": "draft", "subject": "Entwurf", "plain": "z"},
    {"key": "meet", "type": "Appointment", "source": "sent", "subject": "Planung", "to": ["Ben <ben@example.org>"],
     "startDate": "2025-05-05T08:00:00Z", "endDate": "2025-05-05T09:00:00Z"}
  ]}]})";

// The view of a whole item read.
const std::string itemView =
    "peek noDownload id container @type subject delivered created source status class from to hasAttachment size priority cc "
    "recipients message attachments startDate endDate startDay endDay allDayEvent place acceptLevel recurrenceKey "
    "iCalId source dueDate taskPriority completed";

// The kind letter is encoded together with the value, so the same item can be named under several
// kinds and the tests can check which kind an answer returns.
std::string itemID(const std::string& kind, const std::string& value) {
  return "<t:ItemId Id=\"" + EWSId::encode(kind, value) + "\"/>";
}
// The texts are pasted in unescaped, so callers must pass well-formed XML. The item argument
// carries its own wrapper, such as t:Message or t:Task, and routing depends on that wrapper as
// well as on the field URI.
std::string set(const std::string& uri, const std::string& item) {
  return "<t:SetItemField><t:FieldURI FieldURI=\"" + uri + "\"/>" + item + "</t:SetItemField>";
}
// Differs from set only in the update element, which asks for the new text to be added to what the
// item holds. The stored value must therefore be known before it can be written.
std::string append(const std::string& uri, const std::string& item) {
  return "<t:AppendToItemField><t:FieldURI FieldURI=\"" + uri + "\"/>" + item + "</t:AppendToItemField>";
}
// An empty id yields an ItemChange without any ItemId, and empty updates yield an empty t:Updates
// element. Both are used below as edge cases.
std::string change(const std::string& id, const std::string& updates) {
  return "<t:ItemChange>" + id + "<t:Updates>" + updates + "</t:Updates></t:ItemChange>";
}

// Many rows hold a change to which two rules could apply, so the expected route pins down their
// precedence. Reordering the rules in kindOf should make one of these rows fail.
TEST(UpdateItemRouting, TheFirstRuleThatAppliesDecides) {
  const GWFolder root = test::gwFolder("anna.root", "Anna", std::nullopt, "Root");
  // The part of an item id after the colon is looked up here. "anna.mailbox" is deliberately not
  // among these folders, so a mail's container matches no drafts, calendar or checklist folder and
  // its change is routed by the fields alone.
  const FolderTree tree({root, test::gwFolder("anna.drafts", "Entwürfe", "anna.root", "Draft"),
                         test::gwFolder("anna.calendar", "Kalender", "anna.root", "Calendar"),
                         test::gwFolder("anna.checklist", "Checkliste", "anna.root", "Checklist")});
  // Holds the root only, so "anna.drafts" means nothing in it. The draft's subject must still go
  // to the draft update, which shows that this route does not hang on finding a drafts folder.
  const FolderTree withoutDrafts({root});
  const std::string mail = itemID("I", "m1:anna.mailbox"), draft = itemID("I", "d1:anna.drafts");
  const std::string subject = set("item:Subject", "<t:Message><t:Subject>x</t:Subject></t:Message>");
  const std::string isRead = set("message:IsRead", "<t:Message><t:IsRead>true</t:IsRead></t:Message>");
  const std::string task = set("task:Status", "<t:Task><t:Status>Completed</t:Status></t:Task>");
  const std::string calendar = set("calendar:Location", "<t:CalendarItem><t:Location>x</t:Location></t:CalendarItem>");
  const std::string appointment = itemID("I", "a1:anna.calendar");
  // A removal names its field by URI and carries no item element, so nothing in it tells a mail
  // from a task or an appointment. The container has to decide: the same text goes to three
  // different routes below.
  const std::string removedBody = "<t:DeleteItemField><t:FieldURI FieldURI=\"item:Body\"/></t:DeleteItemField>";
  const std::string removedImportance =
      "<t:DeleteItemField><t:FieldURI FieldURI=\"item:Importance\"/></t:DeleteItemField>";
  // Both ids have the key t1 and differ only in the container. The checklist id is enough to route
  // to the task update, while the calendar id leads to the appointment update first.
  const std::string checklistTask = itemID("I", "t1:anna.checklist"), calendarTask = itemID("I", "t1:anna.calendar");
  // A null tree stands for the full tree built above, and sending defaults to false, so a row
  // spells these out only where they matter. The expected id stays empty for contact and malformed
  // routes, which hand back no item id.
  struct Case {
    const char* name;
    std::string change;
    Route route;
    std::string id;
    const FolderTree* tree = nullptr;
    bool sending = false;
  };
  // Rows are best read in pairs. The draft with only a read flag goes to readFlags, but to draft
  // once sending is true. Calendar and task fields together go to task, whereas calendar and
  // subject fields together go to draft in the drafts folder and to appointment in the calendar.
  const Case cases[] = {
      {"a contact id, whatever it holds", change(itemID("K", "anna.book|c1:anna.book"), task), Route::contact, ""},
      {"no ItemId", change("", isRead), Route::malformedID, ""},
      {"a folder id", change(itemID("F", "anna.mailbox"), isRead), Route::malformedID, ""},
      {"no Base64", change("<t:ItemId Id=\"nicht base64\"/>", isRead), Route::malformedID, ""},
      {"a task before a calendar item", change(mail, calendar + task), Route::task, "m1:anna.mailbox"},
      {"a removed task date has no Task element",
       change(mail, "<t:DeleteItemField><t:FieldURI FieldURI=\"task:DueDate\"/></t:DeleteItemField>"), Route::task,
       "m1:anna.mailbox"},
      {"a draft field of a draft before a calendar item", change(draft, calendar + subject), Route::draft,
       "d1:anna.drafts"},
      {"a draft's read flag", change(draft, isRead), Route::readFlags, "d1:anna.drafts"},
      {"a draft to be sent, whatever its change names", change(draft, isRead), Route::draft, "d1:anna.drafts", nullptr,
       true},
      // Whether an item is a draft only GroupWise knows: the draft update reads it (and hands
      // back what is not one), wherever it lies.
      {"a mail to be sent", change(mail, subject), Route::draft, "m1:anna.mailbox", nullptr, true},
      {"a mail's read flag to be sent", change(mail, isRead), Route::draft, "m1:anna.mailbox", nullptr, true},
      {"no drafts folder", change(draft, subject), Route::draft, "d1:anna.drafts", &withoutDrafts},
      {"a mail's subject", change(mail, subject), Route::draft, "m1:anna.mailbox"},
      {"a mail's read flag", change(mail, isRead), Route::readFlags, "m1:anna.mailbox"},
      // An appointment's draft fields are its own update's, unless it lies in the drafts folder.
      {"a calendar item's subject", change(appointment, subject), Route::appointment, "a1:anna.calendar"},
      {"a calendar item's subject to be sent", change(appointment, calendar + subject), Route::appointment,
       "a1:anna.calendar", nullptr, true},
      {"a calendar item", change(itemID("C", "a1:anna.mailbox"), calendar), Route::appointment, "a1:anna.mailbox"},
      // A removed field has no CalendarItem element: named, it still reaches the appointment.
      {"a removed calendar field",
       change(mail,
              "<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:Location\"/>"
              "</t:DeleteItemField>"),
       Route::appointment, "m1:anna.mailbox"},
      {"a removed body of a calendar item", change(appointment, removedBody), Route::appointment, "a1:anna.calendar"},
      {"a removed body of a mail", change(mail, removedBody), Route::draft, "m1:anna.mailbox"},
      {"a read flag of a calendar item", change(appointment, isRead), Route::readFlags, "a1:anna.calendar"},
      // A removed item field of a task carries no Task element either.
      {"a removed body of a checklist task", change(checklistTask, removedBody), Route::task, "t1:anna.checklist"},
      {"a removed importance of a checklist task", change(checklistTask, removedImportance), Route::task,
       "t1:anna.checklist"},
      {"a read flag of a checklist task", change(checklistTask, isRead), Route::readFlags, "t1:anna.checklist"},
      // Only the item read tells a task held in the calendar from an appointment: the appointment
      // update hands it on (UpdateItemHandOver).
      {"a removed body of a task held in the calendar", change(calendarTask, removedBody), Route::appointment,
       "t1:anna.calendar"},
      {"a removed importance of a task held in the calendar", change(calendarTask, removedImportance),
       Route::appointment, "t1:anna.calendar"},
  };
  for (const auto& c : cases) {
    auto element = test::operation(c.change);
    // The same tree object serves all rows without one of their own, so kindOf has to work from
    // the change, the tree and the sending flag alone.
    const ChangeRouting routing = kindOf(*element, c.tree ? *c.tree : tree, c.sending);
    EXPECT_EQ(routing.route, c.route) << c.name;
    EXPECT_EQ(routing.id, c.id) << c.name;
  }
}

// First the reading of one text, then the collecting of several from one change. Only "true" in
// either case shown and "1" count as read; unknown words and the empty text count as unread and
// are no error.
TEST(UpdateItemRouting, IsReadTexts) {
  struct Case {
    std::string text;
    bool read;
  };
  // The no-break space is two bytes in UTF-8, C2 and A0, so trimming has to treat it as a pair. In
  // the literal the hex escape ends at the "t", which is no hex digit; a word beginning with a to
  // f would be swallowed by it.
  const Case cases[] = {
      {"true", true}, {"TRUE", true},    {" \ttrue\t ", true}, {"\xC2\xA0true", true},  // a no-break space
      {"1", true},    {"false", false},  {"0", false},         {"ja", false},
      {"", false},    {"true\n", false},  // line breaks are not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(readState(c.text), c.read) << c.text;

  // Repeated updates of one field are all kept, in request order. The removal between the two adds
  // no entry, so the texts "1" and "false" give exactly {true, false}.
  auto twice = test::operation(change(
      itemID("I", "m1:x"), set("message:IsRead", "<t:Message><t:IsRead>1</t:IsRead></t:Message>") +
                               "<t:DeleteItemField><t:FieldURI FieldURI=\"message:IsRead\"/></t:DeleteItemField>" +
                               set("message:IsRead", "<t:Message><t:IsRead>false</t:IsRead></t:Message>")));
  EXPECT_EQ(readStates(*twice), (std::vector<bool>{true, false}));
}

// Keeps one fake POA, one login and one set of folders for a test. The helpers share the POA's
// request log: update adds to it, and bodies reads and empties it.
class UpdateItem : public testing::Test {
 protected:
  // The folder list is fetched while the members are being initialised, through the harness and
  // the session, so both must exist before service does.
  UpdateItem()
      : harness(mailbox),
        session(harness.loggedIn()),
        service(harness, session, FolderTree(harness.run(gw::folders(*session)))) {
    // Login and folder listing have already been logged by now. Without clearing them, the first
    // call of bodies would return them ahead of the requests of the update under test.
    harness.poa().clearRequests();
  }
  // Runs the operation to its end and returns the answer's XML. The parsed request is held in a
  // local for that whole time, since the service is handed the element itself. A failure that
  // leaves the operation needs failureOf instead, as in the test of the failed read flag.
  std::string update(const std::string& changes) {
    auto request = test::operation("<m:UpdateItem><m:ItemChanges>" + changes + "</m:ItemChanges></m:UpdateItem>");
    return harness.run(updateItem(service.of(*request)));
  }
  // Returns method and body of each request since the last clearing, in the order sent, and then
  // clears the log. A second call therefore sees only what came after the first, which lets one
  // test check two updates in turn.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& request : harness.poa().requests()) out.push_back(request.method + " " + request.methodElementXml);
    harness.poa().clearRequests();
    return out;
  }
  // Looks at the state kept by the fake POA, not at the answer, so it shows whether a flag was
  // really changed. The value is copied out within the callback, where the mailbox is at hand.
  bool read(const std::string& key) {
    bool found = false;
    harness.poa().withMailbox([&](fakepoa::Mailbox& m) { found = m.user("anna")->items.at(key).read; });
    return found;
  }

  // Members are initialised in the order of declaration, whatever the constructor's list says. The
  // harness must stay first, then the session, then the service built from both.
  PoaHarness harness;
  std::shared_ptr<GroupWiseSession> session;
  test::Requests service;
};

// Mixes changes that succeed, a malformed id and a subject for a mail in one request. One bad
// change must neither stop the later ones nor shift their answers.
TEST_F(UpdateItem, ReadFlagsInRequestOrderOneMessageEachChange) {
  // The second change has an id that does not decode and no updates, so it may send nothing. The
  // third writes the text as " 0 ", which must be trimmed before it means unread, and names its
  // item by a "C" id.
  const std::string answer = update(
      change(itemID("I", "m1:anna.mailbox"),
             set("message:IsRead", "<t:Message><t:IsRead>true</t:IsRead></t:Message>")) +
      change("<t:ItemId Id=\"kaputt\"/>", "") +
      change(itemID("C", "m2:anna.mailbox"), set("message:IsRead", "<t:Message><t:IsRead> 0 </t:IsRead></t:Message>")) +
      change(itemID("I", "m2:anna.mailbox"), set("item:Subject", "<t:Message><t:Subject>x</t:Subject></t:Message>")));
  // The subject goes nowhere once GroupWise says the mail is no draft.
  EXPECT_EQ(bodies(),
            (std::vector<std::string>{"markReadRequest <items><types:item>m1:anna.mailbox</types:item></items>",
                                      "markUnReadRequest <items><types:item>m2:anna.mailbox</types:item></items>",
                                      "getItemRequest <id>m2:anna.mailbox</id>\n<view>" + itemView + "</view>"}));
  // m1 began unread and m2 read, so both checks would fail if the requests had been sent without
  // taking effect.
  EXPECT_TRUE(read("m1"));
  EXPECT_FALSE(read("m2"));
  auto tree = test::answer(answer);
  std::vector<std::string> codes;
  for (const XMLNode* code : tree->descendants("ResponseCode")) codes.push_back(code->text);
  // There is one code for each change, in request order. The last is NoError although nothing was
  // written: a subject for a mail that turns out to be no draft is dropped without an error.
  EXPECT_EQ(codes, (std::vector<std::string>{"NoError", "ErrorInvalidIdMalformed", "NoError", "NoError"}));
  // A "C" id comes back as an "I" id of the same item.
  auto ids = tree->descendants("ItemId");
  // Four changes give three ids because the malformed one answers without any. Index 1 is
  // therefore the third change, the one sent with a "C" id.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(*ids[1]->attribute("Id"), EWSId::encode("I", "m2:anna.mailbox"));
  EXPECT_EQ(tree->descendants("Items").size(), 4u);  // the error carries one too, as the schema asks

  // No changes: one message that says so (an answer without any is not valid EWS), nothing sent.
  auto empty = test::answer(update(""));
  std::vector<std::string> emptyCodes;
  for (const XMLNode* code : empty->descendants("ResponseCode")) emptyCodes.push_back(code->text);
  EXPECT_EQ(emptyCodes, std::vector<std::string>{"ErrorInvalidRequest"});
  EXPECT_EQ(empty->descendants("Items").size(), 1u);
  // The earlier call of bodies emptied the log, so an empty result here proves that the request
  // without changes reached GroupWise with nothing.
  EXPECT_TRUE(bodies().empty());
}

// A malformed id becomes an error message within the answer, but a fault from GroupWise while
// marking an item read passes out of updateItem with its code unchanged. The caller has to deal
// with it.
TEST_F(UpdateItem, AFailedReadFlagLeavesTheOperation) {
  fakepoa::Fault fault;
  fault.code = 53505;
  // The last argument limits the fault to one call of this method; later calls are answered as
  // usual.
  harness.poa().setFault("markReadRequest", fault, 1);
  const std::string isRead = set("message:IsRead", "<t:Message><t:IsRead>true</t:IsRead></t:Message>");
  auto request = test::operation("<m:UpdateItem><m:ItemChanges>" + change(itemID("I", "m1:anna.mailbox"), isRead) +
                                 "</m:ItemChanges></m:UpdateItem>");
  // failureOf runs the operation and hands back the failure. It must be checked for being there
  // before its code is read, hence the assertion that follows.
  auto failure = testing_poa::failureOf(harness, updateItem(service.of(*request)));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), 53505);
}

// Checks the order of the requests each change leads to, since that order decides what is left in
// the mailbox if a step fails. The answer must also hold the item under the element of its own
// type.
TEST(UpdateItemHandOver, DraftsAndAppointmentsReachTheirUpdates) {
  const std::string draft = change(itemID("I", "d1:anna.drafts"),
                                   set("message:ToRecipients",
                                       "<t:Message><t:ToRecipients><t:Mailbox><t:EmailAddress>"
                                       "eva@example.org</t:EmailAddress></t:Mailbox>"
                                       "</t:ToRecipients></t:Message>"));
  // Start and end both move by one hour, from 08:00 to 09:00 and from 09:00 to 10:00, so the
  // meeting keeps its length and the new times form a valid span.
  const std::string meeting = change(
      itemID("I", "meet:anna.calendar"),
      set("calendar:Start", "<t:CalendarItem><t:Start>2025-05-05T09:00:00Z</t:Start></t:CalendarItem>") +
          set("calendar:End", "<t:CalendarItem><t:End>2025-05-05T10:00:00Z</t:End></t:CalendarItem>"));
  // Changed in place, the meeting is read and then modified, and no invitation goes out.
  const std::vector<std::string> inPlace = {"getItemRequest", "modifyItemRequest"};
  // The new meeting is sent before the old one is retracted and removed, so there is no point in
  // this order at which neither exists.
  const std::vector<std::string> sentAnew = {"getItemRequest", "sendItemRequest", "retractRequest",
                                             "removeItemRequest"};
  // The attributes text is pasted straight after the element's name, so a text that isn't empty
  // must begin with a space.
  struct Case {
    const char* what;
    std::string attributes;
    std::string change;
    std::vector<std::string> methods;
    const char* element;  // of the answer's item
  };
  // Leaving the attribute out gives the same requests as SendToNone: attendees hear of a move only
  // when the client asks for it. Both sending values shown lead to the same four requests.
  const Case cases[] = {
      // Written anew, the old draft purged only then.
      {"a draft's recipients",
       "",
       draft,
       {"getItemRequest", "createItemRequest", "removeItemRequest", "purgeRequest"},
       "Message"},
      {"a meeting moved without the attribute", "", meeting, inPlace, "CalendarItem"},
      {"a meeting moved with SendToNone", " SendMeetingInvitationsOrCancellations=\"SendToNone\"", meeting, inPlace,
       "CalendarItem"},
      {"a meeting moved with SendToAllAndSaveCopy", " SendMeetingInvitationsOrCancellations=\"SendToAllAndSaveCopy\"",
       meeting, sentAnew, "CalendarItem"},
      {"a meeting moved with SendOnlyToChanged", " SendMeetingInvitationsOrCancellations=\"SendOnlyToChanged\"",
       meeting, sentAnew, "CalendarItem"},
  };
  for (const auto& c : cases) {
    // Each case needs a mailbox of its own, because the one before it has replaced the draft or
    // moved the meeting.
    PoaHarness harness(mailbox);
    auto session = harness.loggedIn();
    test::Requests service(harness, session, FolderTree(harness.run(gw::folders(*session))));
    // Drops the login and the folder listing, so that the list of methods compared below starts
    // with the update's own first request.
    harness.poa().clearRequests();
    auto request = test::operation("<m:UpdateItem" + c.attributes + "><m:ItemChanges>" + c.change +
                                   "</m:ItemChanges></m:UpdateItem>");
    auto answer = test::answer(harness.run(updateItem(service.of(*request))));
    EXPECT_EQ(test::textAt(*answer, "ResponseCode"), "NoError") << c.what;
    EXPECT_EQ(answer->descendants(c.element).size(), 1u) << c.what;
    std::vector<std::string> methods;
    for (const auto& sent : harness.poa().requests()) methods.push_back(sent.method);
    EXPECT_EQ(methods, c.methods) << c.what;
  }
}

// A change that only removes a task's notes or importance names no task field, whether the
// task's id is the checklist's or the calendar's; it must still be written.
TEST(UpdateItemHandOver, AnItemFieldRemovedAloneReachesTheTask) {
  // One task lies in two folders, so it can be named by a checklist id and by a calendar id. It
  // has both notes and a priority, which lets each case check that the field not named is left
  // alone.
  const char* fixture = R"({"users": [{"name": "anna", "password": "geheim", "email": "anna@example.org", "items": [
    {"key": "t1", "type": "Task", "folders": ["Checklist", "Calendar"], "subject": "Folien", "dueDate": "2025-05-12",
     "taskPriority": "A1", "plain": "Tagesordnung"}]}]})";
  struct Case {
    const char* what;
    std::string id, field;
    std::vector<std::string> notes;
    std::string priority;
  };
  // Removing the notes leaves no text and keeps A1. Removing the importance turns A1 into B1, so
  // the letter goes back to the middle while the number stays, and the notes are kept.
  const Case cases[] = {
      {"the notes of a checklist task", "t1:anna.checklist", "item:Body", {}, "A1"},
      {"the importance of a checklist task", "t1:anna.checklist", "item:Importance", {"Tagesordnung"}, "B1"},
      {"the notes of a task held in the calendar", "t1:anna.calendar", "item:Body", {}, "A1"},
      {"the importance of a task held in the calendar", "t1:anna.calendar", "item:Importance", {"Tagesordnung"}, "B1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PoaHarness harness(fixture);
    auto session = harness.loggedIn();
    test::Requests service(harness, session, FolderTree(harness.run(gw::folders(*session))));
    auto request = test::operation(
        "<m:UpdateItem><m:ItemChanges>" +
        change(itemID("I", c.id), "<t:DeleteItemField><t:FieldURI FieldURI=\"" + c.field + "\"/></t:DeleteItemField>") +
        "</m:ItemChanges></m:UpdateItem>");
    auto answer = test::answer(harness.run(updateItem(service.of(*request))));
    EXPECT_EQ(test::textAt(*answer, "ResponseCode"), "NoError");
    // The answer must show a Task even under the calendar id, where the change first goes to the
    // appointment update and is handed on from there.
    ASSERT_EQ(answer->descendants("Task").size(), 1u);
    // The id comes back with the container it was asked for, although the task lies in the other
    // folder too.
    EXPECT_EQ(*answer->descendants("ItemId").front()->attribute("Id"), EWSId::encode("I", c.id));
    std::vector<std::string> notes;
    std::string priority;
    harness.poa().withMailbox([&](fakepoa::Mailbox& m) {
      const auto& task = m.user("anna")->items.at("t1");
      // Empty parts are skipped, so removed notes may be stored either as no part at all or as a
      // part without text.
      for (const auto& part : task.message)
        if (!part.data.empty()) notes.push_back(part.data);
      priority = task.taskPriority;
    });
    EXPECT_EQ(notes, c.notes);
    EXPECT_EQ(priority, c.priority);
  }
}

// GroupWise sends long notes as a part of their own. When that part cannot be fetched, a change
// that writes the notes must fail (as a failed write, not as a missing item) rather than write
// them back cut short; an appointment changed in place without its notes goes ahead.
TEST(UpdateItemHandOver, NotesThatCannotBeFetchedAreNeverWrittenBackEmpty) {
  // Both items have separateParts set, so their notes come through getAttachmentRequest and not
  // with the item itself. That is the request the fault below hits.
  const char* fixture = R"({"users": [{"name": "anna", "password": "geheim", "email": "anna@example.org", "items": [
    {"key": "a1", "type": "Appointment", "subject": "Planung", "startDate": "2025-05-05T08:00:00Z",
     "endDate": "2025-05-05T09:00:00Z", "plain": "Tagesordnung", "separateParts": true},
    {"key": "t1", "type": "Task", "subject": "Folien", "dueDate": "2025-05-12", "plain": "Tagesordnung",
     "separateParts": true}]}]})";
  // refused tells how the first try ends; notes is the text after the second try, which must
  // succeed in each case.
  struct Case {
    const char* what;
    std::string key, change;
    bool refused;  // the first try, while the part cannot be fetched
    std::string notes;
  };
  const std::string appended = append("item:Body",
                                      "<t:CalendarItem><t:Body BodyType=\"Text\">Nachtrag</t:Body></t:CalendarItem>");
  // A task is refused even when only its subject or importance changes, so its update needs the
  // old notes whatever the change names. An appointment needs them only for appending: a new
  // location leaves them alone and a replacement makes them irrelevant. Appended text follows the
  // old after a line feed.
  const Case cases[] = {
      {"an appointment moved in place", "a1",
       change(itemID("I", "a1:anna.calendar"),
              set("calendar:Location", "<t:CalendarItem><t:Location>Elbe</t:Location></t:CalendarItem>")),
       false, "Tagesordnung"},
      {"notes appended to an appointment", "a1", change(itemID("I", "a1:anna.calendar"), appended), true,
       "Tagesordnung\nNachtrag"},
      {"an appointment's notes replaced", "a1",
       change(itemID("I", "a1:anna.calendar"),
              set("item:Body", "<t:CalendarItem><t:Body BodyType=\"Text\">Neu</t:Body></t:CalendarItem>")),
       false, "Neu"},
      {"a task", "t1",
       change(itemID("I", "t1:anna.tasks"), set("item:Subject", "<t:Task><t:Subject>Neue Folien</t:Subject></t:Task>")),
       true, "Tagesordnung"},
      {"a task held in the calendar", "t1",
       change(itemID("I", "t1:anna.calendar"),
              "<t:DeleteItemField><t:FieldURI FieldURI=\"item:Importance\"/></t:DeleteItemField>"),
       true, "Tagesordnung"},
      {"notes appended to a task held in the calendar", "t1",
       change(itemID("I", "t1:anna.calendar"),
              append("item:Body", "<t:Task><t:Body BodyType=\"Text\">Nachtrag</t:Body></t:Task>")),
       true, "Tagesordnung\nNachtrag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PoaHarness harness(fixture);
    auto session = harness.loggedIn();
    test::Requests service(harness, session, FolderTree(harness.run(gw::folders(*session))));
    auto request = test::operation("<m:UpdateItem><m:ItemChanges>" + c.change + "</m:ItemChanges></m:UpdateItem>");
    fakepoa::Fault refused;
    refused.code = 59920;
    // Only one fetch fails, so the second run of the same request can read the notes. It shows
    // that the first try left the item unharmed.
    harness.poa().setFault("getAttachmentRequest", refused, 1);
    auto first = test::answer(harness.run(updateItem(service.of(*request))));
    // ErrorItemSave tells the client that the write failed and the item still exists.
    EXPECT_EQ(test::textAt(*first, "ResponseCode"), c.refused ? "ErrorItemSave" : "NoError");
    if (c.refused) {
      EXPECT_EQ(harness.requests("modifyItemRequest").size(), 0u);  // nothing written
    }

    // Where the first try succeeded, this applies the change twice, which is harmless for a
    // location or a replaced text. Both appending cases are refused at first, so "Nachtrag" ends
    // up in the notes once.
    auto done = test::answer(harness.run(updateItem(service.of(*request))));
    EXPECT_EQ(test::textAt(*done, "ResponseCode"), "NoError");
    std::vector<std::string> notes;
    harness.poa().withMailbox([&](fakepoa::Mailbox& m) {
      // Unlike in the test before, empty parts are kept here. The comparison demands exactly one
      // part with the whole text, so a leftover empty part would fail it.
      for (const auto& part : m.user("anna")->items.at(c.key).message) notes.push_back(part.data);
    });
    EXPECT_EQ(notes, std::vector<std::string>{c.notes});
  }
}

}  // namespace
}  // namespace kw
