// GetUserAvailabilityRequest: the free/busy times of a list of mailboxes.
#include "ews/availability/availability.hpp"

#include "ews/ews_request.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/groupwise_error.hpp"
#include "platform/text.hpp"

#include <set>

namespace kw {

namespace {

// The text is escaped here, but the code is written as it stands, so it must be a plain response
// code name.
std::string errorResponse(std::string_view text, std::string_view code) {
  return "<FreeBusyResponse><ResponseMessage ResponseClass=\"Error\"><MessageText>" + xmlEscape(text) +
         "</MessageText><ResponseCode>" + std::string(code) + "</ResponseCode></ResponseMessage></FreeBusyResponse>";
}

// A missing window, a missing element and an unreadable text all give nullopt, so that window()
// can put its default in their place.
std::optional<TimePoint> windowEdge(const XMLNode* window, std::string_view name, const RequestTimeZone& zone) {
  const XMLNode* edge = window ? window->child(name) : nullptr;
  if (!edge) return std::nullopt;
  std::string_view text = trimWhitespaceAndNewlines(edge->text);
  // The text is first read as a moment that needs no zone; only if that fails is it taken as a
  // wall clock time and placed in the requester's zone.
  if (auto moment = GWDate::parse(text)) return moment;
  if (auto wall = readWallClock(text)) return zone.fromLocal(*wall);
  return std::nullopt;
}

}  // namespace

EWSAvailability::EWSAvailability(const EWSRequest& request) : session_(request.session), timeZone_(request.timeZone) {}

// Returns normally for every other error, so callers must handle those themselves after the call.
// An expired session has to leave this class as an exception instead of turning into mailboxes
// without data.
void EWSAvailability::rethrowExpiredSession(const std::exception_ptr& error) {
  if (isExpiredSession(error)) std::rethrow_exception(error);
}

// Keeps one entry per MailboxData, in the request's order; a mailbox without an address becomes
// nullopt instead of being dropped, so that the answers still line up with the mailboxes asked
// for.
std::vector<std::optional<std::string>> EWSAvailability::requestedAddresses(const XMLNode& request) {
  std::vector<std::optional<std::string>> addresses;
  const XMLNode* array = request.child("MailboxDataArray");
  if (!array) return addresses;
  for (const XMLNode* mailbox : array->all("MailboxData")) {
    const XMLNode* email = mailbox->child("Email");
    const XMLNode* address = email ? email->child("Address") : nullptr;
    if (address) addresses.emplace_back(std::string(trimWhitespaceAndNewlines(address->text)));
    else addresses.emplace_back(std::nullopt);
  }
  return addresses;
}

std::pair<TimePoint, TimePoint> EWSAvailability::window(const XMLNode& request, const RequestTimeZone& zone,
                                                        TimePoint now) {
  const XMLNode* window = request.at({"FreeBusyViewOptions", "TimeWindow"});
  TimePoint start = windowEdge(window, "StartTime", zone).value_or(now);
  constexpr auto week = std::chrono::days(7);
  // Without an end the window lasts seven days: a start on the 3rd at 10:00 ends on the 10th at
  // 10:00. The default is computed even when the request names an end, so the guard against
  // running past the largest TimePoint is needed in every case.
  TimePoint end =
      windowEdge(window, "EndTime", zone).value_or(start <= TimePoint::max() - week ? start + week : TimePoint::max());
  return {start, end};
}

std::string_view EWSAvailability::busyType(std::string_view level) {
  std::string lowered = asciiLower(level);
  if (lowered == "free") return "Free";
  if (lowered == "tentative") return "Tentative";
  if (lowered == "outofoffice") return "OOF";
  // An unknown level counts as busy, so that such a block is not shown as free time.
  return "Busy";
}

// Writes the element with a stack of its own instead of recursion, so deep nesting costs heap and
// not call stack. Attributes are left out, as is text standing beside child elements; only the
// text of a leaf is written. For an element a with the child b holding 1, the steps are "<a>",
// "<b>", "1</b>", "</a>".
std::optional<std::string> EWSAvailability::serialize(const XMLNode& element, std::size_t limit) {
  struct Open {
    const XMLNode* node;
    std::size_t next;  // the child to write next
  };
  std::string out = "<" + element.name + ">";
  std::vector<Open> open{{&element, 0}};
  while (!open.empty() && out.size() <= limit) {
    Open& top = open.back();
    const XMLNode& node = *top.node;
    if (node.children.empty() || top.next == node.children.size()) {
      if (node.children.empty()) appendXMLEscaped(out, trimWhitespaceAndNewlines(node.text));
      out += "</" + node.name + ">";
      open.pop_back();
      continue;
    }
    // The counter is advanced before push_back, which may move the stack's entries and leave `top`
    // dangling.
    const XMLNode* child = node.children[top.next++];
    out += "<" + child->name + ">";
    open.push_back({child, 0});
  }
  // If the loop stopped at the limit with elements still open, the text is longer than the limit,
  // so a half-closed piece is never returned. Exactly `limit` bytes are still accepted.
  if (out.size() > limit) return std::nullopt;
  return out;
}

std::string EWSAvailability::freeBusyResponse(const std::optional<std::string>& address, const GWFreeBusy& found,
                                              const RequestTimeZone& zone, const std::string& zoneXML) const {
  if (!address) return errorResponse("Postfach ohne Adresse.", "ErrorInvalidSmtpAddress");
  // The keys of `found` are looked up in lower case, so the spelling in the request does not
  // matter. An entry without blocks is still a success, with an empty event array; only a missing
  // entry is an error.
  auto entry = found.find(unicodeLower(*address));
  if (entry == found.end()) return errorResponse("Keine Frei/Gebucht-Daten.", "ErrorMailRecipientNotFound");

  std::string out =
      "<FreeBusyResponse><ResponseMessage ResponseClass=\"Success\"><ResponseCode>NoError</ResponseCode>"
      "</ResponseMessage><FreeBusyView><FreeBusyViewType ";
  out += typesNamespace;
  out += ">Detailed</FreeBusyViewType><CalendarEventArray ";
  out += typesNamespace;
  out += ">";
  for (const auto& block : entry->second) {
    // The times carry no offset. They are wall clock times in the same zone that `zoneXML`
    // describes further down, and the two must agree.
    out += "<CalendarEvent><StartTime>" + wallClockText(zone.toLocal(block.start)) + "</StartTime><EndTime>" +
           wallClockText(zone.toLocal(block.end)) + "</EndTime><BusyType>";
    out += busyType(block.level);
    out += "</BusyType>";
    if (!block.subject.empty()) {
      out += "<CalendarEventDetails><Subject>";
      appendXMLEscaped(out, block.subject);
      // The schema requires these flags; a GroupWise block does not tell them.
      out +=
          "</Subject><IsMeeting>false</IsMeeting><IsRecurring>false</IsRecurring><IsException>false</IsException>"
          "<IsReminderSet>false</IsReminderSet><IsPrivate>false</IsPrivate></CalendarEventDetails>";
    }
    out += "</CalendarEvent>";
  }
  out += "</CalendarEventArray><WorkingHours ";
  out += typesNamespace;
  // `zoneXML` is finished markup and is not escaped again. The working hours are the same for
  // every mailbox: 480 and 1020 minutes after midnight are 8:00 and 17:00.
  out += ">" + zoneXML +
         "<WorkingPeriodArray><WorkingPeriod><DayOfWeek>Monday Tuesday Wednesday Thursday Friday</DayOfWeek>"
         "<StartTimeInMinutes>480</StartTimeInMinutes><EndTimeInMinutes>1020</EndTimeInMinutes></WorkingPeriod>"
         "</WorkingPeriodArray></WorkingHours></FreeBusyView></FreeBusyResponse>";
  return out;
}

// Gives a mailbox asked for under an alias the data GroupWise returned under another address. With
// anna and ben asked and ben and aschmidt found, aschmidt is unclaimed; if anna resolves to
// aschmidt, its blocks are entered under anna as well.
asio::awaitable<void> EWSAvailability::addAliases(GWFreeBusy& found, const std::vector<std::string>& emails) const {
  std::set<std::string> asked;
  for (const auto& email : emails) asked.insert(unicodeLower(email));
  // The users GroupWise answered for under an address nobody asked for. Without them every
  // mailbox was answered as asked, and the directory is not consulted.
  std::set<std::string> unclaimed;
  for (const auto& [address, blocks] : found)
    if (!asked.contains(address)) unclaimed.insert(address);
  if (unclaimed.empty()) co_return;

  for (const auto& address : asked) {
    if (address.empty() || found.contains(address)) continue;
    std::vector<GWResolvedAddress> resolved;
    std::exception_ptr failure;
    try {
      resolved = co_await gw::resolve(*session_, address);
    } catch (...) {
      failure = std::current_exception();
    }
    // The mailbox stays without data.
    if (failure) {
      // An expired session ends the whole request; any other failure costs only this address its
      // data.
      rethrowExpiredSession(failure);
      continue;
    }
    for (const auto& user : resolved) {
      auto answered = found.find(unicodeLower(trimWhitespaceAndNewlines(user.email)));
      // Only unclaimed entries qualify, so a mailbox that was itself asked for never lends its
      // data to another address.
      if (answered == found.end() || !unclaimed.contains(answered->first)) continue;
      // A copy, so the entry stays and can serve a second alias of the same user.
      found[address] = answered->second;
      break;
    }
  }
}

asio::awaitable<std::string> EWSAvailability::getUserAvailability(const XMLNode& request) {
  const auto addresses = requestedAddresses(request);
  std::string out = "<GetUserAvailabilityResponse ";
  out += messagesNamespace;
  out += "><FreeBusyResponseArray>";
  if (addresses.size() > maxMailboxes) {
    const std::string refusal = errorResponse(
        "Zu viele Postfächer in einer Anfrage (höchstens " + std::to_string(maxMailboxes) + ").",
        "ErrorMailboxDataArrayTooBig");
    // One refusal per mailbox keeps the array as long as the request's, and GroupWise is not asked
    // at all.
    for (std::size_t i = 0; i < addresses.size(); ++i) out += refusal;
    out += "</FreeBusyResponseArray></GetUserAvailabilityResponse>";
    co_return out;
  }

  // Times without an offset are the requester's, as the request's TimeZone describes them.
  const XMLNode* zoneElement = request.child("TimeZone");
  std::optional<RequestTimeZone> requestZone = zoneElement ? RequestTimeZone::read(*zoneElement) : std::nullopt;
  const RequestTimeZone zone = requestZone ? *requestZone : RequestTimeZone::host();
  const auto [from, to] = window(request, zone, std::chrono::system_clock::now());
  // The requester's own zone description is sent back if it could be read and fits the limit;
  // otherwise the zone in use is described anew, as of the start of the window.
  std::optional<std::string> echo = requestZone ? serialize(*zoneElement, limits::timeZoneEcho) : std::nullopt;
  const std::string zoneXML = echo ? std::move(*echo) : zone.xml(from);

  std::vector<std::string> emails;
  // Mailboxes without an address are not sent to GroupWise; they get their error from
  // freeBusyResponse().
  for (const auto& address : addresses)
    if (address) emails.push_back(*address);
  GWFreeBusy found;
  std::exception_ptr failure;
  try {
    found = co_await gw::freeBusy(*session_, emails, from, to, sleep_);
  } catch (...) {
    failure = std::current_exception();
  }
  // Any other failure leaves every mailbox without data.
  if (failure) rethrowExpiredSession(failure);
  else co_await addAliases(found, emails);

  // Runs over the request's list and not over `found`, so the order is kept and an address named
  // twice is answered twice.
  for (const auto& address : addresses) out += freeBusyResponse(address, found, zone, zoneXML);
  out += "</FreeBusyResponseArray></GetUserAvailabilityResponse>";
  co_return out;
}

}  // namespace kw
