// Creating and changing tasks: the completion a Task field asks for, the updates applied to the
// working copy, and the requests the task service sends to the fake POA (with what GroupWise
// keeps afterwards). TZ is Europe/Berlin.
#include "fixtures/calendar_fixtures.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "groupwise/folders_and_items.hpp"
#include "fixtures/groupwise_poa_harness.hpp"
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using namespace std::chrono;
using testing_poa::PoaHarness;

// The answer has three states, and the table keeps them apart: complete, open, and no statement at
// all. For percentages 100 is the threshold, so 150 completes and 99.99 does not. Text that is no
// xs:double counts as open: "0x64" is 100 in hexadecimal, which a C style parser would accept.
// IsComplete is trimmed and read without regard to case, while Status must match exactly.
TEST(TaskChanges, CompletionOfATaskField) {
  struct Case {
    const char* field;
    const char* text;
    // Without a value the field does not speak about completion. False is a statement of its own
    // and would reopen a completed task.
    std::optional<bool> completes;
  };
  // clang-format off
  const Case cases[] = {
      {"IsComplete", "true", true},         {"IsComplete", " TRUE\n", true},  {"IsComplete", "1", true},
      {"IsComplete", "yes", false},         {"IsComplete", "", false},
      {"Status", "Completed", true},        {"Status", "completed", false},   {"Status", "NotStarted", false},
      // PercentComplete is an xs:double: read as an integer, "100.0" would reopen a task.
      {"PercentComplete", "100", true},     {"PercentComplete", "100.0", true}, {"PercentComplete", "1E2", true},
      {"PercentComplete", "+100", true},    {"PercentComplete", "150", true}, {"PercentComplete", "99.99", false},
      {"PercentComplete", "0", false},      {"PercentComplete", "NaN", false}, {"PercentComplete", "100 %", false},
      {"PercentComplete", "", false},       {"PercentComplete", "0x64", false},
      {"Subject", "Completed", std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The text goes into the markup unescaped, so a case must not contain characters such as < or
    // &.
    auto child = XMLNode::parse(std::string("<") + c.field + ">" + c.text + "</" + c.field + ">");
    EXPECT_EQ(EWSTasks::completion(*child), c.completes) << c.field << " " << c.text;
  }
}

// The starting point of the update tests. Completion is not set here, so a value found in a result
// came from the update. Each call builds an equal, independent copy, one to be changed and one to
// compare with.
EWSTasks::WorkingCopy stored() {
  EWSTasks::WorkingCopy copy;
  copy.subject = "Alt";
  copy.notes = "Notiz";
  copy.start = localMidnight(2024y / 5 / 1);
  copy.due = localMidnight(2024y / 5 / 10);
  copy.priority = "A1";
  return copy;
}

// `task` is inserted as markup, not as text. An empty string still leaves an empty Task element,
// which differs from a field without any Task: the first reopens a task, the second changes
// nothing.
std::string setTask(const std::string& uri, const std::string& task) {
  return "<t:SetItemField><t:FieldURI FieldURI=\"" + uri + "\"/><t:Task>" + task + "</t:Task></t:SetItemField>";
}
// A removal carries only the name of the field, with no Task and no value.
std::string deleteField(const std::string& uri) {
  return "<t:DeleteItemField><t:FieldURI FieldURI=\"" + uri + "\"/></t:DeleteItemField>";
}

TEST(TaskChanges, UpdatesOfTheWorkingCopy) {
  struct Case {
    const char* name;
    std::string updates;
    // Turns a fresh stored copy into the expected one. What a case does not touch here is thereby
    // checked to be unchanged.
    std::function<void(EWSTasks::WorkingCopy&)> expect;  // applied to the stored copy
    // Tells whether the update addressed a field that is written with the item. Completion does
    // not count, as it is sent by a request of its own. The flag may be true although no value
    // differs, as with a date that does not read.
    bool fieldsChanged;
  };
  // The moment that 2024-06-03T08:00:00Z stands for. One lambda below captures it by reference,
  // which holds because both live until the end of the test.
  const TimePoint june = TimePoint(sys_days(2024y / 6 / 3)) + hours(8);
  // Several updates in one change are applied in their order, so 100 percent followed by
  // InProgress ends as open. Absence is treated field by field: a date or a body is removed, a
  // subject is kept, and importance falls back to normal, B1. An append of importance without a
  // value leaves the stored A1.
  const Case cases[] = {
      {"completion alone changes no field", setTask("task:Status", "<t:Status>Completed</t:Status>"),
       [](auto& c) { c.completion = true; }, false},
      {"the last completion field decides",
       setTask("task:PercentComplete", "<t:PercentComplete>100.0</t:PercentComplete>") +
           setTask("task:Status", "<t:Status>InProgress</t:Status>"),
       [](auto& c) { c.completion = false; }, false},
      {"a completion field without its value reopens", setTask("task:IsComplete", ""),
       [](auto& c) { c.completion = false; }, false},
      {"a completion field without any Task changes nothing",
       "<t:SetItemField><t:FieldURI FieldURI=\"task:IsComplete\"/></t:SetItemField>", [](auto&) {}, false},
      {"importance without any value is kept",
       "<t:AppendToItemField><t:FieldURI FieldURI=\"item:Importance\"/></t:AppendToItemField>", [](auto&) {}, false},
      {"a value in an Item element",
       "<t:SetItemField><t:FieldURI FieldURI=\"item:Importance\"/><t:Item>"
       "<t:Importance>Low</t:Importance></t:Item></t:SetItemField>",
       [](auto& c) { c.priority = "C1"; }, true},
      {"appended notes follow the stored ones",
       "<t:AppendToItemField><t:FieldURI FieldURI=\"item:Body\"/><t:Task>"
       "<t:Body BodyType=\"Text\">Nachtrag</t:Body></t:Task></t:AppendToItemField>",
       [](auto& c) { c.notes = "Notiz\nNachtrag"; }, true},
      {"subject, HTML notes and a start",
       setTask("item:Subject", "<t:Subject> Neu </t:Subject>") +
           setTask("item:Body", "<t:Body BodyType=\"HTML\">&lt;p&gt;Eins&lt;/p&gt;&lt;p&gt;Zwei&lt;/p&gt;</t:Body>") +
           setTask("task:StartDate", "<t:StartDate>2024-06-03T08:00:00Z</t:StartDate>"),
       [&](auto& c) {
         // The blanks around the subject are trimmed, unlike those of a text body in the next
         // case.
         c.subject = "Neu";
         // HTML notes are reduced to plain text, with each of the two paragraphs on a line of its
         // own.
         c.notes = "Eins\nZwei";
         c.start = june;
       },
       true},
      {"a text body is taken as it stands", setTask("item:Body", "<t:Body BodyType=\"Text\"> a </t:Body>"),
       [](auto& c) { c.notes = " a "; }, true},
      {"removed dates and notes",
       deleteField("task:StartDate") + deleteField("task:DueDate") + deleteField("item:Body"),
       [](auto& c) {
         // A removed date becomes an empty optional, so that it differs from a date that is set.
         // Removed notes become an empty string.
         c.start.reset();
         c.due.reset();
         c.notes.clear();
       },
       true},
      {"a date that does not read leaves the date", setTask("task:DueDate", "<t:DueDate>morgen</t:DueDate>"),
       [](auto&) {}, true},
      {"a subject field without its value keeps the subject", deleteField("item:Subject"), [](auto&) {}, true},
      {"importance without a value is normal", deleteField("item:Importance"), [](auto& c) { c.priority = "B1"; },
       true},
      {"low importance", setTask("item:Importance", "<t:Importance>Low</t:Importance>"),
       [](auto& c) { c.priority = "C1"; }, true},
      {"fields GroupWise does not keep",
       setTask("task:Mileage", "<t:Mileage>12</t:Mileage>") +
           "<t:SetItemField><t:IndexedFieldURI FieldURI=\"item:Subject\" FieldIndex=\"x\"/><t:Task/></t:SetItemField>",
       [](auto&) {}, false},
  };
  for (const auto& c : cases) {
    auto change = test::operation("<t:ItemChange><t:Updates>" + c.updates + "</t:Updates></t:ItemChange>");
    const EWSTasks::WorkingCopy result = EWSTasks::applyChange(*change, stored());
    EWSTasks::WorkingCopy expected = stored();
    c.expect(expected);
    EXPECT_EQ(result.subject, expected.subject) << c.name;
    EXPECT_EQ(result.notes, expected.notes) << c.name;
    EXPECT_EQ(result.start, expected.start) << c.name;
    EXPECT_EQ(result.due, expected.due) << c.name;
    EXPECT_EQ(result.priority, expected.priority) << c.name;
    EXPECT_EQ(result.completion, expected.completion) << c.name;
    // Compared with the table and not with `expected`, because the lambdas state values only and
    // leave this flag alone.
    EXPECT_EQ(result.fieldsChanged, c.fieldsChanged) << c.name;
  }
}

TEST(TaskChanges, DatesWithoutOffsetAreReadInTheRequestsZone) {
  auto change = test::operation("<t:ItemChange><t:Updates>" +
                                setTask("task:DueDate", "<t:DueDate>2024-06-03T09:00:00</t:DueDate>") +
                                "</t:Updates></t:ItemChange>");
  // The text cannot be placed in time without a zone, so the stored date stays. It is not cleared,
  // since only a removal does that.
  EXPECT_EQ(EWSTasks::applyChange(*change, stored()).due, stored().due);  // no zone: no date
  // In June Eastern time is four hours behind UTC, so 09:00 is 13:00Z.
  auto due = EWSTasks::applyChange(*change, stored(), RequestTimeZone::windows("Eastern Standard Time")).due;
  // This only guards the dereference. The stored date would pass here too, and it is the
  // comparison of the moment that shows the new one was taken.
  ASSERT_TRUE(due);
  EXPECT_EQ(isoUTC(*due), "2024-06-03T13:00:00Z");
}

// Three items for three paths: an open task with HTML notes, whose read needs a second request, a
// completed task without notes, and a mail that the task service has to refuse. The keys form the
// first part of the ids used below, as in open:anna.checklist.
const char* const mailbox = R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna Berg",
  "email": "anna@example.org", "items": [
    {"key": "open", "type": "Task", "subject": "Offen", "startDate": "2024-05-01", "dueDate": "2024-05-10",
     "taskPriority": "A1", "html": "<p>Erst <b>das</b></p>"},
    {"key": "done", "type": "Task", "subject": "Erledigt", "completed": true},
    {"key": "mail", "subject": "Post", "plain": "x"}
  ]}]})";

// Gives each test a fake server and mailbox of its own, so completions, removals and planted
// faults do not reach the next test.
class TaskService : public testing::Test {
 protected:
  TaskService()
      : harness(mailbox), session(harness.loggedIn()), tasks(session, FolderTree(harness.run(gw::folders(*session)))) {
    // Logging in and listing the folders have already sent requests. Without this the first
    // methods() of a test would report them too.
    harness.poa().clearRequests();
  }

  // Wraps the field updates into one ItemChange and waits for the answer. The parsed tree is held
  // in a local while the service works on it by reference.
  std::string update(const std::string& id, const std::string& updates) {
    auto change = test::operation("<t:ItemChange><t:Updates>" + updates + "</t:Updates></t:ItemChange>");
    return harness.run(tasks.updateTask(id, *change));
  }
  // Each string becomes one Task of a single request, in the order given, so the messages of the
  // answer can be matched by position.
  std::string create(const std::vector<std::string>& elements) {
    std::string items;
    for (const auto& e : elements) items += "<t:Task>" + e + "</t:Task>";
    auto request = test::operation("<m:Items>" + items + "</m:Items>");
    return harness.run(tasks.createTasks(request->all("Task")));
  }
  // The GroupWise methods sent since the last call.
  std::vector<std::string> methods() {
    // Reading also empties the record. Each call therefore covers only what was sent since the one
    // before, and a call whose result is ignored serves to discard earlier requests.
    std::vector<std::string> out;
    for (const auto& request : harness.poa().requests()) out.push_back(request.method);
    harness.poa().clearRequests();
    return out;
  }
  // Takes the bare key, such as open, without the folder part of an id. The item is copied out
  // within the callback, so later checks look at a snapshot and need a new call to see a change.
  // An unknown key makes `at` throw.
  fakepoa::Item item(const std::string& key) {
    fakepoa::Item found;
    harness.poa().withMailbox([&](fakepoa::Mailbox& m) { found = m.user("anna")->items.at(key); });
    return found;
  }
  // The fault strikes one call only: when two tasks are created after it, the first fails and the
  // second succeeds. To fail a method again it has to be set again.
  void fail(const std::string& method) {
    fakepoa::Fault fault;
    fault.code = 59905;
    fault.text = "Nicht erlaubt";
    harness.poa().setFault(method, fault, 1);
  }

  // The order of these members matters. They are initialised as declared: the session comes from
  // the harness, and the task service needs both the session and the folders read through it.
  PoaHarness harness;
  std::shared_ptr<GroupWiseSession> session;
  EWSTasks tasks;
};

// ResponseClass and ResponseCode of each message, and the MessageText of errors.
std::vector<std::string> outcome(const std::string& answer) {
  // All codes come first, then all texts, so a text does not stand beside its code. With one
  // failure and one success the result is the error code, NoError and then the text.
  std::vector<std::string> out;
  auto tree = test::answer(answer);
  for (const XMLNode* code : tree->descendants("ResponseCode")) out.push_back(code->text);
  for (const XMLNode* text : tree->descendants("MessageText")) out.push_back(text->text);
  return out;
}

TEST_F(TaskService, CompletionIsSetOnlyWhenItDiffers) {
  const std::string completed = setTask("task:Status", "<t:Status>Completed</t:Status>");
  const std::string answer = update("open:anna.checklist", completed);
  EXPECT_EQ(outcome(answer), std::vector<std::string>{"NoError"});
  // The client gets back the id it sent, in encoded form, so its reference to the task stays
  // valid.
  EXPECT_EQ(test::attributeAt(*test::answer(answer), "ItemId", "Id"), EWSId::encode("I", "open:anna.checklist"));
  // The read fetches the HTML body GroupWise keeps as an attachment.
  EXPECT_EQ(methods(), (std::vector<std::string>{"getItemRequest", "getAttachmentRequest", "completeRequest"}));
  EXPECT_TRUE(item("open").completed);

  update("done:anna.checklist", completed);
  // The task is already complete, so the read is the only request. It has no HTML notes either,
  // hence no attachment is fetched.
  EXPECT_EQ(methods(), std::vector<std::string>{"getItemRequest"});
  // 100.0 percent is complete: the completed task stays so, with no write.
  update("done:anna.checklist", setTask("task:PercentComplete", "<t:PercentComplete>100.0</t:PercentComplete>"));
  EXPECT_EQ(methods(), std::vector<std::string>{"getItemRequest"});
  update("done:anna.checklist", setTask("task:PercentComplete", "<t:PercentComplete>99</t:PercentComplete>"));
  // 99 is below the threshold and differs from the stored state, so this time a write follows the
  // read.
  EXPECT_EQ(methods(), (std::vector<std::string>{"getItemRequest", "uncompleteRequest"}));
  EXPECT_FALSE(item("done").completed);
}

TEST_F(TaskService, ARemovedDueDateIsRemovedInGroupWise) {
  const std::string answer = update("open:anna.checklist", deleteField("task:DueDate"));
  EXPECT_EQ(outcome(answer), std::vector<std::string>{"NoError"});
  // The rest goes back as it was read; the HTML notes as their plain text.
  EXPECT_EQ(harness.lastBody("modifyItemRequest"),
            "<id>open:anna.checklist</id><updates><types:delete xsi:type=\"types:Task\"><types:dueDate/>"
            "</types:delete><types:update xsi:type=\"types:Task\"><types:subject>Offen</types:subject>"
            "<types:message><types:part contentType=\"text/plain\" length=\"12\">RXJzdCBkYXM=</types:part>"
            "</types:message><types:startDate>2024-05-01</types:startDate><types:taskPriority>A1</types:taskPriority>"
            "</types:update></updates>");
  EXPECT_EQ(methods(), (std::vector<std::string>{"getItemRequest", "getAttachmentRequest", "modifyItemRequest"}));
  const fakepoa::Item open = item("open");
  // The fake server shows an absent date as an empty string.
  EXPECT_EQ(open.dueDate, "");
  EXPECT_EQ(open.taskStart, "2024-05-01");
  EXPECT_EQ(open.taskPriority, "A1");
  // Exactly one part must remain. Plain text added beside the old HTML would leave two versions of
  // the notes.
  ASSERT_EQ(open.message.size(), 1u);
  EXPECT_EQ(open.message[0].data, "Erst das");

  // The due date is already gone from the first update. The delete part expected here names the
  // start date alone, so a field that was absent before is not deleted again.
  update("open:anna.checklist", deleteField("task:StartDate") + setTask("item:Subject", "<t:Subject>Neu</t:Subject>"));
  EXPECT_NE(harness.lastBody("modifyItemRequest")
                .find("<types:delete xsi:type=\"types:Task\"><types:startDate/>"
                      "</types:delete>"),
            std::string::npos);
  EXPECT_EQ(item("open").taskStart, "");
  EXPECT_EQ(item("open").subject, "Neu");
}

TEST_F(TaskService, FailuresAreAnsweredInTheMessage) {
  const std::string completed = setTask("task:Status", "<t:Status>Completed</t:Status>");
  // The item exists but is a mail. It is answered as not found, and the single read below shows
  // that nothing was written to it.
  EXPECT_EQ(outcome(update("mail:anna.mailbox", completed)),
            (std::vector<std::string>{"ErrorItemNotFound", "Keine Aufgabe."}));
  EXPECT_EQ(methods(), std::vector<std::string>{"getItemRequest"});

  fail("getItemRequest");
  // The failed read ends the update: no completion is attempted on a task whose state is unknown.
  EXPECT_EQ(outcome(update("open:anna.checklist", completed))[0], "ErrorItemSave");
  EXPECT_EQ(methods(), std::vector<std::string>{"getItemRequest"});

  // A failed completion keeps the change made before it.
  fail("completeRequest");
  // The fault on reading was used up above, so the task is read normally here. The subject is
  // written before the completion is sent, and only the second step fails.
  auto failed = outcome(
      update("open:anna.checklist", setTask("item:Subject", "<t:Subject>Neu</t:Subject>") + completed));
  // One code and one text: the change and the completion share a single message, although one of
  // them succeeded.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "ErrorItemSave");
  EXPECT_TRUE(failed[1].starts_with("GroupWise: ")) << failed[1];
  EXPECT_EQ(item("open").subject, "Neu");
  EXPECT_FALSE(item("open").completed);
}

TEST_F(TaskService, CreatedTasks) {
  // 23:30 UTC on 1 May is 2 May in Berlin; the second task is sent as completed.
  const std::string answer = create(
      {"<t:Subject>Erste</t:Subject><t:Importance>High</t:Importance>"
       "<t:StartDate>2024-05-01T23:30:00Z</t:StartDate>",
       "<t:Subject>Schon erledigt</t:Subject><t:PercentComplete>100.0</t:PercentComplete><t:Status>Completed</t:Status>"});
  // One message for each task. The second states its completion twice, by percent and by status,
  // yet the list below holds a single completeRequest.
  EXPECT_EQ(outcome(answer), (std::vector<std::string>{"NoError", "NoError"}));
  // The tasks are handled one after the other. The completion follows directly on sending its task
  // and precedes the lookups for the id that goes into the answer.
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"sendItemRequest", "getItemsRequest", "getItemsRequest", "sendItemRequest",
                                      "completeRequest", "getItemsRequest", "getItemsRequest"}));
  auto ids = test::listed(*test::answer(answer));
  ASSERT_EQ(ids.size(), 2u);
  std::vector<fakepoa::Item> made;
  harness.poa().withMailbox([&](fakepoa::Mailbox& m) {
    // The server chose the keys of the new items, so they are found through the returned ids. The
    // colon belongs to the comparison: without it a key such as 1 would also match an id that
    // starts with 12.
    for (const auto& [key, item] : m.user("anna")->items)
      if (ids[0].id.starts_with(key + ":") || ids[1].id.starts_with(key + ":")) made.push_back(item);
  });
  ASSERT_EQ(made.size(), 2u);
  // The mailbox is walked in its own order, which need not be the order of creation, so the
  // subject tells the two apart.
  const fakepoa::Item& first = made[0].subject == "Erste" ? made[0] : made[1];
  const fakepoa::Item& second = made[0].subject == "Erste" ? made[1] : made[0];
  // The start is stored as a day of the local calendar: 23:30Z plus two hours of summer time is
  // 01:30 on 2 May. High importance becomes A1.
  EXPECT_EQ((std::vector<std::string>{first.taskStart, first.taskPriority}),
            (std::vector<std::string>{"2024-05-02", "A1"}));
  EXPECT_FALSE(first.completed);
  EXPECT_TRUE(second.completed);
  EXPECT_EQ(ids[0].id, first.idIn("anna.checklist"));  // as the tasks folder lists it
}

TEST_F(TaskService, AFailedCreationOrCompletionIsThatTasksMessage) {
  fail("sendItemRequest");
  auto answer = outcome(create({"<t:Subject>A</t:Subject>", "<t:Subject>B</t:Subject>"}));
  // Two codes and one text, as only the first task failed. Its failure does not stop the second
  // from being created.
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ((std::vector<std::string>{answer[0], answer[1]}),
            (std::vector<std::string>{"ErrorCreateItemAccessDenied", "NoError"}));
  EXPECT_TRUE(answer[2].starts_with("GroupWise: ")) << answer[2];

  // A task that cannot be completed is removed again, so that the client's retry makes no second
  // one; when that fails too, the answer says the task exists, open.
  const auto held = [&](const std::string& subject) {
    // Counts the items of this subject left in the mailbox, which shows both a leftover and a
    // duplicate. Each comparison adds 0 or 1.
    int count = 0;
    harness.poa().withMailbox([&](fakepoa::Mailbox& m) {
      for (const auto& [key, item] : m.user("anna")->items) count += item.subject == subject;
    });
    return count;
  };
  fail("completeRequest");
  // Sending works and completing fails, so the task exists for a moment and has to be taken away
  // again. The text of the answer then says that it was not created.
  answer = outcome(create({"<t:Subject>C</t:Subject><t:IsComplete>true</t:IsComplete>"}));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0], "ErrorItemSave");
  EXPECT_TRUE(answer[1].starts_with("Die Aufgabe ließ sich nicht erledigt anlegen. GroupWise: ")) << answer[1];
  EXPECT_EQ(held("C"), 0);

  // Discards the requests of the tasks above, so that the list checked below starts with task D.
  methods();
  fail("completeRequest");
  fail("removeItemRequest");
  fail("purgeRequest");
  answer = outcome(create({"<t:Subject>D</t:Subject><t:IsComplete>true</t:IsComplete>"}));
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0], "ErrorItemSave");
  EXPECT_TRUE(answer[1].starts_with("Die Aufgabe wurde offen angelegt. GroupWise: ")) << answer[1];
  // The order shows the fallback: removal is tried first, then a purge. After both fail, no lookup
  // of an id follows, since the answer is an error anyway.
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"sendItemRequest", "completeRequest", "removeItemRequest", "purgeRequest"}));
  // The open task is still there, which is what the answer tells the client.
  EXPECT_EQ(held("D"), 1);
}

}  // namespace
}  // namespace kw
