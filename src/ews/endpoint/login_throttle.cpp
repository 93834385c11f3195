/*
 * Decides whether a login may go to GroupWise, judging by how earlier logins with the same
 * credentials or for the same user ended. A caller gets an Attempt from admit, or from screen with
 * an admission later, runs the login and hands the Attempt and its outcome to learn, which updates
 * the tables the next decision reads. Credentials have their own good and refused entries, while
 * refusals are counted per user and per user at an address. Different credentials under way count
 * as possible refusals, so a parallel burst is held to the limit too. One mutex guards the tables.
 */
#include "ews/endpoint/login_throttle.hpp"

#include "groupwise/groupwise_error.hpp"
#include "groupwise/session_pool.hpp"
#include "platform/output_line.hpp"
#include "platform/text.hpp"
#include "platform/tls.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace kw {

LoginThrottle::LoginThrottle(Settings settings, Clock clock, Printer print)
    : settings_(settings), clock_(std::move(clock)), print_(std::move(print)) {
  // An empty printer is replaced here, so decide can call print_ without a check.
  if (!print_) print_ = [](std::string_view line) { printOutputLine(line); };
}

namespace {

// Counting and printing both take the user's name from here, so the printed name matches the
// counted one. When SessionPool derives a fallback name, that name is counted instead of the one
// given.
std::string guessedUser(std::string_view username) {
  const std::string fallback = SessionPool::fallbackUserName(username);
  return SessionPool::comparedName(fallback.empty() ? username : std::string_view(fallback));
}

}  // namespace

// The hash gives table keys of one fixed length, however long the name in the request is.
std::string LoginThrottle::userKey(std::string_view username) { return net::sha256Hex(guessedUser(username)); }

// The cut at 64 characters keeps an overlong name from filling the output line.
std::string LoginThrottle::shownUser(std::string_view username) {
  return std::string(firstCharacters(guessedUser(username), 64));
}

LoginThrottle::Scopes LoginThrottle::scopesOf(std::string_view username, std::string_view clientAddress) {
  Scopes scopes{userKey(username), {}};
  // The address scope is this user at this address, not the address for all users. The hex hash
  // holds no space, so the separator is unambiguous.
  scopes.address = scopes.user + ' ' + std::string(clientAddress);
  return scopes;
}

LoginThrottle::Attempt LoginThrottle::admit(std::string_view username, const std::string& key,
                                            std::string_view clientAddress) {
  return decide(username, key, clientAddress, true);
}

// Checks without counting the login as under way, for callers that still have work to do first;
// the attempt must be admitted before the login starts.
LoginThrottle::Attempt LoginThrottle::screen(std::string_view username, const std::string& key,
                                             std::string_view clientAddress) {
  return decide(username, key, clientAddress, false);
}

LoginThrottle::Attempt LoginThrottle::decide(std::string_view username, const std::string& key,
                                             std::string_view clientAddress, bool countUnderWay) {
  const TimePoint now = clock_();
  Attempt attempt;
  attempt.username_ = username;
  attempt.address_ = clientAddress;
  attempt.key_ = key;
  {
    // Credentials known good (nearly every request) pass without their user's count.
    std::lock_guard lock(mutex_);
    // A key can be in both tables, because failedUnclearly leaves the good entry in place; the
    // refused entry then wins. This early return leaves scopes_ empty and throttle_ unset: nothing
    // was counted, so nothing has to be released.
    const auto good = goodKeys_.find(key);
    if (good != goodKeys_.end() && now - good->second < settings_.knownGood && !refusedKeys_.contains(key)) {
      attempt.allowed_ = true;
      attempt.knownGood_ = true;
      return attempt;
    }
  }
  attempt.scopes_ = scopesOf(username, clientAddress);
  // The user everywhere, then the user at this address: each with its bound.
  struct Scope {
    // Refers to the strings inside attempt.scopes_, so attempt must not be moved from while these
    // scopes are in use.
    const std::string& name;
    std::size_t limit;
    std::size_t refusals = 0;
    bool throttled = false;
  };
  std::array<Scope, 2> scopes = {Scope{attempt.scopes_.user, settings_.userRefusalsPerWindow},
                                 Scope{attempt.scopes_.address, settings_.refusalsPerWindow}};
  // Lines are collected under the mutex and printed after it is released, so slow output does not
  // hold up other logins.
  std::vector<std::string> report;
  {
    std::lock_guard lock(mutex_);
    bool throttled = false;
    for (Scope& scope : scopes) {
      auto entry = refusals_.find(scope.name);
      // A window runs from its first refusal and lapses as a whole, count and reported mark
      // together; later refusals do not extend it.
      if (entry != refusals_.end() && now - entry->second.windowStart >= settings_.window) {
        refusals_.erase(entry);
        entry = refusals_.end();
      }
      scope.refusals = entry != refusals_.end() ? entry->second.count : 0;
      scope.throttled = scope.refusals >= scope.limit;
      throttled = throttled || scope.throttled;
    }

    bool refuse = false;
    if (auto refusedAt = refusedKeys_.find(key); refusedAt != refusedKeys_.end()) {
      if (now < refusedAt->second.until) refuse = true;
      else refusedKeys_.erase(refusedAt);
    }
    // Looked up again because the mutex was free in between and another request may have changed
    // the tables. A key known good here passes even when its user is throttled.
    const auto good = goodKeys_.find(key);
    const bool knownGood = good != goodKeys_.end() && now - good->second < settings_.knownGood;
    if (!refuse && !knownGood && !countUnderWay) {
      refuse = throttled;
      attempt.screened_ = !refuse;
    } else if (!refuse && !knownGood) {
      // Credentials already under way share that login; other ones may each be refused.
      refuse = throttled;
      for (const Scope& scope : scopes) {
        auto pending = underWay_.find(scope.name);
        // The same key already under way adds no new risk to this scope. Otherwise, with a limit
        // of 5 and 3 refusals, one other key under way gives 4 and passes, while two give 5 and
        // refuse.
        if (pending == underWay_.end() || pending->second.contains(key)) continue;
        refuse = refuse || scope.refusals + pending->second.size() >= scope.limit;
      }
      if (!refuse) {
        // Counted in both scopes or in neither; setting throttle_ is what makes release undo it
        // later.
        for (const Scope& scope : scopes) ++underWay_[scope.name][key];
        attempt.throttle_ = this;
      }
    }
    attempt.allowed_ = !refuse;
    if (!refuse) return attempt;
    // Credentials just refused are refused again quietly (GroupWise's refusal was printed); a
    // throttled user is named once per window and scope.
    for (const Scope& scope : scopes) {
      auto entry = refusals_.find(scope.name);
      // Only a scope at its limit by actual refusals is reported; a refusal caused by logins under
      // way stays quiet. The exchange sets the mark as it tests it, so the next refusal in this
      // window prints nothing.
      if (!scope.throttled || entry == refusals_.end() || std::exchange(entry->second.reported, true)) continue;
      const bool everywhere = &scope == &scopes.front() || clientAddress.empty();
      report.push_back("Anmeldungen für " + shownUser(username) +
                       (everywhere ? std::string() : " von " + std::string(clientAddress)) +
                       " gedrosselt: zu viele abgelehnte Anmeldungen");
    }
  }
  for (const auto& line : report) print_(line);
  return attempt;
}

// Undoes one admission. Two requests with the same key bring its count to 2, and the key goes only
// with the second finish. Emptied scopes are erased, as makeRoom is not applied to this table.
void LoginThrottle::finish(const Scopes& scopes, const std::string& key) {
  std::lock_guard lock(mutex_);
  for (const std::string* scope : {&scopes.user, &scopes.address}) {
    auto pending = underWay_.find(*scope);
    if (pending == underWay_.end()) continue;
    auto count = pending->second.find(key);
    if (count != pending->second.end() && --count->second == 0) pending->second.erase(count);
    if (pending->second.empty()) underWay_.erase(pending);
  }
}

LoginThrottle::Attempt& LoginThrottle::Attempt::operator=(Attempt&& other) noexcept {
  if (this != &other) {
    // The count held so far is given back before its scopes and key are overwritten. Taking
    // throttle_ out of other leaves one owner, so the moved count is released once.
    release();
    throttle_ = std::exchange(other.throttle_, nullptr);
    username_ = std::move(other.username_);
    address_ = std::move(other.address_);
    scopes_ = std::move(other.scopes_);
    key_ = std::move(other.key_);
    allowed_ = std::exchange(other.allowed_, false);
    screened_ = std::exchange(other.screened_, false);
    knownGood_ = std::exchange(other.knownGood_, false);
  }
  return *this;
}

void LoginThrottle::Attempt::release() {
  // throttle_ is cleared before finish runs, so a second release does nothing.
  if (throttle_) std::exchange(throttle_, nullptr)->finish(scopes_, key_);
}

// Sorts the outcome: success and credential refusals update the tables for good or ill, another
// GroupWise status holds back just these credentials, and other failures, such as a broken
// connection, change no table.
void LoginThrottle::learn(Attempt attempt, const std::exception_ptr& failure) {
  if (!attempt) return;
  if (!failure) {
    accepted(attempt.key_);
    return;
  }
  if (isCredentialRefusal(failure)) {
    // An attempt passed as known good carries no scopes, so they are worked out only now that its
    // refusal must be counted.
    refused(attempt.scopes_.empty() ? scopesOf(attempt.username_, attempt.address_) : attempt.scopes_, attempt.key_);
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const GroupWiseError& e) {
    if (e.kind() == GroupWiseError::Kind::status) failedUnclearly(attempt.key_);
  } catch (...) {
  }
}

// Clears the hold on these credentials and restarts their good period, but leaves the user's
// refusal counts as they are.
void LoginThrottle::accepted(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  refusedKeys_.erase(key);
  if (!goodKeys_.contains(key))
    makeRoom(
        goodKeys_, [&](TimePoint at) { return now - at >= settings_.knownGood; }, [](TimePoint at) { return at; });
  goodKeys_[key] = now;
}

void LoginThrottle::refused(const Scopes& scopes, const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  goodKeys_.erase(key);
  // Requests sent side by side with the same credentials shared one GroupWise login and all learn
  // its refusal: it counts once, or a client still holding a changed password would throttle its
  // user (and the new password) with a single burst.
  const auto known = refusedKeys_.find(key);
  // Only a hold from a real credential refusal ends here. After an unclear failure the refusal is
  // still counted, and the entry is replaced by one with the full hold.
  if (known != refusedKeys_.end() && now < known->second.until && known->second.credentials) return;
  if (known == refusedKeys_.end())
    makeRoom(
        refusedKeys_, [&](const Refused& r) { return now >= r.until; }, [](const Refused& r) { return r.until; });
  refusedKeys_[key] = Refused{now + settings_.refusedCredentials, true};

  for (const std::string* scope : {&scopes.user, &scopes.address}) {
    auto entry = refusals_.find(*scope);
    if (entry != refusals_.end() && now - entry->second.windowStart >= settings_.window) {
      refusals_.erase(entry);
      entry = refusals_.end();
    }
    if (entry == refusals_.end()) {
      // Room is made before the insertion, since makeRoom may erase entries; entry is end() at
      // this point, so no iterator in use is lost.
      makeRoom(
          refusals_, [&](const Refusals& r) { return now - r.windowStart >= settings_.window; },
          [](const Refusals& r) { return r.windowStart; });
      entry = refusals_.emplace(*scope, Refusals{now}).first;
    }
    ++entry->second.count;
  }
}

// Holds the key for unclearRefusal without touching the user's counts, as the status did not say
// that the credentials were wrong.
void LoginThrottle::failedUnclearly(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  const auto known = refusedKeys_.find(key);
  if (known != refusedKeys_.end() && now < known->second.until) return;  // held back already
  if (known == refusedKeys_.end())
    makeRoom(
        refusedKeys_, [&](const Refused& r) { return now >= r.until; }, [](const Refused& r) { return r.until; });
  refusedKeys_[key] = Refused{now + settings_.unclearRefusal, false};
}

std::size_t LoginThrottle::size() const {
  std::lock_guard lock(mutex_);
  return refusals_.size() + refusedKeys_.size() + goodKeys_.size() + underWay_.size();
}

// Called with the mutex held, before an insertion into a full table: drops the expired entries,
// and when none had expired the oldest quarter, so the work stays linear over many insertions.
template <class Value, class Expired, class Age>
void LoginThrottle::makeRoom(std::unordered_map<std::string, Value>& table, Expired expired, Age age) {
  // maxEntries must be at least 1, because the cut below reads an element.
  if (table.size() < settings_.maxEntries) return;
  std::erase_if(table, [&](const auto& entry) { return expired(entry.second); });
  if (table.size() < settings_.maxEntries) return;
  std::vector<TimePoint> ages;
  ages.reserve(table.size());
  for (const auto& entry : table) ages.push_back(age(entry.second));
  // With 8 entries aged 1 to 8, cut is index 2 and oldestKept is 3, so the entries aged 1 and 2 go
  // and 6 remain. Entries as old as the cut stay, so ties can leave the table full.
  auto cut = ages.begin() + static_cast<std::ptrdiff_t>(ages.size() / 4);
  std::nth_element(ages.begin(), cut, ages.end());
  const TimePoint oldestKept = *cut;
  std::erase_if(table, [&](const auto& entry) { return age(entry.second) < oldestKept; });
  // All of one age: make room anyway.
  if (table.size() >= settings_.maxEntries) table.erase(table.begin());
}

}  // namespace kw
