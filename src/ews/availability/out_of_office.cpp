// GetUserOofSettingsRequest and SetUserOofSettingsRequest: the automatic reply, kept in the
// GroupWise vacation rule.
#include "ews/availability/availability.hpp"

#include "platform/error_text.hpp"
#include "ews/request_times.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/groupwise_error.hpp"
#include "groupwise/session.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/local_time.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace kw {

namespace {

std::optional<std::string> trimmedChildText(const XMLNode* node, std::string_view name) {
  const XMLNode* child = node ? node->child(name) : nullptr;
  if (!child) return std::nullopt;
  return std::string(trimWhitespaceAndNewlines(child->text));
}

std::optional<std::string> replyText(const XMLNode& settings, std::string_view reply) {
  return trimmedChildText(settings.child(reply), "Message");
}

// An answer that holds only its response message.
std::string messageAnswer(std::string_view element, std::string_view messageClass, std::string_view inner) {
  std::string out = "<";
  out += element;
  out += " ";
  out += EWSAvailability::messagesNamespace;
  out += "><ResponseMessage ResponseClass=\"";
  out += messageClass;
  out += "\">";
  out += inner;
  out += "</ResponseMessage></";
  out += element;
  out += ">";
  return out;
}

std::string errorAnswer(std::string_view element, std::string_view text, std::string_view code) {
  return messageAnswer(
      element, "Error",
      "<MessageText>" + xmlEscape(text) + "</MessageText><ResponseCode>" + std::string(code) + "</ResponseCode>");
}

std::string setAnswer(std::string_view messageClass, std::string_view inner) {
  return messageAnswer("SetUserOofSettingsResponse", messageClass, inner);
}

std::string setError(std::string_view text, std::string_view code) {
  return errorAnswer("SetUserOofSettingsResponse", text, code);
}

std::string getError(std::string_view text, std::string_view code) {
  return errorAnswer("GetUserOofSettingsResponse", text, code);
}

// The rule GroupWise holds, or the error of reading it.
struct RuleRead {
  GWVacationRule rule;
  std::exception_ptr failure;
};

asio::awaitable<RuleRead> readRule(std::shared_ptr<GroupWiseSession> session) {
  RuleRead read;
  try {
    read.rule = co_await gw::vacationRule(*session);
  } catch (...) {
    read.failure = std::current_exception();
  }
  co_return read;
}

// Whether `resolved`, a user GroupWise resolved an address to, is the session's user: the same id
// when both carry one, else the same address.
bool isSessionUser(const GWResolvedAddress& resolved, const GroupWiseSession& session) {
  if (!session.uuid().empty() && !resolved.uuid.empty()) return resolved.uuid == session.uuid();
  return !session.email().empty() && unicodeLower(resolved.email) == unicodeLower(session.email());
}

// Whether the mailbox a request names is the session's own, or the error of asking GroupWise.
struct MailboxCheck {
  bool own = false;
  std::exception_ptr failure;
};

// Outlook names the address the user gave Autodiscover, which need not be the one GroupWise
// reported at login (an alias, another form of it, or none reported at all). An address other
// than the reported one is the user's own when GroupWise resolves it to the user.
asio::awaitable<MailboxCheck> checkOwnMailbox(std::shared_ptr<GroupWiseSession> session, std::string named) {
  MailboxCheck check;
  const std::string& email = session->email();
  // Nothing named, or the reported address. Without an address or id from the login nothing tells
  // this user's mailbox from another's, and the save changes the caller's own rule whatever the
  // request names, so that is accepted too.
  if (named.empty() || (email.empty() && session->uuid().empty()) ||
      (!email.empty() && unicodeLower(named) == unicodeLower(email))) {
    check.own = true;
    co_return check;
  }
  std::vector<GWResolvedAddress> resolved;
  try {
    resolved = co_await gw::resolve(*session, named);
  } catch (...) {
    check.failure = std::current_exception();
  }
  if (check.failure) co_return check;
  check.own = std::any_of(resolved.begin(), resolved.end(),
                          [&](const GWResolvedAddress& r) { return isSessionUser(r, *session); });
  // A user GroupWise knows no address of can only have typed one GroupWise does not know either;
  // such an address names no other user's mailbox.
  if (email.empty() && resolved.empty()) check.own = true;
  co_return check;
}

// Why a request that names a mailbox is refused: another user's mailbox (`denied`), or a
// failure of asking GroupWise who it is. None for the session's own mailbox. Throws GroupWise's
// invalid-session error.
struct Refusal {
  std::string text;
  std::string_view code;
};

asio::awaitable<std::optional<Refusal>> otherMailboxRefusal(std::shared_ptr<GroupWiseSession> session,
                                                            const XMLNode& request, std::string_view denied) {
  std::string named = trimmedChildText(request.child("Mailbox"), "Address").value_or("");
  MailboxCheck check = co_await checkOwnMailbox(std::move(session), std::move(named));
  if (check.failure) {
    if (isExpiredSession(check.failure)) std::rethrow_exception(check.failure);
    co_return Refusal{"GroupWise: " + errorText(check.failure), "ErrorInternalServerError"};
  }
  if (!check.own) co_return Refusal{std::string(denied), "ErrorAccessDenied"};
  co_return std::nullopt;
}

}  // namespace

std::string_view EWSAvailability::oofState(const GWVacationRule& rule) {
  if (!rule.enabled) return "Disabled";
  return rule.start ? "Scheduled" : "Enabled";
}

std::optional<std::pair<TimePoint, TimePoint>> EWSAvailability::duration(const XMLNode& settings,
                                                                         const RequestZone& zone) {
  const XMLNode* duration = settings.child("Duration");
  auto startText = trimmedChildText(duration, "StartTime");
  auto endText = trimmedChildText(duration, "EndTime");
  auto start = startText ? requestTime(*startText, zone) : std::nullopt;
  auto end = endText ? requestTime(*endText, zone) : std::nullopt;
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

GWVacationRule EWSAvailability::changedRule(GWVacationRule rule, const XMLNode& settings, const RequestZone& zone) {
  const std::string state = trimmedChildText(&settings, "OofState").value_or("Disabled");
  rule.enabled = state != "Disabled";
  rule.replyToExternal = trimmedChildText(&settings, "ExternalAudience").value_or("None") != "None";

  // GroupWise keeps one text for everyone: the external reply when outsiders get it and it says
  // something, else the internal one. An empty external reply never empties the text, and a
  // request without either text keeps the stored one.
  auto internal = replyText(settings, "InternalReply");
  auto external = replyText(settings, "ExternalReply");
  if (external && external->empty()) external.reset();
  std::optional<std::string> text = external && (rule.replyToExternal || !internal) ? external : internal;
  if (text) rule.message = text->find('<') != std::string::npos ? plainFromHTML(*text) : std::move(*text);

  if (rule.subject.empty()) rule.subject = "Abwesenheitsnotiz";
  rule.start.reset();
  rule.end.reset();
  if (state == "Scheduled") {
    if (auto window = duration(settings, zone)) {
      // EWS ends the absence at the moment the replies stop, GroupWise at the last day they are
      // sent on: an end at midnight (or any moment) closes the day before it.
      const auto [start, end] = *window;
      rule.start = start;
      rule.end = end > start ? end - std::chrono::seconds(1) : end;
    }
  }
  return rule;
}

asio::awaitable<std::string> EWSAvailability::getOof(const XMLNode& request) {
  // The session reads only its own rule: another user's mailbox is refused rather than answered
  // with the caller's settings.
  auto refusal = co_await otherMailboxRefusal(session_, request,
                                              "Nur die eigenen Abwesenheitseinstellungen lassen sich lesen.");
  if (refusal) co_return getError(refusal->text, refusal->code);

  RuleRead read = co_await readRule(session_);
  const GWVacationRule& rule = read.rule;
  if (read.failure) {
    rethrowExpiredSession(read.failure);
    co_return getError("Abwesenheitsregel nicht lesbar.", "ErrorInternalServerError");
  }
  std::string out = "<GetUserOofSettingsResponse ";
  out += messagesNamespace;
  out += ">";

  const TimePoint now = std::chrono::system_clock::now();
  // The rule's end is the last day of the absence; the replies stop where the next local day
  // begins.
  TimePoint end = now + std::chrono::days(1);
  if (rule.end) end = nextLocalMidnight(*rule.end).value_or(*rule.end);
  const std::string message = xmlEscape(rule.message);
  out +=
      "<ResponseMessage ResponseClass=\"Success\"><ResponseCode>NoError</ResponseCode></ResponseMessage><OofSettings ";
  out += typesNamespace;
  out += "><OofState>";
  out += oofState(rule);
  out += std::string("</OofState><ExternalAudience>") + (rule.replyToExternal ? "All" : "None") +
         "</ExternalAudience><Duration><StartTime>" + isoUTC(rule.start.value_or(now)) + "</StartTime><EndTime>" +
         isoUTC(end) + "</EndTime></Duration><InternalReply><Message>" + message +
         "</Message></InternalReply><ExternalReply><Message>" + message +
         "</Message></ExternalReply></OofSettings><AllowExternalOof>All</AllowExternalOof>"
         "</GetUserOofSettingsResponse>";
  co_return out;
}

asio::awaitable<std::string> EWSAvailability::setOof(const XMLNode& request) {
  const XMLNode* settings = request.child("UserOofSettings");
  if (!settings) co_return setError("Keine Einstellungen.", "ErrorInvalidRequest");

  // A schedule without its window would switch the reply on for good.
  if (trimmedChildText(settings, "OofState") == "Scheduled") {
    auto window = duration(*settings, timeZone_);
    if (!window) co_return setError("Geplante Abwesenheit ohne gültigen Zeitraum.", "ErrorInvalidRequest");
    if (window->second < window->first)
      co_return setError("Die geplante Abwesenheit endet vor ihrem Beginn.", "ErrorInvalidScheduledOofDuration");
  }

  // The session can only change its own rule: a request naming another user's mailbox is refused,
  // so that a delegate does not believe they changed someone else's reply.
  auto refusal = co_await otherMailboxRefusal(session_, request,
                                              "Nur die eigenen Abwesenheitseinstellungen lassen sich ändern.");
  if (refusal) co_return setError(refusal->text, refusal->code);

  RuleRead read = co_await readRule(session_);
  if (read.failure) {
    rethrowExpiredSession(read.failure);
    co_return setError("GroupWise: " + errorText(read.failure), "ErrorInternalServerError");
  }

  std::exception_ptr failure;
  try {
    co_await gw::saveVacationRule(*session_, changedRule(std::move(read.rule), *settings, timeZone_));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return setError("GroupWise: " + errorText(failure), "ErrorInternalServerError");
  co_return setAnswer("Success", "<ResponseCode>NoError</ResponseCode>");
}

}  // namespace kw
