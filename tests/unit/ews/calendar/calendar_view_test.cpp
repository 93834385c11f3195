// The calendar service against the fake POA: calendar views with the invitations of the inbox,
// their limits and windows, and the synchronisation of a calendar folder over several answers
// and changes made in the mailbox.
#include "fixtures/calendar_fixtures.hpp"
#include "ews/change_key_sync_state.hpp"
#include "ews/calendar/ews_calendar.hpp"
#include "groupwise/calendar_operations.hpp"
#include "fixtures/groupwise_poa_harness.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using testing_poa::PoaHarness;
using test::hoursFromNow;
using namespace std::chrono_literals;

std::string appointment(const std::string& key, const std::string& subject, int fromHour,
                        const std::string& extra = "") {
  return R"({"key": ")" + key + R"(", "type": "Appointment", "subject": ")" + subject + R"(", "startDate": ")" +
         hoursFromNow(fromHour) + R"(", "endDate": ")" + hoursFromNow(fromHour + 1) + "\"" + extra + "}";
}

std::string mailbox(const std::vector<std::string>& items) {
  std::string list;
  for (const auto& item : items) list += (list.empty() ? "" : ",") + item;
  return R"({"users": [{"name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org",
    "folders": [{"id": "anna.team", "name": "Team", "calendar": true}], "items": [)" +
         list + "]}]}";
}

const std::string invitation = R"(, "source": "received", "from": "Bob <bob@example.org>")";

std::string weekMailbox() {
  const std::string day = localDayText(std::chrono::system_clock::now() + std::chrono::hours(72));
  return mailbox({
      appointment("single", "Einzeln", 24),
      R"({"key": "allday", "type": "Appointment", "subject": "Ganztags", "allDay": true, "startDay": ")" + day + "\"}",
      appointment("series", "Serie", 30, R"(, "repeat": {"count": 3, "everyDays": 1})"),
      appointment("inboxonly", "Einladung im Posteingang", 26, R"(, "folder": "Mailbox")" + invitation),
      appointment("both", "Einladung in beiden", 27, R"(, "folders": ["Mailbox", "Calendar"])" + invitation),
      appointment("declined", "Abgelehnt", 28, R"(, "folder": "Mailbox", "declined": true)" + invitation),
      appointment("team", "Teamkalender", 29, R"(, "folder": "anna.team")"),
      appointment("old", "Vor einem halben Jahr", -24 * 200),
      R"({"key": "mail", "subject": "Post", "delivered": ")" + hoursFromNow(-1) + "\"}",
  });
}

struct Fixture {
  explicit Fixture(const std::string& json) : harness(json), session(harness.loggedIn()) {
    tree.emplace(harness.run(gw::folders(*session)));
  }
  EWSCalendar calendar() { return EWSCalendar::of(session, *tree); }
  GWFolder folder(const std::string& id) { return *tree->byID(id); }

  std::shared_ptr<const XMLNode> findItem(const std::string& view, const std::string& folderID = "anna.calendar",
                                          std::size_t answerLimit = EWSXML::answerBound) {
    auto request = test::operation("<m:FindItem Traversal=\"Shallow\">" +
                                   test::itemShape("IdOnly", {"item:Subject", "calendar:Start"}) + view +
                                   "<m:ParentFolderIds><t:DistinguishedFolderId Id=\"calendar\"/></m:ParentFolderIds>"
                                   "</m:FindItem>");
    EWSCalendar cal = calendar();
    cal.answerLimit = answerLimit;
    return test::answer(harness.run(cal.findItem(*request, folder(folderID))));
  }
  std::shared_ptr<const XMLNode> sync(const std::string& state, const std::string& max = "",
                                      CalendarReadings* readings = nullptr) {
    auto request = test::operation(test::syncRequest(state, max));
    EWSCalendar cal = calendar();
    cal.readings = readings;
    return test::answer(harness.run(cal.syncFolderItems(*request, folder("anna.calendar"))));
  }

  PoaHarness harness;
  std::shared_ptr<GroupWiseSession> session;
  std::optional<FolderTree> tree;
};

std::string week() {
  return "<m:CalendarView StartDate=\"" + hoursFromNow(0) + "\" EndDate=\"" + hoursFromNow(24 * 7) + "\"/>";
}

std::vector<std::string> subjects(const std::vector<test::Listed>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.subject);
  return out;
}

TEST(CalendarView, AWeekWithTheInvitationsWaitingInTheInbox) {
  Fixture f(weekMailbox());
  auto answer = f.findItem(week());
  auto items = test::listed(*answer);
  EXPECT_EQ(test::attributeAt(*answer, "RootFolder", "TotalItemsInView"), "7");
  EXPECT_EQ(test::attributeAt(*answer, "RootFolder", "IncludesLastItemInRange"), "true");

  // Earliest first; the invitation in both folders once, as its calendar copy; only the one
  // waiting in the inbox alone has kind C.
  std::vector<std::string> starts;
  for (const XMLNode* start : answer->descendants("Start")) starts.push_back(start->text);
  EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
  auto all = subjects(items);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"Einladung im Posteingang", "Einladung in beiden", "Einzeln", "Ganztags",
                                           "Serie", "Serie", "Serie"}));
  for (const auto& item : items) {
    EXPECT_EQ(item.kind, item.subject == "Einladung im Posteingang" ? "C" : "I") << item.subject;
    if (item.subject == "Einladung in beiden") {
      EXPECT_EQ(item.id, "both:anna.calendar");
    }
  }

  // Declined, it is gone.
  f.harness.run(gw::answer(*f.session, "inboxonly:anna.mailbox", false, "", ""));
  auto after = subjects(test::listed(*f.findItem(week())));
  EXPECT_EQ(std::count(after.begin(), after.end(), "Einladung im Posteingang"), 0);
  EXPECT_EQ(after.size(), 6u);
}

TEST(CalendarView, OtherCalendarsShowNoInvitationsAndAskNoInbox) {
  Fixture f(weekMailbox());
  f.harness.poa().clearRequests();
  auto items = test::listed(*f.findItem(week(), "anna.team"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].subject, "Teamkalender");
  EXPECT_EQ(items[0].kind, "I");
  EXPECT_EQ(f.harness.requests("getItemsRequest").size(), 1u);
}

TEST(CalendarView, AFailingInboxQueryShowsTheCalendarAlone) {
  Fixture f(weekMailbox());
  EWSCalendar cal = f.calendar();
  cal.mailboxFolderID = "anna.gone";  // the POA refuses the query of an unknown folder
  cal.invitationIDs = {"stale"};
  auto now = std::chrono::system_clock::now();
  auto items = f.harness.run(cal.appointments(f.folder("anna.calendar"), now, now + std::chrono::hours(24 * 7)));
  EXPECT_EQ(items.size(), 6u);
  for (const auto& item : items) EXPECT_NE(item.subject, "Einladung im Posteingang");
  EXPECT_TRUE(cal.invitationIDs.empty());
}

TEST(CalendarView, LimitsAndWindowOfTheView) {
  Fixture f(weekMailbox());
  struct Case {
    std::string view;
    std::size_t shown;
    const char* total;
    const char* last;
    std::size_t answerLimit = EWSXML::answerBound;
  };
  const std::string from = hoursFromNow(0), to = hoursFromNow(24 * 7);
  auto view = [&](const std::string& attributes) {
    return "<m:CalendarView StartDate=\"" + from + "\" EndDate=\"" + to + "\"" + attributes + "/>";
  };
  const Case cases[] = {
      {view(" MaxEntriesReturned=\"2\""), 2, "7", "false"},
      {view(" MaxEntriesReturned=\"0\""), 0, "7", "false"},
      {view(" MaxEntriesReturned=\"7\""), 7, "7", "true"},
      {view(" MaxEntriesReturned=\"viele\""), 7, "7", "true"},
      {view(" MaxEntriesReturned=\" 2\""), 7, "7", "true"},  // not trimmed: no number, no limit
      {view(" MaxEntriesReturned=\"-3\""), 7, "7", "true"},  // negative: no limit
      {view(" MaxEntriesReturned=\"+2\""), 2, "7", "false"},
      // Past the answer limit no further item is written; the first always is.
      {view(""), 1, "7", "false", 1},
      {view(" MaxEntriesReturned=\"3\""), 1, "7", "false", 1},
      {view(" MaxEntriesReturned=\"0\""), 0, "7", "false", 1},
      // A start that does not read falls back to a year ago, and so finds the older appointment.
      {"<m:CalendarView StartDate=\"gestern\" EndDate=\"" + to + "\"/>", 8, "8", "true"},
      // No view: a year back, two years ahead.
      {"", 8, "8", "true"},
  };
  for (const auto& c : cases) {
    auto answer = f.findItem(c.view, "anna.calendar", c.answerLimit);
    EXPECT_EQ(test::listed(*answer).size(), c.shown) << c.view;
    EXPECT_EQ(test::attributeAt(*answer, "RootFolder", "TotalItemsInView"), c.total) << c.view;
    EXPECT_EQ(test::attributeAt(*answer, "RootFolder", "IncludesLastItemInRange"), c.last) << c.view;
  }
  // The two shown are the earliest.
  auto two = test::listed(*f.findItem(view(" MaxEntriesReturned=\"2\"")));
  EXPECT_EQ(subjects(two), (std::vector<std::string>{"Einzeln", "Einladung im Posteingang"}));
}

TEST(CalendarView, AWindowWithoutOffsetIsReadInTheRequestsZone) {
  Fixture f(weekMailbox());
  auto request = [](const std::string& end) {
    return test::operation("<m:FindItem Traversal=\"Shallow\">" + test::itemShape("IdOnly", {"item:Subject"}) +
                           "<m:CalendarView StartDate=\"" + hoursFromNow(0) + "\" EndDate=\"" + end +
                           "\"/>"
                           "<m:ParentFolderIds><t:DistinguishedFolderId Id=\"calendar\"/></m:ParentFolderIds>"
                           "</m:FindItem>");
  };
  // 25 hours from now on Tokyo's wall clock (UTC+9, no daylight time): only the appointment in
  // 24 hours lies before it.
  std::string tokyo = hoursFromNow(25 + 9);
  tokyo.pop_back();  // the "Z"
  EWSCalendar calendar = f.calendar();
  calendar.timeZone = RequestTimeZone::windows("Tokyo Standard Time");
  auto zoned = test::answer(f.harness.run(calendar.findItem(*request(tokyo), f.folder("anna.calendar"))));
  EXPECT_EQ(subjects(test::listed(*zoned)), std::vector<std::string>{"Einzeln"});
  // Without a zone the end does not read, and the view runs two years ahead.
  calendar.timeZone.reset();
  auto unzoned = test::answer(f.harness.run(calendar.findItem(*request(tokyo), f.folder("anna.calendar"))));
  EXPECT_EQ(test::listed(*unzoned).size(), 7u);
}

std::size_t count(const std::vector<test::Listed>& items, const std::string& change) {
  return std::count_if(items.begin(), items.end(), [&](const test::Listed& i) { return i.change == change; });
}

TEST(CalendarSync, TwoHundredFiftyInThreeAnswersThenOneChangeEach) {
  Fixture f(mailbox({appointment("many", "Termin", 1, R"(, "repeat": {"count": 250, "everyDays": 1})")}));
  std::string state;
  std::set<std::string> created;
  const std::pair<std::size_t, const char*> answers[] = {{100, "false"}, {100, "false"}, {50, "true"}, {0, "true"}};
  for (const auto& [expected, last] : answers) {
    auto answer = f.sync(state);
    auto items = test::listed(*answer);
    EXPECT_EQ(count(items, "Create"), expected);
    EXPECT_EQ(items.size(), expected);
    EXPECT_EQ(test::textAt(*answer, "IncludesLastItemInRange"), last);
    for (const auto& item : items) created.insert(item.id);
    state = test::textAt(*answer, "SyncState");
  }
  EXPECT_EQ(created.size(), 250u);

  using Change = void (*)(fakepoa::User&);
  struct Case {
    const char* name;
    Change change;
    const char* kind;  // of the one change
    std::string id;
  };
  const Case cases[] = {
      {"subject", [](fakepoa::User& u) { u.items.at("many.7").subject = "Verschoben"; }, "Update",
       "many.7:anna.calendar"},
      {"notes alone",
       [](fakepoa::User& u) {
         u.items.at("many.8").message = {{"text/plain", "Neue Notiz", false}};
       },
       "Update", "many.8:anna.calendar"},
      {"removal", [](fakepoa::User& u) { u.items.erase("many.9"); }, "Delete", "many.9:anna.calendar"},
  };
  for (const auto& c : cases) {
    f.harness.poa().withMailbox([&](fakepoa::Mailbox& m) { c.change(*m.user("anna")); });
    auto answer = f.sync(state);
    auto items = test::listed(*answer);
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0].change, c.kind) << c.name;
    EXPECT_EQ(items[0].kind, "I") << c.name;
    EXPECT_EQ(items[0].id, c.id) << c.name;
    state = test::textAt(*answer, "SyncState");
  }
  EXPECT_TRUE(test::listed(*f.sync(state)).empty());

  // A limit of none or less still moves on, one change at a time.
  for (const char* max : {"0", "-1"}) {
    auto answer = f.sync("", max);
    EXPECT_EQ(test::listed(*answer).size(), 1u) << max;
    EXPECT_EQ(test::textAt(*answer, "IncludesLastItemInRange"), "false") << max;
  }
}

// The calls of one round use what its first call read while GroupWise answers as it did; a
// change in between is seen in the same round, and the round's last answer lets the reading go.
TEST(CalendarSync, ARoundUsesItsFirstReadingWhileTheCalendarStaysAsItWas) {
  Fixture f(mailbox({appointment("many", "Termin", 1, R"(, "repeat": {"count": 250, "everyDays": 1})"),
                     appointment("invited", "Einladung", 2, R"(, "folder": "Mailbox")" + invitation)}));
  CalendarReadings readings;
  auto kept = [&] { return readings.find(f.session, "anna.calendar", CalendarReadings::Clock::now()); };

  auto first = f.sync("", "", &readings);
  ASSERT_TRUE(kept());
  const auto firstListing = kept()->calendar.items;
  ASSERT_TRUE(kept()->inbox);
  const auto firstInbox = kept()->inbox->items;
  EXPECT_EQ(firstListing->size(), 250u);
  const std::size_t reads = f.harness.requests("getItemsRequest").size();

  auto second = f.sync(test::textAt(*first, "SyncState"), "", &readings);
  EXPECT_EQ(test::listed(*second).size(), 100u);
  EXPECT_EQ(kept()->calendar.items, firstListing);  // not read into a new listing
  EXPECT_EQ(kept()->inbox->items, firstInbox);
  // GroupWise is still asked each time, with the first call's window.
  auto asked = f.harness.requests("getItemsRequest");
  ASSERT_EQ(asked.size(), reads + 2);
  EXPECT_EQ(asked[reads].methodElementXml, asked[0].methodElementXml);

  // An appointment changed between two calls of the round is seen by the next one.
  f.harness.poa().withMailbox([](fakepoa::Mailbox& m) { m.user("anna")->items.at("many.3").subject = "Verschoben"; });
  std::string state = test::textAt(*second, "SyncState");
  std::size_t updates = 0, creates = 200;
  for (bool last = false; !last;) {
    auto answer = f.sync(state, "20", &readings);
    auto items = test::listed(*answer);
    updates += count(items, "Update");
    creates += count(items, "Create");
    state = test::textAt(*answer, "SyncState");
    last = test::textAt(*answer, "IncludesLastItemInRange") == "true";
    if (!last) {
      ASSERT_TRUE(kept());
      EXPECT_NE(kept()->calendar.items, firstListing);
    }
  }
  EXPECT_EQ(creates, 251u);
  EXPECT_EQ(updates, 1u);
  EXPECT_FALSE(kept());  // the round is over
  EXPECT_EQ(readings.held(), 0u);

  // A reading serves for a minute at most.
  f.sync("", "", &readings);
  EXPECT_TRUE(readings.find(f.session, "anna.calendar", CalendarReadings::Clock::now() + 59s));
  EXPECT_FALSE(readings.find(f.session, "anna.calendar", CalendarReadings::Clock::now() + 61s));
}

// From a round's second call on, a call asks GroupWise whether the calendar changed (a mark of
// the folder) and lists it only when it did, or when GroupWise cannot tell.
TEST(CalendarSync, ARoundListsTheCalendarAgainOnlyWhenItsMarkTellsOfAChange) {
  Fixture f(mailbox({appointment("many", "Termin", 1, R"(, "repeat": {"count": 250, "everyDays": 1})"),
                     appointment("invited", "Einladung", 2, R"(, "folder": "Mailbox")" + invitation)}));
  CalendarReadings readings;
  auto kept = [&] { return readings.find(f.session, "anna.calendar", CalendarReadings::Clock::now()); };
  auto asked = [&](const char* method) { return f.harness.requests(method).size(); };
  std::string state = test::textAt(*f.sync("", "20", &readings), "SyncState");
  state = test::textAt(*f.sync(state, "20", &readings), "SyncState");  // takes the first mark
  ASSERT_TRUE(kept() && kept()->calendar.mark);

  fakepoa::Fault unknownMethod;
  unknownMethod.code = 59906;
  struct Step {
    const char* name;
    std::function<void()> change;  // none: nothing changes
    bool listsCalendar;
  };
  const Step steps[] = {
      {"nothing changed", nullptr, false},
      {"an appointment already reported changed",
       [&] {
         f.harness.poa().withMailbox([](fakepoa::Mailbox& m) { m.user("anna")->items.at("many.3").place = "Elbe"; });
       },
       true},
      {"nothing changed since", nullptr, false},
      // The round's further calls ask no more.
      {"GroupWise does not know the question",
       [&] { f.harness.poa().setFault("getQuickMessagesRequest", unknownMethod, 1); }, true},
      {"a call after the refusal", nullptr, true},
  };
  std::size_t updates = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.change) step.change();
    const std::size_t items = asked("getItemsRequest"), marks = asked("getFolderRequest");
    const auto listing = kept()->calendar.items;
    auto answer = f.sync(state, "20", &readings);
    state = test::textAt(*answer, "SyncState");
    ASSERT_EQ(test::textAt(*answer, "IncludesLastItemInRange"), "false");
    updates += count(test::listed(*answer), "Update");
    // The inbox is listed each time; the calendar only when it may have changed.
    EXPECT_EQ(asked("getItemsRequest") - items, step.listsCalendar ? 2u : 1u);
    EXPECT_EQ(asked("getFolderRequest") - marks, kept()->unmarkable ? 0u : 1u);
    if (!step.listsCalendar) {
      EXPECT_EQ(kept()->calendar.items.get(), listing.get());  // not read into a new listing
    }
  }
  EXPECT_EQ(updates, 1u);
  EXPECT_TRUE(kept()->unmarkable);
  for (bool last = false; !last;) {
    auto answer = f.sync(state, "100", &readings);
    state = test::textAt(*answer, "SyncState");
    last = test::textAt(*answer, "IncludesLastItemInRange") == "true";
  }
  EXPECT_EQ(readings.held(), 0u);
}

// A round keeps the state its last answer carried; a call that hands back another one (a
// client repeating an earlier call) is answered from the state it hands back.
TEST(CalendarSync, ACallIsAnsweredFromTheStateItHandsBack) {
  Fixture f(mailbox({appointment("many", "Termin", 1, R"(, "repeat": {"count": 60, "everyDays": 1})")}));
  CalendarReadings readings;
  const std::string first = test::textAt(*f.sync("", "20", &readings), "SyncState");
  auto second = f.sync(first, "20", &readings);
  auto ids = [](const XMLNode& answer) {
    std::vector<std::string> out;
    for (const auto& item : test::listed(answer)) out.push_back(item.change + " " + item.id);
    return out;
  };
  auto repeated = f.sync(first, "20", &readings);
  EXPECT_EQ(ids(*repeated), ids(*second));
  EXPECT_EQ(test::textAt(*repeated, "SyncState"), test::textAt(*second, "SyncState"));
  auto third = f.sync(test::textAt(*repeated, "SyncState"), "20", &readings);
  EXPECT_EQ(test::listed(*third).size(), 20u);
  EXPECT_EQ(test::textAt(*f.sync(test::textAt(*third, "SyncState"), "20", &readings), "IncludesLastItemInRange"),
            "true");

  // A state larger than what the calendar lists (here a made-up one) is not kept: the store's
  // bound counts listed items.
  auto kept = [&] { return readings.find(f.session, "anna.calendar", CalendarReadings::Clock::now()); };
  f.sync(first, "20", &readings);
  ASSERT_TRUE(kept());
  EXPECT_FALSE(kept()->stateText.empty());
  ChangeKeySyncState madeUp;
  for (int i = 0; i < 100; ++i) madeUp.items["gone" + std::to_string(i) + ":anna.calendar"] = "k";
  f.sync(madeUp.encode(), "20", &readings);
  ASSERT_TRUE(kept());
  EXPECT_TRUE(kept()->stateText.empty() && kept()->state.items.empty());
}

// The state keeps a fingerprint of each key; a state that kept the whole keys, as written
// before, still reads as knowing each unchanged item.
TEST(CalendarSync, AStateWithWholeKeysKnowsTheUnchangedItems) {
  Fixture f(weekMailbox());
  auto first = f.sync("");
  ChangeKeySyncState written = ChangeKeySyncState::decode(test::textAt(*first, "SyncState"));
  ASSERT_FALSE(written.items.empty());
  ChangeKeySyncState whole = written;
  for (const XMLNode* itemID : first->descendants("ItemId")) {
    auto id = EWSId::decode(*itemID);
    ASSERT_TRUE(id && itemID->attribute("ChangeKey"));
    EXPECT_EQ(written.items.at(id->value).size(), 16u);
    whole.items.at(id->value) = *itemID->attribute("ChangeKey");
  }
  EXPECT_TRUE(test::listed(*f.sync(whole.encode())).empty());
  f.harness.poa().withMailbox([](fakepoa::Mailbox& m) { m.user("anna")->items.at("single").subject = "Neu"; });
  auto changed = test::listed(*f.sync(whole.encode()));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].change, "Update");
  EXPECT_EQ(changed[0].subject, "Neu");
}

TEST(CalendarReadings, AllReadingsHoldAtMostTheirBoundTheOldestGoFirst) {
  auto listing = [](std::size_t items) {
    CalendarReadings::Listing made;
    made.digest = "d";
    made.items = std::make_shared<const std::vector<GWItem>>(items);
    return made;
  };
  const auto now = CalendarReadings::Clock::now();
  auto reading = [&](std::size_t items, int secondsAgo) {
    CalendarReadings::Reading r;
    r.firstRead = now - std::chrono::seconds(secondsAgo);
    r.calendar = listing(items);
    return r;
  };
  Fixture f(mailbox({}));
  const std::shared_ptr<const GroupWiseSession> anna = f.session;
  CalendarReadings readings;
  readings.keep(anna, "a", reading(CalendarReadings::maxItems / 2, 30));
  readings.keep(anna, "b", reading(CalendarReadings::maxItems / 2, 20));
  readings.keep(anna, "c", reading(10, 10));  // "a" makes room
  EXPECT_FALSE(readings.find(anna, "a", now));
  EXPECT_TRUE(readings.find(anna, "b", now));
  EXPECT_TRUE(readings.find(anna, "c", now));
  readings.keep(anna, "d", reading(CalendarReadings::maxItems + 1, 0));  // too large alone
  EXPECT_FALSE(readings.find(anna, "d", now));
  EXPECT_TRUE(readings.find(anna, "b", now));
  // Another session never sees them.
  const std::shared_ptr<const GroupWiseSession> ben = f.harness.loggedIn();
  ASSERT_NE(ben, anna);
  EXPECT_FALSE(readings.find(ben, "b", now));
}

TEST(CalendarSync, InvitationsComeWithKindCAndLeaveWithIt) {
  Fixture f(weekMailbox());
  auto first = f.sync("");
  auto items = test::listed(*first);
  EXPECT_EQ(items.size(), 8u);  // the week and the older appointment
  for (const auto& item : items) EXPECT_EQ(item.kind, item.subject == "Einladung im Posteingang" ? "C" : "I");

  f.harness.run(gw::answer(*f.session, "inboxonly:anna.mailbox", false, "", ""));
  auto second = test::listed(*f.sync(test::textAt(*first, "SyncState")));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].change, "Delete");
  EXPECT_EQ(second[0].kind, "C");
  EXPECT_EQ(second[0].id, "inboxonly:anna.mailbox");

  // A state that is not a calendar state starts afresh: everything again, nothing deleted.
  const std::string mailState = base64Encode(R"({"items":{"both:anna.calendar":true}})");
  auto again = test::listed(*f.sync(mailState));
  EXPECT_EQ(count(again, "Create"), 7u);
  EXPECT_EQ(count(again, "Delete"), 0u);
}

}  // namespace
}  // namespace kw
