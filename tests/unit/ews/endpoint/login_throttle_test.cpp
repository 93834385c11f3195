#include "ews/endpoint/login_throttle.hpp"

#include "groupwise/groupwise_error.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kw {
namespace {

using namespace std::chrono_literals;

// GroupWise's refusal of a wrong password (engine error D019).
constexpr std::int64_t wrongPassword = 53273;

// A throttle on a clock the test moves by hand, collecting what it prints.
struct Throttled {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  std::vector<std::string> lines;
  LoginThrottle throttle;

  explicit Throttled(LoginThrottle::Settings settings = {})
      : throttle(
            settings, [this] { return now; }, [this](std::string_view line) { lines.emplace_back(line); }) {}

  // One login attempt as the endpoint makes it: asks the throttle, then learns GroupWise's
  // answer. Returns whether GroupWise was asked.
  bool attempt(const std::string& user, const std::string& password, bool groupWiseAccepts,
               const std::string& address = "") {
    return attemptFailing(
        user, password,
        groupWiseAccepts ? nullptr : std::make_exception_ptr(GroupWiseError::status(wrongPassword, "falsch")), address);
  }
  bool attemptFailing(const std::string& user, const std::string& password, std::exception_ptr failure,
                      const std::string& address = "") {
    auto admitted = throttle.admit(user, user + ":" + password, address);
    if (!admitted) return false;
    throttle.learn(std::move(admitted), failure);
    return true;
  }
};

TEST(LoginThrottle, RefusedCredentialsWaitThirtySeconds) {
  Throttled t;
  EXPECT_TRUE(t.attempt("anna", "falsch", false));
  EXPECT_FALSE(t.attempt("anna", "falsch", false));  // the same credentials: not asked
  EXPECT_TRUE(t.attempt("anna", "richtig", true));   // others of the same user are
  t.now += 29s;
  EXPECT_FALSE(t.attempt("anna", "falsch", false));
  t.now += 1s;
  EXPECT_TRUE(t.attempt("anna", "falsch", false));

  // Credentials known good that GroupWise refuses later (a changed password) count like others.
  Throttled changed;
  EXPECT_TRUE(changed.attempt("bert@x", "alt", true));
  EXPECT_TRUE(changed.attempt("bert@x", "alt", false));
  EXPECT_FALSE(changed.attempt("bert@x", "alt", true));
  int asked = 0;
  for (int i = 0; i < 20; ++i) asked += changed.attempt("bert", "rate" + std::to_string(i), false);
  EXPECT_EQ(asked, 9);
}

TEST(LoginThrottle, TenRefusalsThrottleTheUserForTheMinuteButNotKnownGoodCredentials) {
  Throttled t;
  EXPECT_TRUE(t.attempt("anna", "richtig", true));  // logged in before someone guesses
  int asked = 0;
  for (int i = 0; i < 20; ++i) asked += t.attempt("Anna", "rate" + std::to_string(i), false);
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(t.lines, std::vector<std::string>{"Anmeldungen für anna gedrosselt: zu viele abgelehnte Anmeldungen"});
  EXPECT_TRUE(t.attempt("anna", "richtig", true));  // the known good password still reaches GroupWise
  EXPECT_FALSE(t.attempt("anna", "neu", true));     // an unknown one does not, even if right
  EXPECT_TRUE(t.attempt("bert", "x", false));       // other users are not affected

  t.now += 60s;  // the window is over
  EXPECT_TRUE(t.attempt("anna", "neu", true));
  for (int i = 0; i < 10; ++i) t.attempt("anna", "again" + std::to_string(i), false);
  EXPECT_FALSE(t.attempt("anna", "more", false));
  EXPECT_EQ(t.lines.size(), 2u);  // one line per user and window
}

// "anna@anything" is tried as "anna" too once GroupWise refuses it: every such variant guesses
// at anna's password and shares her count, or a guesser would change the part after "@" every
// ten guesses.
TEST(LoginThrottle, RefusalsCountForTheUserAGuessReaches) {
  Throttled t;
  const std::vector<std::string> names = {"anna@1", "Anna@beispiel.de", "@anna", "anna@", "ANNA", "@@anna@x"};
  int asked = 0;
  for (int i = 0; i < 30; ++i) asked += t.attempt(names[i % names.size()], "rate" + std::to_string(i), false);
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(t.lines, std::vector<std::string>{"Anmeldungen für anna gedrosselt: zu viele abgelehnte Anmeldungen"});
  EXPECT_TRUE(t.attempt("anna.b", "x", false));  // a different user
  EXPECT_TRUE(t.attempt("bert@1", "x", false));

  // A made-up name of any length is held as its digest and named in a short line.
  Throttled flood;
  const std::string longName(60000, 'z');
  for (int i = 0; i < 11; ++i) flood.attempt(longName, "rate" + std::to_string(i), false);
  ASSERT_EQ(flood.lines.size(), 1u);
  EXPECT_EQ(flood.lines[0], "Anmeldungen für " + std::string(64, 'z') + " gedrosselt: zu viele abgelehnte Anmeldungen");
}

// GroupWise trims the name it is given and ignores its letter case: every padded way of writing
// it guesses at the same user.
TEST(LoginThrottle, PaddedNamesCountForTheUserGroupWiseCompares) {
  Throttled t;
  const std::vector<std::string> names = {" anna",      "anna  ",  "  ANNA ", "Anna\u00a0",
                                          "\u3000anna", " anna@x", "anna @y"};
  int asked = 0;
  for (int i = 0; i < 70; ++i) asked += t.attempt(names[i % names.size()], "rate" + std::to_string(i), false);
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(t.lines, std::vector<std::string>{"Anmeldungen für anna gedrosselt: zu viele abgelehnte Anmeldungen"});
}

// A guesser at one address throttles the user there only; the user's other addresses go on up to
// the bound for the user as a whole, which then holds at every address.
TEST(LoginThrottle, RefusalsAreCountedPerClientAddressUpToABoundForTheUser) {
  LoginThrottle::Settings settings;
  settings.refusalsPerWindow = 10;
  settings.userRefusalsPerWindow = 30;
  Throttled t(settings);
  int asked = 0;
  for (int i = 0; i < 20; ++i) asked += t.attempt("anna", "rate" + std::to_string(i), false, "192.0.2.7");
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(t.lines,
            std::vector<std::string>{"Anmeldungen für anna von 192.0.2.7 gedrosselt: zu viele abgelehnte Anmeldungen"});
  EXPECT_FALSE(t.attempt("anna", "richtig", true, "192.0.2.7"));
  EXPECT_TRUE(t.attempt("anna", "richtig", true, "127.0.0.1"));  // the user at her own address
  EXPECT_TRUE(t.attempt("anna", "richtig", true, "192.0.2.7"));  // known good now, everywhere

  // Guessers at more addresses reach the bound for the user: then unknown credentials wait at
  // every address, known good ones still pass.
  asked = 0;
  for (int i = 0; i < 40; ++i)
    asked += t.attempt("anna", "more" + std::to_string(i), false, "198.51.100." + std::to_string(i / 5));
  EXPECT_EQ(asked, 20);
  EXPECT_EQ(t.lines.back(), "Anmeldungen für anna gedrosselt: zu viele abgelehnte Anmeldungen");
  EXPECT_FALSE(t.attempt("anna", "neu", true, "203.0.113.1"));
  EXPECT_TRUE(t.attempt("anna", "richtig", true, "203.0.113.1"));
  EXPECT_TRUE(t.attempt("bert", "x", false, "192.0.2.7"));  // other users are not affected

  // Side by side, logins under way count against both bounds.
  t.now += 60s;
  std::vector<LoginThrottle::Attempt> burst;
  for (int i = 0; i < 30; ++i)
    if (auto a = t.throttle.admit("anna", "burst" + std::to_string(i), "192.0.2.7")) burst.push_back(std::move(a));
  EXPECT_EQ(burst.size(), 10u);
  EXPECT_TRUE(t.throttle.admit("anna", "anders", "127.0.0.1"));
}

// Only GroupWise's refusals of the credentials count: a login that fails with another status
// (GroupWise busy, say) may fail for the right password, which is asked again after a few
// seconds and stays known good.
TEST(LoginThrottle, OtherGroupWiseStatusesHoldTheCredentialsBackForAFewSecondsOnly) {
  Throttled t;
  const auto busy = std::make_exception_ptr(GroupWiseError::status(53249, "beschäftigt"));
  EXPECT_TRUE(t.attempt("anna", "richtig", true));
  EXPECT_TRUE(t.attemptFailing("anna", "richtig", busy));
  EXPECT_FALSE(t.attempt("anna", "richtig", true));
  t.now += 5s;
  EXPECT_TRUE(t.attempt("anna", "richtig", true));

  // Never counted, however often: the user is not throttled for them.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(t.attemptFailing("anna", "neu" + std::to_string(i), busy));
  EXPECT_TRUE(t.attempt("anna", "neu", true));
  EXPECT_TRUE(t.lines.empty());

  // An unknown user and a wrong password are refusals of the credentials.
  for (const std::int64_t code : {53273, 53505}) {
    SCOPED_TRACE(code);
    Throttled refused;
    const auto failure = std::make_exception_ptr(GroupWiseError::status(code, "abgelehnt"));
    EXPECT_TRUE(refused.attemptFailing("anna", "x", failure));
    refused.now += 29s;
    EXPECT_FALSE(refused.attempt("anna", "x", true));
  }
}

TEST(LoginThrottle, OnlyRefusalsByGroupWiseCount) {
  Throttled t;
  for (int i = 0; i < 20; ++i) {
    auto admitted = t.throttle.admit("anna", "k" + std::to_string(i));
    ASSERT_TRUE(admitted);
    t.throttle.learn(std::move(admitted), std::make_exception_ptr(GroupWiseError::transport("Zeitüberschreitung")));
  }
  EXPECT_TRUE(t.throttle.admit("anna", "k0"));
  EXPECT_TRUE(t.lines.empty());
}

// Guesses sent side by side are all under way before GroupWise refuses the first one: those
// count against the limit too, or a parallel burst would reach GroupWise in full.
TEST(LoginThrottle, LoginsUnderWayCountAgainstTheLimit) {
  Throttled t;
  EXPECT_TRUE(t.attempt("anna", "richtig", true));
  std::vector<LoginThrottle::Attempt> burst;
  for (int i = 0; i < 30; ++i)
    if (auto a = t.throttle.admit("anna", "guess" + std::to_string(i))) burst.push_back(std::move(a));
  EXPECT_EQ(burst.size(), 10u);
  // The same credentials side by side share one login (Outlook opens several connections at
  // once); known good ones pass; other users are not affected.
  std::vector<LoginThrottle::Attempt> same;
  for (int i = 0; i < 5; ++i) same.push_back(t.throttle.admit("anna", "guess0"));
  EXPECT_TRUE(same.back());
  EXPECT_TRUE(t.throttle.admit("anna", "anna:richtig"));
  EXPECT_TRUE(t.throttle.admit("bert", "x"));

  // Refused, the burst throttles the user for the window; logins given up without an outcome
  // (a request cancelled) free their place.
  for (int i = 0; i < 4; ++i)
    t.throttle.learn(std::move(burst[i]), std::make_exception_ptr(GroupWiseError::status(wrongPassword, "falsch")));
  burst.clear();
  same.clear();
  EXPECT_TRUE(t.throttle.admit("anna", "next"));
  for (int i = 0; i < 6; ++i) t.attempt("anna", "more" + std::to_string(i), false);
  EXPECT_FALSE(t.throttle.admit("anna", "last"));
  EXPECT_TRUE(t.throttle.admit("anna", "anna:richtig"));
}

// Before a request's body arrives its credentials are only screened: those just refused and
// those of a throttled user are turned away as admit() would, but nothing counts as under way
// until admit() takes the screened attempt, once the body is there.
TEST(LoginThrottle, ScreenedAttemptsCountOnlyOnceAdmitted) {
  Throttled t;
  EXPECT_TRUE(t.attempt("anna", "falsch", false));
  EXPECT_FALSE(t.throttle.screen("anna", "anna:falsch"));
  std::vector<LoginThrottle::Attempt> screened;
  for (int i = 0; i < 30; ++i) screened.push_back(t.throttle.screen("anna", "guess" + std::to_string(i)));
  EXPECT_TRUE(std::all_of(screened.begin(), screened.end(), [](auto& a) { return bool(a); }));

  std::vector<LoginThrottle::Attempt> admitted;
  for (auto& a : screened)
    if (t.throttle.admit(a)) admitted.push_back(std::move(a));
  EXPECT_EQ(admitted.size(), 9u);  // besides the one refusal
  for (auto& a : admitted)
    t.throttle.learn(std::move(a), std::make_exception_ptr(GroupWiseError::status(wrongPassword, "falsch")));
  EXPECT_FALSE(t.throttle.screen("anna", "anna:neu"));
  EXPECT_EQ(t.lines.size(), 1u);
}

// Outlook still holding a changed password opens several connections at once: their requests
// share one GroupWise login, whose one refusal counts once, whether the password was known good
// before or not. The new password still reaches GroupWise; once the refusal is forgotten, the
// next one counts again.
TEST(LoginThrottle, ARefusalSharedBySideBySideRequestsCountsOnce) {
  for (const bool knownGood : {false, true}) {
    SCOPED_TRACE(knownGood);
    Throttled t;
    if (knownGood) {
      EXPECT_TRUE(t.attempt("anna", "alt", true));
    }
    std::vector<LoginThrottle::Attempt> shared;
    for (int i = 0; i < 12; ++i) shared.push_back(t.throttle.admit("anna", "anna:alt"));
    for (auto& attempt : shared) {
      EXPECT_TRUE(attempt);
      t.throttle.learn(std::move(attempt), std::make_exception_ptr(GroupWiseError::status(wrongPassword, "falsch")));
    }
    EXPECT_FALSE(t.attempt("anna", "alt", true));  // remembered as refused
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(t.attempt("anna", "rate" + std::to_string(i), false));
    EXPECT_TRUE(t.attempt("anna", "neu", true));  // nine refusals so far
    EXPECT_TRUE(t.lines.empty());

    t.now += 30s;
    EXPECT_TRUE(t.attempt("anna", "alt", false));  // the tenth
    EXPECT_FALSE(t.attempt("anna", "neuer", true));
  }
}

TEST(LoginThrottle, AFloodOfMadeUpNamesStaysWithinTheBound) {
  LoginThrottle::Settings settings;
  settings.maxEntries = 100;
  Throttled t(settings);
  for (int i = 0; i < 10000; ++i) {
    t.attempt("user" + std::to_string(i), "x", false);
    t.now += 1ms;
  }
  EXPECT_LE(t.throttle.size(), 2 * settings.maxEntries);
  // The newest refusal is still remembered after all that.
  EXPECT_FALSE(t.attempt("user9999", "x", false));
}

}  // namespace
}  // namespace kw
