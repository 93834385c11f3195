// The GroupWise free/busy query: what one answer adds, when polling stops, the waits between
// polls (with a sleeper that takes no time), and the close of the free/busy session on every way
// out once it was opened.
#include "groupwise/free_busy.hpp"

#include "fixtures/groupwise_poa_harness.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <future>

namespace kw {
namespace {

using namespace std::chrono_literals;
using testing_poa::PoaHarness;

// Wraps the inner XML in the response's root element, so a case writes only the children it is
// about. The returned pointer owns the tree: passing *answer(...) straight to merge is fine
// because the temporary lives until that call ends.
std::shared_ptr<const XMLNode> answer(const std::string& inner) {
  return XMLNode::parse("<getFreeBusyResponse>" + inner + "</getFreeBusyResponse>");
}

// The parse result is dereferenced unchecked, so the text must be a date that GWDate::parse
// accepts.
TimePoint at(const char* text) { return *GWDate::parse(text); }

// Of Anna's seven blocks in the first answer three are kept: the first, the one that mixes two
// date spellings, and the last. Dropped are the block whose start equals its end, the one with an
// unreadable start, the one whose start names no time zone, and the one without a start.
TEST(FreeBusyPolls, AnAnswerAddsItsUsableBlocksByLowerCasedAddress) {
  FreeBusyPolls polls(3);
  polls.merge(*answer(R"(<freeBusyInfo>
    <user><email> Anna@Example.ORG </email><blocks>
      <block><startDate>2025-03-10T09:00:00Z</startDate><endDate>2025-03-10T10:00:00Z</endDate>
             <acceptLevel> OutOfOffice </acceptLevel><subject> Urlaub &amp; mehr </subject></block>
      <block><startDate>2025-03-10T11:00:00.500Z</startDate><endDate>20250310T120000Z</endDate></block>
      <block><startDate>2025-03-10T12:00:00Z</startDate><endDate>2025-03-10T12:00:00Z</endDate></block>
      <block><startDate>kaputt</startDate><endDate>2025-03-10T12:00:00Z</endDate></block>
      <block><startDate>2025-03-10T12:00:00</startDate><endDate>2025-03-10T13:00:00Z</endDate></block>
      <block><endDate>2025-03-10T13:00:00Z</endDate></block>
      <block><startDate>2025-03-10T13:00:00Z</startDate><endDate>2025-03-10T14:00:00Z</endDate>
             <acceptLevel></acceptLevel></block>
    </blocks></user>
    <user><email>ben@example.org</email></user>
    <user><displayName>Ohne Adresse</displayName></user>
    <user><email>  </email></user>
  </freeBusyInfo>)"));
  // A second poll adds to the entries of the first; addresses that differ in case share one.
  polls.merge(*answer(R"(<freeBusyInfo><user><email>anna@example.org</email><blocks>
      <block><startDate>2025-03-11T09:00:00+01:00</startDate><endDate>2025-03-11T09:30:00+01:00</endDate></block>
    </blocks></user></freeBusyInfo>)"));

  // The size is checked before the lookups by key, because a lookup with [] may itself add an
  // entry. Two entries means that Ben counts as answered without any block, while the user without
  // an address and the one with a blank address leave no trace.
  GWFreeBusy& result = polls.result();
  ASSERT_EQ(result.size(), 2u);
  ASSERT_TRUE(result["ben@example.org"].empty());
  const auto& anna = result["anna@example.org"];
  // Three blocks from the first poll and one from the second, in the order in which they were
  // merged; the indices below rely on that order.
  ASSERT_EQ(anna.size(), 4u);
  EXPECT_EQ(anna[0].start, at("2025-03-10T09:00:00Z"));
  EXPECT_EQ(anna[0].end, at("2025-03-10T10:00:00Z"));
  EXPECT_EQ(anna[0].level, "OutOfOffice");
  EXPECT_EQ(anna[0].subject, "Urlaub & mehr");
  // The fraction survives parsing: .500 in the answer and .5 here are the same instant.
  EXPECT_EQ(anna[1].start, at("2025-03-10T11:00:00.5Z"));
  EXPECT_EQ(anna[1].end, at("2025-03-10T12:00:00Z"));
  EXPECT_EQ(anna[1].level, "Busy");  // no acceptLevel
  EXPECT_EQ(anna[1].subject, "");
  EXPECT_EQ(anna[2].level, "");  // an empty one
  // 09:00 at +01:00 is 08:00 UTC, so the offset is applied and not merely skipped.
  EXPECT_EQ(anna[3].start, at("2025-03-11T08:00:00Z"));
}

// Users nested in users (no real POA sends them) keep their blocks apart, and deep nesting costs
// no more than the answer's size: each block was once read for every user around it.
TEST(FreeBusyPolls, ANestedUsersBlocksAreItsOwnHoweverDeep) {
  const std::string block =
      "<block><startDate>2025-03-10T09:00:00Z</startDate><endDate>2025-03-10T10:00:00Z</endDate></block>";
  FreeBusyPolls polls(2);
  // Anna has one block before Ben's element and one after it, the latter outside her blocks
  // element, and Ben has two inside hers. Counting descendants without regard to the nearest user
  // would give Anna four.
  polls.merge(*answer("<user><email>anna@example.org</email><blocks>" + block + "<user><email>ben@example.org</email>" +
                      block + block + "</user></blocks>" + block + "</user>"));
  EXPECT_EQ(polls.result()["anna@example.org"].size(), 2u);
  EXPECT_EQ(polls.result()["ben@example.org"].size(), 2u);

  // Level i lies inside i + 1 users, so reading each block once per surrounding user would take
  // 20000 * 20001 / 2, about 200 million reads, instead of 20000.
  constexpr int depth = 20000;
  std::string nested;
  // Only opening tags are written here and the closing ones follow in the next loop, which puts
  // every user inside the one before. The addresses alternate between u0 and u1, so each collects
  // half of the blocks.
  for (int i = 0; i < depth; ++i) nested += "<user><email>u" + std::to_string(i % 2) + "@example.org</email>" + block;
  for (int i = 0; i < depth; ++i) nested += "</user>";
  FreeBusyPolls deep(2);
  deep.merge(*answer(nested));
  EXPECT_EQ(deep.result()["u0@example.org"].size(), std::size_t{depth / 2});
  EXPECT_EQ(deep.result()["u1@example.org"].size(), std::size_t{depth / 2});
}

// A readable count decides first: zero ends the polling, anything else lets it go on up to the
// twelfth poll, even if all addresses already have an entry. Without a readable count, the number
// of answered addresses is held against the number requested, again with twelve polls as the
// limit.
TEST(FreeBusyPolls, StopsWhenNothingIsOutstandingAfterTwelvePollsOrWhenEveryAddressIsAnswered) {
  struct Case {
    const char* name;
    std::size_t requested;
    std::string answer;
    // Handed to finished as the number of polls made so far. The answer is merged just once
    // whatever this says, so the limit depends on the argument and not on how often merge ran.
    int polls;
    bool finished;
  };
  const std::string oneUser = "<freeBusyInfo><user><email>anna@example.org</email></user></freeBusyInfo>";
  const Case cases[] = {
      {"nothing outstanding", 2, "<freeBusyStats><outstanding>0</outstanding></freeBusyStats>", 1, true},
      {"blanks around the count", 2, "<freeBusyStats><outstanding> 0\t</outstanding></freeBusyStats>", 1, true},
      {"still outstanding", 1, "<freeBusyStats><outstanding>1</outstanding></freeBusyStats>" + oneUser, 1, false},
      {"outstanding at the twelfth poll", 1, "<freeBusyStats><outstanding>1</outstanding></freeBusyStats>", 12, true},
      {"a line break is no count", 2, "<freeBusyStats><outstanding>0\n</outstanding></freeBusyStats>", 1, false},
      {"no count, every address answered", 1, oneUser, 1, true},
      {"no count, an address unanswered", 2, oneUser, 11, false},
      {"no count, twelfth poll", 2, oneUser, 12, true},
      {"no count, no addresses asked", 0, "", 1, true},
      {"a count that is no number", 2, "<freeBusyStats><outstanding>viele</outstanding></freeBusyStats>", 3, false},
  };
  for (const auto& c : cases) {
    FreeBusyPolls polls(c.requested);
    // Kept in a variable because the same answer is needed twice: merge takes its users from it,
    // and finished then reads its count. The merge has to come first, or the answered addresses
    // would not be known yet.
    auto parsed = answer(c.answer);
    polls.merge(*parsed);
    EXPECT_EQ(polls.finished(*parsed, c.polls), c.finished) << c.name;
  }
}

// Anna asks; Ben has two appointments in the week, one declined.
const char* const calendars = R"({"users": [
  {"name": "anna", "password": "geheim", "displayName": "Anna Berg", "email": "anna@example.org"},
  {"name": "ben", "password": "geheim", "displayName": "Ben Bauer", "email": "ben@example.org",
   "items": [
     {"key": "b1", "type": "Appointment", "subject": "Baustelle", "startDate": "2025-03-11T08:00:00Z",
      "endDate": "2025-03-11T09:30:00Z", "acceptLevel": "Tentative"},
     {"key": "b2", "type": "Appointment", "subject": "Abgesagt", "startDate": "2025-03-12T08:00:00Z",
      "endDate": "2025-03-12T09:00:00Z", "declined": true}
   ]}
]})";

// A sleeper that only notes how long it was asked to wait.
struct NotedWaits {
  std::vector<std::chrono::milliseconds> waits;
  gw::Sleeper sleeper() {
    return [this](std::chrono::milliseconds duration) -> asio::awaitable<void> {
      waits.push_back(duration);
      co_return;
    };
  }
};

// Seven full days, with both of Ben's appointments well inside them, so that no test depends on
// how the edges of the range are treated.
const TimePoint weekStart = at("2025-03-10T00:00:00Z");
const TimePoint weekEnd = at("2025-03-17T00:00:00Z");

// The addresses go out with their case kept, escaped for XML, and even when empty, while the
// result is keyed by the lower-cased address. Only Ben's has a user in the fake mailbox, so the
// other two bring no entry.
TEST(FreeBusyQuery, SendsTheAddressesAsGivenAndClosesTheSessionAfterTheAnswer) {
  PoaHarness harness(calendars);
  auto session = harness.loggedIn();
  NotedWaits noted;
  GWFreeBusy result = harness.run(
      gw::freeBusy(*session, {"Ben@Example.org", "x&y@example.org", ""}, weekStart, weekEnd, noted.sleeper()));

  auto starts = harness.requests("startFreeBusySessionRequest");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].methodElementXml,
            "<users><types:user><types:email>Ben@Example.org</types:email></types:user>"
            "<types:user><types:email>x&amp;y@example.org</types:email></types:user>"
            "<types:user><types:email></types:email></types:user></users>"
            "<startDate>2025-03-10T00:00:00Z</startDate><endDate>2025-03-17T00:00:00Z</endDate>");
  // The first answer already completes the query, so there is one poll and no wait: the sleeper is
  // called between two polls, not before the first or after the last.
  auto polls = harness.requests("getFreeBusyRequest");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].methodElementXml, "<freeBusySessionId>1</freeBusySessionId>");
  EXPECT_TRUE(noted.waits.empty());

  ASSERT_EQ(result.size(), 1u);
  const auto& ben = result["ben@example.org"];
  // One block for two appointments, since the declined one does not make Ben busy.
  ASSERT_EQ(ben.size(), 1u);
  EXPECT_EQ(ben[0].subject, "Baustelle");
  EXPECT_EQ(ben[0].level, "Tentative");

  // The close is waited for, because the return of the query alone does not show that the request
  // has arrived. The session count is then checked as well: a close with a wrong id would be noted
  // as a request but leave the session open.
  ASSERT_TRUE(harness.waitForRequests("closeFreeBusySessionRequest", 1));
  EXPECT_EQ(harness.requests("closeFreeBusySessionRequest")[0].methodElementXml,
            "<freeBusySessionId>1</freeBusySessionId>");
  EXPECT_TRUE(PoaHarness::waitUntil([&] { return harness.poa().openFreeBusySessions() == 0; }));
}

// There is one wait fewer than there are polls. At the limit that is eleven waits, 3 * 250 ms + 8
// * 750 ms = 6.75 s in all, before the query gives up.
TEST(FreeBusyQuery, WaitsAQuarterSecondThreeTimesThenThreeQuartersAndGivesUpAfterTwelvePolls) {
  struct Case {
    int outstandingPolls;
    std::size_t polls;
    std::vector<std::chrono::milliseconds> waits;
    bool answered;
  };
  // The first number is how many answers still report something outstanding; the poll after them
  // completes the query. With 4 that makes five polls and four waits, the fourth being the first
  // long one. With 100 the limit of twelve ends it.
  const Case cases[] = {
      {0, 1, {}, true},
      {2, 3, {250ms, 250ms}, true},
      {4, 5, {250ms, 250ms, 250ms, 750ms}, true},
      {100, 12, {250ms, 250ms, 250ms, 750ms, 750ms, 750ms, 750ms, 750ms, 750ms, 750ms, 750ms}, false},
  };
  for (const auto& c : cases) {
    PoaHarness harness(calendars);
    harness.poa().setFreeBusyOutstandingPolls(c.outstandingPolls);
    auto session = harness.loggedIn();
    NotedWaits noted;
    GWFreeBusy result = harness.run(gw::freeBusy(*session, {"ben@example.org"}, weekStart, weekEnd, noted.sleeper()));
    EXPECT_EQ(harness.requests("getFreeBusyRequest").size(), c.polls) << c.outstandingPolls;
    EXPECT_EQ(noted.waits, c.waits) << c.outstandingPolls;
    // Giving up is no error: what came so far is the answer.
    EXPECT_EQ(result.count("ben@example.org"), c.answered ? 1u : 0u) << c.outstandingPolls;
    EXPECT_TRUE(harness.waitForRequests("closeFreeBusySessionRequest", 1)) << c.outstandingPolls;
  }
}

// The caller must see the error that ended the query, not one from the close that follows it.
TEST(FreeBusyQuery, AFailureAfterTheStartStillClosesTheSessionButAFailedStartHasNothingToClose) {
  using Fault = fakepoa::Fault;
  Fault refused;
  refused.kind = Fault::Kind::status;
  refused.code = 53505;

  struct Case {
    const char* name;
    // Empty for the cases that need no preparation. It is tested before the call below, as calling
    // an empty std::function throws.
    std::function<void(PoaHarness&)> before;  // set up before the query
    bool pollFails;                           // the second poll fails
    bool waitInterrupted;                     // the first wait is cut short
    std::size_t closes;
  };
  const Case cases[] = {
      {"a poll fails", nullptr, true, false, 1},
      {"a wait is interrupted", nullptr, false, true, 1},
      {"the start fails", [&](PoaHarness& h) { h.poa().setFault("startFreeBusySessionRequest", refused, 1); }, false,
       false, 0},
  };
  for (const auto& c : cases) {
    PoaHarness harness(calendars);
    // With answers left outstanding the query has to wait after its first poll; otherwise the
    // sleeper would not run and two of the cases would fail nothing.
    harness.poa().setFreeBusyOutstandingPolls(5);
    auto session = harness.loggedIn();
    if (c.before) c.before(harness);
    // The sleeper runs after the first poll has succeeded and before the second, which makes it
    // the place to arm the failure: set before the query, it would hit the first poll instead.
    gw::Sleeper sleeper = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
      if (c.waitInterrupted) throw boost::system::system_error(asio::error::operation_aborted);
      if (c.pollFails) harness.poa().setFault("getFreeBusyRequest", refused, 1);
      co_return;
    };
    // Set only by the expected error. The same exception type with another code leaves it false,
    // and an exception of another type ends the test.
    bool failed = false;
    try {
      harness.run(gw::freeBusy(*session, {"ben@example.org"}, weekStart, weekEnd, sleeper));
    } catch (const GroupWiseError& e) {
      failed = e.code() == 53505;
    } catch (const boost::system::system_error& e) {
      failed = e.code() == asio::error::operation_aborted;
    }
    EXPECT_TRUE(failed) << c.name;
    if (c.closes) {
      EXPECT_TRUE(harness.waitForRequests("closeFreeBusySessionRequest", c.closes)) << c.name;
      EXPECT_TRUE(PoaHarness::waitUntil([&] { return harness.poa().openFreeBusySessions() == 0; })) << c.name;
    } else {
      // Give a close that should not come the time to arrive.
      harness.run(gw::folders(*session));
      EXPECT_TRUE(harness.requests("closeFreeBusySessionRequest").empty()) << c.name;
    }
  }
}

// Here the query's own coroutine is cancelled from outside, unlike the interrupted wait above,
// where the sleeper throws. The close must still go out although its caller has been cancelled.
TEST(FreeBusyQuery, CancellingTheCallerDuringAWaitClosesTheSession) {
  PoaHarness harness(calendars);
  harness.poa().setFreeBusyOutstandingPolls(5);
  auto session = harness.loggedIn();
  // Tells the test thread that the query has reached its wait. A promise can be set only once, so
  // the sleeper must not be called a second time; the long timer sees to that.
  std::promise<void> waiting;
  // The real timer, with a wait long enough that only the cancellation can end it.
  gw::Sleeper sleeper = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
    waiting.set_value();
    co_await gw::sleepOnTimer(std::chrono::hours(1));
  };
  // Declared outside the coroutine because the slot bound below refers to it: the signal has to
  // live until the query has ended, which done.get() waits for.
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(harness.executor(),
                             gw::freeBusy(*session, {"ben@example.org"}, weekStart, weekEnd, sleeper),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  waiting.get_future().get();
  // Posted instead of emitted from this thread, since asio's cancellation signals are not thread
  // safe and the query runs on the executor.
  asio::post(harness.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(done.get(), boost::system::system_error);
  EXPECT_TRUE(harness.waitForRequests("closeFreeBusySessionRequest", 1));
  EXPECT_TRUE(PoaHarness::waitUntil([&] { return harness.poa().openFreeBusySessions() == 0; }));
}

}  // namespace
}  // namespace kw
