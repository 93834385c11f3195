/*
 * Decides whether a login may go ahead, by how many refusals its user has collected in the current
 * window. admit and screen both end in decide, which checks the key against the good and refused
 * tables, then the user's count, and hands out an Attempt. The caller passes that Attempt to learn
 * with the outcome, which moves the key between goodKeys_ and refusedKeys_ and raises the count in
 * users_. An admitted attempt whose key is not known good also holds a place in underWay_ until
 * release gives it back through finish. One mutex guards all four tables.
 */
#include "ews/login_throttle.hpp"

#include "groupwise/groupwise_error.hpp"
#include "groupwise/session_pool.hpp"
#include "output_line.hpp"
#include "platform/text.hpp"
#include "platform/tls.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kw {

LoginThrottle::LoginThrottle(Settings settings, Clock clock, Printer print)
    : settings_(settings), clock_(std::move(clock)), print_(std::move(print)) {
  // An empty printer is replaced here, so decide can call print_ without testing it.
  if (!print_) print_ = [](std::string_view line) { printOutputLine(line); };
}

namespace {

// The result is a view into one of the two arguments, so both must outlive its use; the callers
// therefore keep the fallback in a local variable.
std::string_view guessedUser(std::string_view username, const std::string& fallback) {
  return fallback.empty() ? username : std::string_view(fallback);
}

}  // namespace

// Lower case before hashing lets "Anna" and "ANNA" share one count, and where a fallback name
// exists it is the one counted.
std::string LoginThrottle::userKey(std::string_view username) {
  const std::string fallback = SessionPool::fallbackUserName(username);
  return net::sha256Hex(unicodeLower(guessedUser(username, fallback)));
}

// The name for the printed line, cut to 64 characters because the client chooses its length.
std::string LoginThrottle::shownUser(std::string_view username) {
  const std::string fallback = SessionPool::fallbackUserName(username);
  return unicodeLower(firstCharacters(guessedUser(username, fallback), 64));
}

LoginThrottle::Attempt LoginThrottle::admit(std::string_view username, const std::string& key) {
  return decide(username, key, true);
}

LoginThrottle::Attempt LoginThrottle::screen(std::string_view username, const std::string& key) {
  return decide(username, key, false);
}

LoginThrottle::Attempt LoginThrottle::decide(std::string_view username, const std::string& key, bool countUnderWay) {
  const TimePoint now = clock_();
  Attempt attempt;
  attempt.username_ = username;
  attempt.key_ = key;
  {
    // Credentials known good (nearly every request) pass without their user's count.
    std::lock_guard lock(mutex_);
    // A key that still has an entry in refusedKeys_, even an expired one, takes the long way
    // below, where that entry is judged and removed.
    const auto good = goodKeys_.find(key);
    if (good != goodKeys_.end() && now - good->second < settings_.knownGood && !refusedKeys_.contains(key)) {
      attempt.allowed_ = true;
      attempt.knownGood_ = true;
      return attempt;
    }
  }
  // Hashed between the two locks, so other requests do not wait for it. Attempts that left above
  // keep an empty user_, which learn fills in when it needs it.
  attempt.user_ = userKey(username);
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    auto userEntry = users_.find(attempt.user_);
    // The window is fixed, not sliding: it starts with the first counted refusal, and once it has
    // passed the whole count goes, including the mark that the user was reported.
    if (userEntry != users_.end() && now - userEntry->second.windowStart >= settings_.window) {
      users_.erase(userEntry);
      userEntry = users_.end();
    }

    bool refuse = false;
    if (auto refusedAt = refusedKeys_.find(key); refusedAt != refusedKeys_.end()) {
      if (now - refusedAt->second < settings_.refusedCredentials)
        refuse = true;
      else
        refusedKeys_.erase(refusedAt);
    }
    // Looked up again because the tables may have changed while the mutex was free. A known good
    // key skips both branches below, so a throttled user's working credentials still pass.
    const auto good = goodKeys_.find(key);
    const bool knownGood = good != goodKeys_.end() && now - good->second < settings_.knownGood;
    const std::size_t refusals = userEntry != users_.end() ? userEntry->second.refusals : 0;
    const bool userThrottled = refusals >= settings_.refusalsPerWindow;
    // A screened attempt takes no place in underWay_ and leaves throttle_ unset, so releasing it
    // has nothing to give back.
    if (!refuse && !knownGood && !countUnderWay) {
      refuse = userThrottled;
      attempt.screened_ = !refuse;
    } else if (!refuse && !knownGood) {
      // Credentials already under way share that login; other ones may each be refused.
      auto& pending = underWay_[attempt.user_];
      const bool keyPending = pending.contains(key);
      // Logins under way count as if they will be refused. With a limit of 5, 3 refusals and 2
      // other keys pending, a new key is refused since 3 + 2 reaches 5, while one of the 2 pending
      // keys may join its own login.
      refuse = userThrottled || (!keyPending && refusals + pending.size() >= settings_.refusalsPerWindow);
      if (!refuse) {
        ++pending[key];
        attempt.throttle_ = this;
      } else if (pending.empty()) {
        // The lookup with [] above may just have created this entry; left empty, it would stay, as
        // no finish would come for it.
        underWay_.erase(attempt.user_);
      }
    }
    attempt.allowed_ = !refuse;
    if (!refuse) return attempt;
    // Credentials just refused are refused again quietly (GroupWise's refusal was printed); a
    // throttled user is named once per window.
    if (userThrottled && !userEntry->second.reported) {
      userEntry->second.reported = true;
      report = true;
    }
  }
  // Printed after the mutex is released, so slow output does not hold up other logins.
  if (report) print_("Anmeldungen für " + shownUser(username) + " gedrosselt: zu viele abgelehnte Anmeldungen");
  return attempt;
}

// Gives back one use of the key: two attempts admitted with the same key need two calls before it
// stops being pending. The user's entry goes with its last key, and an unknown user or key changes
// nothing.
void LoginThrottle::finish(const std::string& user, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto pending = underWay_.find(user);
  if (pending == underWay_.end()) return;
  auto count = pending->second.find(key);
  if (count != pending->second.end() && --count->second == 0) pending->second.erase(count);
  if (pending->second.empty()) underWay_.erase(pending);
}

LoginThrottle::Attempt& LoginThrottle::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, as finish needs the old user_ and key_. Taking
    // throttle_ out of the other attempt keeps one place from being given back twice.
    release();
    throttle_ = std::exchange(other.throttle_, nullptr);
    username_ = std::move(other.username_);
    user_ = std::move(other.user_);
    key_ = std::move(other.key_);
    allowed_ = std::exchange(other.allowed_, false);
    screened_ = std::exchange(other.screened_, false);
    knownGood_ = std::exchange(other.knownGood_, false);
  }
  return *this;
}

void LoginThrottle::Attempt::release() {
  // throttle_ is cleared before the call, so a second release does nothing.
  if (throttle_) std::exchange(throttle_, nullptr)->finish(user_, key_);
}

// The attempt is taken by value and so holds its place in underWay_ while the refusal is being
// counted; otherwise another key could slip in between the two.
void LoginThrottle::learn(Attempt attempt, const std::exception_ptr& failure) {
  if (!attempt) return;
  if (!failure) {
    accepted(attempt.key_);
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const GroupWiseError& e) {
    // Only an error of kind status counts as a refusal; other failures say nothing about the
    // credentials and leave the tables alone.
    if (e.kind() == GroupWiseError::Kind::status)
      refused(attempt.user_.empty() ? userKey(attempt.username_) : attempt.user_, attempt.key_);
  } catch (...) {
  }
}

void LoginThrottle::accepted(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  refusedKeys_.erase(key);
  // Renewing a key already present does not grow the table, so nothing is evicted for it.
  if (!goodKeys_.contains(key))
    makeRoom(goodKeys_, [&](TimePoint at) { return now - at >= settings_.knownGood; },
             [](TimePoint at) { return at; });
  goodKeys_[key] = now;
}

void LoginThrottle::refused(const std::string& user, const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  // Ends the quick pass in decide at once, even if the key was accepted moments ago.
  goodKeys_.erase(key);
  // Requests sent side by side with the same credentials shared one GroupWise login and all learn
  // its refusal: it counts once, or a client still holding a changed password would throttle its
  // user (and the new password) with a single burst.
  const auto known = refusedKeys_.find(key);
  if (known != refusedKeys_.end() && now - known->second < settings_.refusedCredentials) return;
  if (known == refusedKeys_.end())
    makeRoom(refusedKeys_, [&](TimePoint at) { return now - at >= settings_.refusedCredentials; },
             [](TimePoint at) { return at; });
  refusedKeys_[key] = now;

  auto entry = users_.find(user);
  if (entry != users_.end() && now - entry->second.windowStart >= settings_.window) {
    users_.erase(entry);
    entry = users_.end();
  }
  if (entry == users_.end()) {
    makeRoom(users_, [&](const User& u) { return now - u.windowStart >= settings_.window; },
             [](const User& u) { return u.windowStart; });
    // The new window starts at this refusal, which the line below counts as its first.
    entry = users_.emplace(user, User{now}).first;
  }
  ++entry->second.refusals;
}

// Counts table entries, not logins: underWay_ adds one for each user with pending keys, however
// many there are.
std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return users_.size() + refusedKeys_.size() + goodKeys_.size() + underWay_.size();
}

// Called with the mutex held, before an insertion into a full table: drops the expired entries,
// and when none had expired the oldest quarter, so the work stays linear over many insertions.
template <class Value, class Expired, class Age>
void LoginThrottle::makeRoom(std::unordered_map<std::string, Value>& table, Expired expired, Age age) {
  if (table.size() < settings_.maxEntries) return;
  std::erase_if(table, [&](const auto& entry) { return expired(entry.second); });
  if (table.size() < settings_.maxEntries) return;
  std::vector<TimePoint> ages;
  ages.reserve(table.size());
  for (const auto& entry : table) ages.push_back(age(entry.second));
  // With 1000 entries the cut is at index 250, and entries strictly older than the one there go,
  // at most 250. Entries of the same age as the cut stay, so equal ages may free nothing.
  auto cut = ages.begin() + static_cast<std::ptrdiff_t>(ages.size() / 4);
  std::nth_element(ages.begin(), cut, ages.end());
  const TimePoint oldestKept = *cut;
  std::erase_if(table, [&](const auto& entry) { return age(entry.second) < oldestKept; });
  // All of one age: make room anyway.
  if (table.size() >= settings_.maxEntries) table.erase(table.begin());
}

}  // namespace kw
