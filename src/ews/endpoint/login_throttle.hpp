// Failed logins, remembered. Without this, every guess at a password through the gateway would
// cost GroupWise one login (and soon trip its account lockout for the real user). Credentials
// GroupWise has just refused, and every credential of a user name that has been refused too
// often, are refused here without asking GroupWise. Credentials GroupWise accepted stay usable,
// so someone guessing never locks out a user who is logged in. Logins still under way count
// too: a burst of guesses sent side by side cannot slip past the limit before GroupWise has
// refused any of them. A login is under way from when its request's body has arrived, not
// before: slow uploads would otherwise lock a user out without GroupWise ever being asked.
//
// Refusals are counted per user and client address: a guesser at one address throttles the
// user there, while the user's other addresses keep logging in up to a bound for the user as a
// whole that is several times higher. After a restart nobody is known good, and a guesser must
// not lock everyone out of an account.
//
// A user name counts for the user a guess finally reaches, as GroupWise compares names (blanks
// around it and letter case aside): "anna@x" is tried as "anna" too when GroupWise refuses it,
// so its refusals count against "anna", and changing what follows the "@" or padding the name
// gains a guesser nothing. Only GroupWise's refusals of the credentials count; a login that
// failed with another GroupWise status is held back for a few seconds only.
//
// All state sits behind one mutex held only for a few map operations; the tables are bounded in
// entries, and a user name is held as its digest, so a flood of made-up (and long) user names
// cannot grow them without limit.
#pragma once

#include "ews/limits.hpp"

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kw {

struct LoginThrottleSettings {
  // Credentials (one pool key) GroupWise refused are refused here for this long.
  std::chrono::steady_clock::duration refusedCredentials = limits::refusedLogin;
  // Credentials whose login failed with a GroupWise status that does not say they are wrong
  // (GroupWise busy, say) are asked again after this long. Not counted as refusals.
  std::chrono::steady_clock::duration unclearRefusal = limits::unclearLogin;
  // A user name refused this often within one window from one client address is throttled at
  // that address until the window ends.
  std::size_t refusalsPerWindow = limits::refusalsPerAddress;
  // A user name refused this often within one window from all addresses together is throttled
  // at every address until the window ends.
  std::size_t userRefusalsPerWindow = limits::refusalsPerUser;
  std::chrono::steady_clock::duration window = limits::refusalWindow;
  // How long credentials GroupWise accepted stay known good.
  std::chrono::steady_clock::duration knownGood = limits::knownGoodLogin;
  // Entries per table; beyond it expired entries go first, then the oldest.
  std::size_t maxEntries = limits::throttleEntries;
};

class LoginThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Printer = std::function<void(std::string_view line)>;

  using Settings = LoginThrottleSettings;
  // Where refusals are counted: the user (everywhere) and the user at one client address.
  struct Scopes {
    std::string user;
    std::string address;
    bool empty() const { return user.empty(); }
  };

  explicit LoginThrottle(Settings settings = {}, Clock clock = std::chrono::steady_clock::now, Printer print = nullptr);

  // One login the throttle let through, counted as under way until `learn` takes it (or it is
  // destroyed, when the request ends without an outcome). The throttle must outlive it.
  class Attempt {
   public:
    Attempt() = default;
    Attempt(Attempt&& other) noexcept { *this = std::move(other); }
    Attempt& operator=(Attempt&& other) noexcept;
    ~Attempt() { release(); }
    explicit operator bool() const { return allowed_; }
    // Let through as credentials GroupWise accepted lately (the session pool's logins of other
    // credentials are bounded, see SessionPoolSettings::unknownLogins).
    bool knownGood() const { return allowed_ && knownGood_; }

   private:
    friend class LoginThrottle;
    void release();
    LoginThrottle* throttle_ = nullptr;  // set while the attempt is counted as under way
    std::string username_;
    std::string address_;
    Scopes scopes_;  // empty for credentials known good
    std::string key_;
    bool allowed_ = false;
    bool screened_ = false;  // passed screen() only: admit() still has to count it
    bool knownGood_ = false;
  };

  // Whether GroupWise may be asked to log in with these credentials from the client at
  // `clientAddress` now (the attempt is false when not). `key` identifies the credentials (the
  // session pool's key). Distinct credentials of one user under way count like refusals, since
  // any of them may be refused; the same credentials sent side by side share one GroupWise login
  // and count once. A user throttled for too many refusals is named in one printed line per
  // window, with the address when it is throttled there only.
  [[nodiscard]] Attempt admit(std::string_view username, const std::string& key, std::string_view clientAddress = {});

  // The same decision in two steps, for a request whose body comes between the credentials and
  // the login. screen() refuses credentials GroupWise has just refused and those of a throttled
  // user (as admit() does), but counts nothing as under way: a body can take hours to arrive at
  // the server's least rate, and slow uploads of wrong passwords must not hold back the user's
  // right one. admit(screened) then decides again, now counting the login as under way, and
  // says whether the login may go ahead; credentials screen() found known good (nearly every
  // request) it leaves as they are.
  [[nodiscard]] Attempt screen(std::string_view username, const std::string& key, std::string_view clientAddress = {});
  [[nodiscard]] bool admit(Attempt& screened) {
    if (screened.screened_) screened = decide(screened.username_, screened.key_, screened.address_, true);
    return static_cast<bool>(screened);
  }

  // What came of the attempt's login: no failure means accepted; GroupWise's refusal of the
  // credentials (isCredentialRefusal) is counted against them, the user name and the address,
  // once while the credentials are remembered as refused (side by side, they all learn one
  // refusal); another GroupWise status holds the credentials back for unclearRefusal, uncounted;
  // any other failure (GroupWise unreachable, say) says nothing about the credentials and is not
  // counted. The attempt is no longer under way afterwards.
  void learn(Attempt attempt, const std::exception_ptr& failure);
  void accepted(const std::string& key);

  // The number of entries held (for tests of the bound).
  std::size_t size() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  // The refusals of one scope within its window.
  struct Refusals {
    TimePoint windowStart;
    std::size_t count = 0;
    bool reported = false;  // the throttle line of this window has been printed
  };
  struct Refused {
    TimePoint until;           // asked again from then on
    bool credentials = false;  // GroupWise refused the credentials (not only: failed)
  };

  // The key of the user a login with this name guesses at (see the top of the file).
  static std::string userKey(std::string_view username);
  // The name of that user as a throttle line shows it: lower-cased and cut short.
  static std::string shownUser(std::string_view username);
  static Scopes scopesOf(std::string_view username, std::string_view clientAddress);
  // admit() and screen(); only with `countUnderWay` is the attempt counted as under way.
  Attempt decide(std::string_view username, const std::string& key, std::string_view clientAddress, bool countUnderWay);
  // Counts GroupWise's refusal of the credentials `key` against them and `scopes`.
  void refused(const Scopes& scopes, const std::string& key);
  // Holds back credentials whose login failed for a reason GroupWise did not make clear.
  void failedUnclearly(const std::string& key);
  void finish(const Scopes& scopes, const std::string& key);
  template <class Value, class Expired, class Age>
  void makeRoom(std::unordered_map<std::string, Value>& table, Expired expired, Age age);

  Settings settings_;
  Clock clock_;
  Printer print_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Refusals> refusals_;    // by scope (Scopes)
  std::unordered_map<std::string, Refused> refusedKeys_;  // credentials held back
  std::unordered_map<std::string, TimePoint> goodKeys_;   // when GroupWise last accepted it
  // Logins under way with credentials not known good: scope -> key -> attempts. Bounded by the
  // requests in flight, which the server bounds.
  std::unordered_map<std::string, std::unordered_map<std::string, std::size_t>> underWay_;
};

}  // namespace kw
