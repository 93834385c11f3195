// The GroupWise free/busy query: open a free/busy session on the POA for a list of addresses and
// a window, poll it until GroupWise has answered for everyone (or twelve polls were made), and
// close it again in a task of its own.
#pragma once

#include "groupwise/limits.hpp"
#include "groupwise/session_fwd.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kw {

// One busy period as GroupWise reports it; `end` is always later than `start`.
struct GWBusyBlock {
  TimePoint start;
  TimePoint end;
  std::string level;    // GroupWise accept level, trimmed; "Busy" when the block names none
  std::string subject;  // trimmed; "" when GroupWise reveals none
};

// The blocks of every user GroupWise answered for, by lower-cased address, in answer order. An
// address GroupWise answered without usable blocks has an empty list; one it did not answer for
// has no entry.
using GWFreeBusy = std::map<std::string, std::vector<GWBusyBlock>>;

// What one run of polls collects, and when it is done. Kept apart from the network so that the
// rules can be checked answer by answer.
class FreeBusyPolls {
 public:
  static constexpr int maxPolls = limits::freeBusyPolls;

  explicit FreeBusyPolls(std::size_t requestedAddresses) : requested_(requestedAddresses) {}

  // Adds the users and blocks of one getFreeBusy answer (its response element).
  void merge(const XMLNode& answer);
  // After the poll just merged (`polls` made so far, the first counts 1): whether to stop.
  bool finished(const XMLNode& answer, int polls) const;
  // The wait before poll number `next` (2 to 12): 250 ms after each of the first three polls,
  // 750 ms after the others.
  static std::chrono::milliseconds waitBefore(int next);

  GWFreeBusy& result() { return result_; }

 private:
  std::size_t requested_;
  GWFreeBusy result_;
};

namespace gw {

// Waits between two polls. The default sleeps on a timer of the caller's executor, so a
// cancelled caller stops waiting (operation_aborted); tests hand in one that takes no time.
using Sleeper = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
asio::awaitable<void> sleepOnTimer(std::chrono::milliseconds duration);

// The query. Addresses go out as given (case kept, duplicates and empty ones included). Throws
// what the calls throw, invalidResponse when GroupWise opens no free/busy session, and the error
// of an interrupted wait; once the session was opened it is closed on every way out.
asio::awaitable<GWFreeBusy> freeBusy(GroupWiseSession& session, std::vector<std::string> emails, TimePoint from,
                                     TimePoint to, Sleeper sleep = sleepOnTimer);

}  // namespace gw

}  // namespace kw
