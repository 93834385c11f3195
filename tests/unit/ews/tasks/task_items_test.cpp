// The Task writer, the content change key of tasks and the importance-to-priority mapping.
#include "fixtures/calendar_fixtures.hpp"
#include "ews/ews_id.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using namespace std::chrono;

// Counts from 1970 in UTC, so the expected texts do not depend on the zone of the host: 1740900000
// is 2025-03-02T07:20:00Z.
TimePoint at(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// The subject contains an ampersand to show the escaping in the XML. The priority is in lower
// case, and the expected High importance shows that its case does not matter. There are no notes,
// so the tests that need them add their own.
GWItem task(bool completed = false) {
  GWItem item;
  item.id = "t1:check";
  item.type = "Task";
  item.subject = "Bericht & Folien";
  item.created = at(1740900000);
  GWTaskFields fields;
  fields.start = at(1740960000);
  fields.due = at(1741219200);
  fields.priority = "a1";
  fields.completed = completed;
  // These fields are what makes the item a task for the writer. An item without them gives an
  // empty text, whatever its type says.
  item.task = fields;
  return item;
}

// The change key is taken from the code under test. The comparisons that use this helper therefore
// check the layout of the XML, while the content of the key is checked by separate tests.
std::string itemIdOf(const GWItem& item) {
  return "<t:ItemId Id=\"" + EWSId::encode("I", item.id) + "\" ChangeKey=\"" + EWSTasks::changeKey(item) + "\"/>";
}

TEST(TaskItems, PriorityOfAnImportance) {
  // The match is exact: "high" in lower case counts as unknown and becomes B1, like an empty or a
  // missing value.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"High", "A1"}, {"Low", "C1"}, {"Normal", "B1"}, {"high", "B1"}, {"", "B1"}, {std::nullopt, "B1"},
  };
  for (const auto& [importance, priority] : cases) EXPECT_EQ(EWSTasks::priority(importance), priority);
}

TEST(TaskItems, DefaultShapeInSchemaOrder) {
  const GWItem item = task();
  // Importance stands before DateTimeCreated, as the EWS schema orders them.
  EXPECT_EQ(EWSTasks::taskXML(item, "check", test::shape("Default"), false),
            "<t:Task>" + itemIdOf(item) + "<t:ParentFolderId Id=\"" + EWSId::encode("F", "check") + "\" ChangeKey=\"" +
                std::string(EWSId::changeKey) +
                "\"/><t:ItemClass>IPM.Task</t:ItemClass><t:Subject>Bericht &amp; Folien</t:Subject>"
                "<t:Importance>High</t:Importance><t:DateTimeCreated>2025-03-02T07:20:00Z</t:DateTimeCreated>"
                "<t:DueDate>2025-03-06T00:00:00Z</t:DueDate><t:IsComplete>false</t:IsComplete>"
                "<t:PercentComplete>0</t:PercentComplete><t:StartDate>2025-03-03T00:00:00Z</t:StartDate>"
                "<t:Status>NotStarted</t:Status></t:Task>");
}

TEST(TaskItems, CompletionFieldsFollowCompletedAlone) {
  // Three fields are asked for and all derive from one flag: false gives 0 and NotStarted, true
  // gives 100 and Completed. They cannot contradict each other.
  const EWSShape shape = test::shape("IdOnly", {"task:IsComplete", "task:PercentComplete", "task:Status"});
  const GWItem done = task(true);
  EXPECT_EQ(EWSTasks::taskXML(done, std::nullopt, shape, false),
            "<t:Task>" + itemIdOf(done) +
                "<t:IsComplete>true</t:IsComplete><t:PercentComplete>100</t:PercentComplete>"
                "<t:Status>Completed</t:Status></t:Task>");
}

TEST(TaskItems, WhatIsAbsentIsLeftOut) {
  GWItem item = task();
  item.task->start.reset();
  item.task->due.reset();
  // Unlike the two dates, a missing creation time is still written, as the start of 1970.
  item.created.reset();
  item.bodyParts = {{"text/html", "<b>Notiz</b>", std::nullopt}};
  const EWSShape shape = test::shape("IdOnly", {"task:StartDate", "task:DueDate", "item:DateTimeCreated", "item:Body"});
  // The shape asks for the body and the item has one, but the last argument is false and no Body
  // is written. With true the HTML appears, escaped as text.
  EXPECT_EQ(EWSTasks::taskXML(item, std::nullopt, shape, false),
            "<t:Task>" + itemIdOf(item) + "<t:DateTimeCreated>1970-01-01T00:00:00Z</t:DateTimeCreated></t:Task>");
  EXPECT_EQ(EWSTasks::taskXML(item, std::nullopt, test::shape("IdOnly", {"item:Body"}), true),
            "<t:Task>" + itemIdOf(item) + "<t:Body BodyType=\"HTML\">&lt;b&gt;Notiz&lt;/b&gt;</t:Body></t:Task>");
  // Searching backwards from position 0 can match only at the start, so this checks a prefix. What
  // follows the last bar is left open. Missing dates stand in the key as 0.0, which keeps the
  // places of the other fields.
  EXPECT_EQ(base64Decode(EWSTasks::changeKey(item)).value().rfind("Bericht & Folien|0.0|0.0|a1|false|", 0), 0u);

  GWItem mail = item;
  mail.task.reset();
  // Without task fields there is nothing to write, and the key falls back to the constant one.
  EXPECT_EQ(EWSTasks::taskXML(mail, std::nullopt, test::shape("Default"), true), "");
  EXPECT_EQ(EWSTasks::changeKey(mail), EWSId::changeKey);
}

TEST(TaskItems, KeyChangesWithEachShownFieldAndTheNotes) {
  const GWItem item = task();
  const std::string key = EWSTasks::changeKey(item);
  using Change = void (*)(GWItem&);
  // The lambdas capture nothing, so they convert to the plain function pointer type.
  const std::pair<const char*, Change> changes[] = {
      {"subject", [](GWItem& i) { i.subject = "Anders"; }},
      {"start", [](GWItem& i) { i.task->start.reset(); }},
      {"due", [](GWItem& i) { *i.task->due += days(1); }},
      {"priority", [](GWItem& i) { i.task->priority = "C1"; }},
      {"completed", [](GWItem& i) { i.task->completed = true; }},
      {"notes",
       [](GWItem& i) {
         i.bodyParts = {{"text/plain", "Neu", std::nullopt}};
       }},
  };
  for (const auto& [name, change] : changes) {
    // Each change starts from a fresh copy. If changes added up, a field missing from the key
    // would go unnoticed after the first one.
    GWItem changed = item;
    change(changed);
    // Clients and the sync state compare keys to notice a change, so a field left out of the key
    // would make its edits invisible.
    EXPECT_NE(EWSTasks::changeKey(changed), key) << name;
  }
}

}  // namespace
}  // namespace kw
