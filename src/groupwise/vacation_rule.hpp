// The GroupWise vacation rule: the user's automatic reply, one rule of type VacationRule in the
// rule list. Read it, and write it back (changing the existing rule or creating one).
#pragma once

#include "groupwise/session_fwd.hpp"

#include <optional>
#include <string>

namespace kw {

struct GWVacationRule {
  std::optional<std::string> id;  // none for a rule GroupWise does not hold yet
  bool enabled = false;
  std::string subject;
  std::string message;  // plain text
  bool replyToExternal = false;
  std::optional<TimePoint> start;  // first day of the absence (local midnight)
  std::optional<TimePoint> end;    // last day of the absence

  // The first vacation rule of a getRuleList answer (its response element); the empty rule
  // when there is none.
  static GWVacationRule read(const XMLNode& answer);
};

namespace gw {

asio::awaitable<GWVacationRule> vacationRule(GroupWiseSession& session);

// Writes the rule: modifyItemRequest when it has a non-empty id, else createItemRequest (a rule
// named "Vacation Rule"). The dates go out as days of the host's zone, only when both are set;
// a changed rule without them has GroupWise's stored dates deleted, since leaving them out
// would keep the old window.
asio::awaitable<void> saveVacationRule(GroupWiseSession& session, GWVacationRule rule);

// The body of that request (for tests and the request log).
std::string vacationRuleRequestBody(const GWVacationRule& rule);

}  // namespace gw

}  // namespace kw
