// The availability service: GetUserAvailabilityRequest (free/busy times of a list of mailboxes,
// from the GroupWise free/busy query) and the out-of-office operations Get/SetUserOofSettings
// (from the GroupWise vacation rule). Made per request from the session alone.
//
// Unlike the other services it writes its answers without prefixes: the root element declares
// the EWS messages namespace as default namespace, and the elements of the types namespace
// declare that one again. Failures are answered inside the answer, except an expired GroupWise
// session during a read, which is thrown so that the endpoint logs in again and repeats the
// operation (the reads are safe to repeat).
#pragma once

#include "ews/limits.hpp"
#include "ews/request_time_zone.hpp"
#include "ews/request_times.hpp"
#include "groupwise/free_busy.hpp"
#include "groupwise/vacation_rule.hpp"
#include "platform/xml_tree.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw {

struct EWSRequest;

class EWSAvailability {
 public:
  static constexpr std::string_view messagesNamespace =
      "xmlns=\"http://schemas.microsoft.com/exchange/services/2006/messages\"";
  static constexpr std::string_view typesNamespace =
      "xmlns=\"http://schemas.microsoft.com/exchange/services/2006/types\"";
  // Mailboxes one GetUserAvailability may ask for, as Exchange allows.
  static constexpr std::size_t maxMailboxes = limits::availabilityMailboxes;

  // `sleep` waits between two free/busy polls (tools that run without a clock hand in one that
  // takes no time).
  explicit EWSAvailability(std::shared_ptr<GroupWiseSession> session, gw::Sleeper sleep = gw::sleepOnTimer)
      : session_(std::move(session)), sleep_(std::move(sleep)) {}
  explicit EWSAvailability(const EWSRequest& request);

  // Each takes the operation element (which must outlive the call) and returns the response
  // element. They throw only GroupWise's invalid-session error of a read.
  asio::awaitable<std::string> getUserAvailability(const XMLNode& request);
  asio::awaitable<std::string> getOof(const XMLNode& request);  // the caller's own settings; another mailbox is refused
  asio::awaitable<std::string> setOof(const XMLNode& request);

  // --- The rules behind the answers, for tests ---

  // The address of each MailboxData (MailboxDataArray/MailboxData/Email/Address, trimmed), in
  // request order; none for one without Email or Address.
  static std::vector<std::optional<std::string>> requestedAddresses(const XMLNode& request);
  // The window of FreeBusyViewOptions/TimeWindow: a time with an offset is that moment, one
  // without is read in `zone`; a missing or unreadable start is `now`, a missing or unreadable
  // end seven days after the start.
  static std::pair<TimePoint, TimePoint> window(const XMLNode& request, const RequestTimeZone& zone, TimePoint now);
  // The EWS BusyType of a GroupWise accept level (any case); "Busy" for anything unknown.
  static std::string_view busyType(std::string_view level);
  // An element written back as XML without attributes and prefixes, texts trimmed and escaped,
  // without recursion; none when the text would pass `limit` bytes.
  static std::optional<std::string> serialize(const XMLNode& element, std::size_t limit);

  // The OofState of a rule: "Disabled", "Enabled", or "Scheduled" when it has a start.
  static std::string_view oofState(const GWVacationRule& rule);
  // The rule as SetUserOofSettings leaves it, from the rule GroupWise holds and the request's
  // UserOofSettings.
  static GWVacationRule changedRule(GWVacationRule rule, const XMLNode& settings,
                                    const RequestZone& zone = std::nullopt);
  // The Duration of "Scheduled" settings: both times, or none when one is missing or unreadable.
  // Times without an offset are read in `zone` (the request's TimeZoneContext).
  static std::optional<std::pair<TimePoint, TimePoint>> duration(const XMLNode& settings,
                                                                 const RequestZone& zone = std::nullopt);

 private:
  // Throws `error` when it is GroupWise's invalid session (53505); returns otherwise.
  static void rethrowExpiredSession(const std::exception_ptr& error);
  std::string freeBusyResponse(const std::optional<std::string>& address, const GWFreeBusy& found,
                               const RequestTimeZone& zone, const std::string& zoneXML) const;
  // GroupWise answers a mailbox under its user's own address, so one asked for by an alias would
  // find nothing. While GroupWise answered for a user no requested address names, each requested
  // address without an answer is resolved through the directory; the answer of the user it
  // resolves to is entered under it. A failed lookup leaves that mailbox without data.
  asio::awaitable<void> addAliases(GWFreeBusy& found, const std::vector<std::string>& emails) const;

  std::shared_ptr<GroupWiseSession> session_;
  gw::Sleeper sleep_ = gw::sleepOnTimer;
  RequestZone timeZone_;  // the request's TimeZoneContext
};

}  // namespace kw
