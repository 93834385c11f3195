// The GroupWise task operations against the fake POA: the exact requests (from the fake's request
// log), the listing from two folders, and what the mailbox holds afterwards. TZ is Europe/Berlin.
#include "fixtures/calendar_fixtures.hpp"
#include "groupwise/task_operations.hpp"
#include "fixtures/groupwise_poa_harness.hpp"
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using namespace std::chrono;
using testing_poa::PoaHarness;

// Every test builds its own harness on the same task mailbox, logs in, and drives the gw
// coroutines through harness.run, which blocks until the result or error is back. Request bodies
// are mostly compared as whole strings, so element order and prefixes count as much as values.
// Tests that count listing requests empty the log first, after the login. The tests that create,
// change or complete tasks also list the checklist again, since the logged request alone would not
// show what the mailbox now holds.
const char* const taskView =
    "<view>peek noDownload id @type subject delivered created source status class from to hasAttachment size "
    "priority startDate dueDate taskPriority completed message</view>";
const char* const onlyTasks =
    "<filter><types:element xsi:type=\"types:FilterEntry\"><types:op>eq</types:op><types:field>@type</types:field>"
    "<types:value>Task</types:value></types:element></filter>";

// Keeps order and duplicates, so one comparison checks both the sequence of a listing and that no
// task comes twice.
std::vector<std::string> ids(const std::vector<GWItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.id);
  return out;
}

TEST(GroupWiseTasks, ChecklistFirstThenTheCalendarsTasksEachOnce) {
  PoaHarness harness(test::taskMailbox);
  auto session = harness.loggedIn();
  harness.poa().clearRequests();
  auto tasks = harness.run(gw::tasks(*session, "anna.checklist", "anna.calendar"));

  // The task in both folders comes once, as its checklist copy; the mail and the appointment
  // are no tasks.
  EXPECT_EQ(ids(tasks), (std::vector<std::string>{"t1:anna.checklist", "both:anna.checklist", "cal:anna.calendar"}));
  auto requests = harness.requests("getItemsRequest");
  ASSERT_EQ(requests.size(), 2u);
  // The checklist is asked without the type filter, which goes only to the calendar, so its answer
  // may hold items of other types.
  EXPECT_EQ(requests[0].methodElementXml,
            std::string("<container>anna.checklist</container>") + taskView + "<count>-1</count>");
  EXPECT_EQ(requests[1].methodElementXml,
            std::string("<container>anna.calendar</container>") + taskView + onlyTasks + "<count>-1</count>");
}

TEST(GroupWiseTasks, AbsentFoldersArePassedOver) {
  PoaHarness harness(test::taskMailbox);
  auto session = harness.loggedIn();
  harness.poa().clearRequests();
  EXPECT_TRUE(harness.run(gw::tasks(*session, std::nullopt, std::nullopt)).empty());
  EXPECT_TRUE(harness.requests("getItemsRequest").empty());

  // With no checklist asked, the task held in both folders appears as its calendar copy: which
  // copy wins depends on the folders listed.
  auto tasks = harness.run(gw::tasks(*session, std::nullopt, "anna.calendar"));
  EXPECT_EQ(ids(tasks), (std::vector<std::string>{"both:anna.calendar", "cal:anna.calendar"}));
  // The log was not cleared again; the count is still one because the call without folders sent
  // nothing.
  ASSERT_EQ(harness.requests("getItemsRequest").size(), 1u);
  EXPECT_NE(harness.lastBody("getItemsRequest").find(onlyTasks), std::string::npos);
}

TEST(GroupWiseTasks, OneFailingFolderFailsTheListing) {
  PoaHarness harness(test::taskMailbox);
  auto session = harness.loggedIn();
  fakepoa::Fault fault;
  fault.kind = fakepoa::Fault::Kind::status;
  fault.code = 53505;
  // The 1 limits the fault to a single request. A calendar request would be answered normally, so
  // a listing that carried on would show up as a missing failure or a second request.
  harness.poa().setFault("getItemsRequest", fault, 1);
  harness.poa().clearRequests();
  auto failure = testing_poa::failureOf(harness, gw::tasks(*session, "anna.checklist", "anna.calendar"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), 53505);
  EXPECT_EQ(harness.requests("getItemsRequest").size(), 1u);  // the calendar is not asked after it
}

TEST(GroupWiseTasks, CreateSendsOnlyWhatIsGiven) {
  // An empty string or nullopt stands for a value that is not given and must leave no element
  // behind.
  struct Case {
    const char* name;
    std::string notes;
    std::optional<TimePoint> start, due;
    std::string priority;
    std::string inner;  // between the subject and "</item>"
  };
  // 22:30 UTC on 1 May is already 2 May in Berlin.
  const TimePoint lateEvening = TimePoint(sys_days(2024y / 5 / 1)) + hours(22) + minutes(30);
  // The length attribute counts Base64 characters, not bytes: one blank becomes "IA==", hence 4.
  // In the last case 22:30 UTC is 00:30 on 2 May in Berlin, and three days later gives 5 May. That
  // case has to stay last, as the check after the loop reads it back through tasks.back().
  const Case cases[] = {
      {"nothing", "", std::nullopt, std::nullopt, "", ""},
      {"a blank is a note", " ", std::nullopt, std::nullopt, "",
       "<types:message><types:part contentType=\"text/plain\" length=\"4\">IA==</types:part></types:message>"},
      {"local days and priority", "", lateEvening, lateEvening + days(3), "C1",
       "<types:startDate>2024-05-02</types:startDate><types:dueDate>2024-05-05</types:dueDate>"
       "<types:taskPriority>C1</types:taskPriority>"},
  };
  PoaHarness harness(test::taskMailbox);
  auto session = harness.loggedIn();
  for (const auto& c : cases) {
    auto id = harness.run(gw::createTask(*session, "Neu & wichtig", c.notes, c.start, c.due, c.priority));
    EXPECT_EQ(harness.lastBody("sendItemRequest"),
              "<item xsi:type=\"types:Task\"><types:source>personal</types:source>"
              "<types:subject>Neu &amp; wichtig</types:subject>" +
                  c.inner + "</item>")
        << c.name;
    EXPECT_TRUE(id) << c.name;
  }
  auto tasks = harness.run(gw::tasks(*session, "anna.checklist", std::nullopt));
  // The cases share one mailbox: two checklist tasks from the fixture plus three created here.
  ASSERT_EQ(tasks.size(), 5u);
  // Only a day was sent, so the start comes back as local midnight and the 22:30 is lost.
  EXPECT_EQ(tasks.back().task->start, localMidnight(2024y / 5 / 2));
  EXPECT_EQ(tasks.back().task->priority, "C1");
}

TEST(GroupWiseTasks, ModifyAlwaysSendsSubjectAndNotesTheRestWhenGiven) {
  PoaHarness harness(test::taskMailbox);
  auto session = harness.loggedIn();
  // Empty notes still send a message part of length 0, unlike in createTask, where they send
  // nothing. That way a change can clear notes, while absent dates and an empty priority are left
  // out.
  harness.run(gw::modifyTask(*session, "t1:anna.checklist", "Umbenannt", "", std::nullopt, std::nullopt, ""));
  EXPECT_EQ(harness.lastBody("modifyItemRequest"),
            "<id>t1:anna.checklist</id><updates><types:update xsi:type=\"types:Task\">"
            "<types:subject>Umbenannt</types:subject>"
            "<types:message><types:part contentType=\"text/plain\" length=\"0\"></types:part></types:message>"
            "</types:update></updates>");
  // Local midnight of 1 June is 22:00 UTC on 31 May, so the expected date also shows that the day
  // is taken in local time. "Notiz" has 5 bytes and 8 Base64 characters.
  harness.run(gw::modifyTask(*session, "t1:anna.checklist", "Umbenannt", "Notiz", localMidnight(2024y / 6 / 1),
                             std::nullopt, "B1"));
  EXPECT_EQ(harness.lastBody("modifyItemRequest"),
            "<id>t1:anna.checklist</id><updates><types:update xsi:type=\"types:Task\">"
            "<types:subject>Umbenannt</types:subject>"
            "<types:message><types:part contentType=\"text/plain\" length=\"8\">Tm90aXo=</types:part></types:message>"
            "<types:startDate>2024-06-01</types:startDate><types:taskPriority>B1</types:taskPriority>"
            "</types:update></updates>");
  auto tasks = harness.run(gw::tasks(*session, "anna.checklist", std::nullopt));
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(tasks[0].subject, "Umbenannt");
  EXPECT_EQ(tasks[0].task->priority, "B1");
}

TEST(GroupWiseTasks, CompletingAndReopening) {
  PoaHarness harness(test::taskMailbox);
  auto session = harness.loggedIn();
  harness.run(gw::setTask(*session, "t1:anna.checklist", true));
  EXPECT_EQ(harness.lastBody("completeRequest"), "<items><types:item>t1:anna.checklist</types:item></items>");
  EXPECT_TRUE(harness.run(gw::tasks(*session, "anna.checklist", std::nullopt))[0].task->completed);
  // Reopening must follow the completion above; otherwise the final check could pass on the task's
  // initial state. The flag picks the request method, while the body is the same for both.
  harness.run(gw::setTask(*session, "t1:anna.checklist", false));
  EXPECT_EQ(harness.lastBody("uncompleteRequest"), "<items><types:item>t1:anna.checklist</types:item></items>");
  EXPECT_FALSE(harness.run(gw::tasks(*session, "anna.checklist", std::nullopt))[0].task->completed);
}

}  // namespace
}  // namespace kw
