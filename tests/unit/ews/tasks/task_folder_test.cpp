// The tasks folder against the fake POA: every task of the checklist and the calendar once, and
// its synchronisation (with a state written by the calendar folder, and a notes-only change).
#include "fixtures/calendar_fixtures.hpp"
#include "ews/change_key_sync_state.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "fixtures/groupwise_poa_harness.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;

// Sets up a tasks service over the shared task mailbox and parses its answers. An empty list of
// folders means that the server's own are used; a test can pass others to describe a mailbox
// without the usual folders, while the server behind it stays the same.
struct Fixture {
  explicit Fixture(std::vector<GWFolder> folders = {}) : harness(test::taskMailbox), session(harness.loggedIn()) {
    if (folders.empty()) folders = harness.run(gw::folders(*session));
    // The service is built here and not in the initialiser list, because the folders are known
    // only once the session can ask for them. Hence the optional, which holds a value from here
    // on.
    tasks.emplace(session, FolderTree(folders));
  }
  // Dereferences without a check, so it may be called only when the folder tree has a tasks
  // folder.
  const GWFolder& checklist() { return *tasks->tree.distinguished("tasks"); }
  std::shared_ptr<const XMLNode> findItem(const GWFolder& folder) {
    auto request = test::operation("<m:FindItem>" + test::itemShape("IdOnly", {"item:Subject", "item:ParentFolderId"}) +
                                   "</m:FindItem>");
    return test::answer(harness.run(tasks->findItem(*request, folder)));
  }
  // The answer carries a new SyncState. Passing it to the next call makes that call report only
  // what changed in between.
  std::shared_ptr<const XMLNode> sync(const GWFolder& folder, const std::string& state) {
    auto request = test::operation(test::syncRequest(state));
    return test::answer(harness.run(tasks->syncFolderItems(*request, folder)));
  }

  PoaHarness harness;
  std::shared_ptr<GroupWiseSession> session;
  std::optional<EWSTasks> tasks;
};

TEST(TaskFolder, EveryTaskOnceUnderTheFolderAsked) {
  Fixture f;
  auto answer = f.findItem(f.checklist());
  auto items = test::listed(*answer);
  // Three entries, with the task `both` listed once and under its checklist id. The tasks of the
  // checklist come first, then the one found only in the calendar.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].id, "t1:anna.checklist");
  EXPECT_EQ(items[1].id, "both:anna.checklist");
  EXPECT_EQ(items[2].id, "cal:anna.calendar");
  for (const XMLNode* parent : answer->descendants("ParentFolderId"))
    EXPECT_EQ(EWSId::decode(*parent)->value, "anna.checklist");  // also for the task that lives in the calendar
  // The total counts tasks after duplicates are dropped, so it agrees with the entries above.
  EXPECT_EQ(test::attributeAt(*answer, "RootFolder", "TotalItemsInView"), "3");
  EXPECT_EQ(test::attributeAt(*answer, "RootFolder", "IncludesLastItemInRange"), "true");
}

TEST(TaskFolder, SyncTakesACalendarStateAndSeesNotesChanges) {
  Fixture f;
  ChangeKeySyncState calendarState;
  // An appointment is known to this state but is not a task, so the tasks folder has to report it
  // as deleted.
  calendarState.items = {{"appt:anna.calendar", "k"}};
  calendarState.invitations = {"invite:anna.mailbox"};
  auto first = f.sync(f.checklist(), calendarState.encode());
  auto items = test::listed(*first);
  // Three tasks the state does not know yet, followed by the deletion of the appointment.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[3].change, "Delete");
  EXPECT_EQ(items[3].kind, "I");
  EXPECT_EQ(items[3].id, "appt:anna.calendar");
  const ChangeKeySyncState state = ChangeKeySyncState::decode(test::textAt(*first, "SyncState"));
  // Only the three tasks remain. Had the appointment stayed in the state, it would be reported as
  // deleted at each sync.
  EXPECT_EQ(state.items.size(), 3u);
  EXPECT_EQ(state.invitations, calendarState.invitations);  // carried through untouched

  // Nothing but the text of the notes changes. The update is seen because the change key of a task
  // covers its notes too, and the other two tasks stay silent.
  f.harness.poa().withMailbox([](fakepoa::Mailbox& m) {
    m.user("anna")->items.at("t1").message = {{"text/plain", "Nur die Notiz ist neu", false}};
  });
  auto second = test::listed(*f.sync(f.checklist(), test::textAt(*first, "SyncState")));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].change, "Update");
  EXPECT_EQ(second[0].id, "t1:anna.checklist");
}

TEST(TaskFolder, WithoutChecklistAndCalendarNothingIsListedAndAllIsDeleted) {
  GWFolder root;
  root.id = "anna.root";
  root.folderType = "Root";
  // A copy of the root, with its own id and the type of an ordinary folder, so the tree offers
  // neither a checklist nor a calendar to read from.
  GWFolder tasks = root;
  tasks.id = "elsewhere";
  tasks.folderType = "Normal";
  Fixture f({root, tasks});
  // Drops the requests of the login, so that the check at the end sees only those of the two calls
  // below.
  f.harness.poa().clearRequests();
  auto answer = f.findItem(tasks);
  EXPECT_EQ(test::attributeAt(*answer, "RootFolder", "TotalItemsInView"), "0");
  ChangeKeySyncState old;
  // Both entries are unknown to a folder that lists nothing, and so each comes back as a deletion.
  old.items = {{"a", "k"}, {"b", "k"}};
  auto deletes = test::listed(*f.sync(tasks, old.encode()));
  EXPECT_EQ(deletes.size(), 2u);
  // The empty result is reached without asking the server for items, although its mailbox does
  // hold tasks.
  EXPECT_TRUE(f.harness.requests("getItemsRequest").empty());
}

}  // namespace
}  // namespace kw
