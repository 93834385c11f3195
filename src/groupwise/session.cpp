// The GroupWise SOAP transport: envelope, status check, login with redirects, logout.
#include "groupwise/session.hpp"

#include "groupwise/limits.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/text.hpp"
#include "platform/tls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace kw {

namespace {

constexpr std::string_view schemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::int64_t loginRedirectCode = 59923;
// GroupWise's status for a session it has forgotten (timed out, or the POA restarted).
constexpr std::int64_t invalidSessionCode = 53505;
constexpr int maxLoginRedirects = limits::loginRedirects;

std::string responseName(std::string action) {
  static constexpr std::string_view request = "Request", response = "Response";
  for (std::size_t at = action.find(request); at != std::string::npos; at = action.find(request, at + response.size()))
    action.replace(at, request.size(), response);
  return action;
}

// The GroupWise status code of an answer: status/code trimmed of blanks (not of line breaks),
// -1 when missing or not a number.
std::int64_t statusCode(const XMLNode& response) {
  const XMLNode* code = response.at({"status", "code"});
  if (!code) return -1;
  return gwxml::integer(trimWhitespace(code->text)).value_or(-1);
}

// A copy of `endpoint` with another host and port; none when it cannot be made.
std::optional<std::string> redirected(const std::string& endpoint, const std::string& host,
                                      const std::string& portText) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed || host.empty()) return std::nullopt;
  boost::urls::url url(*parsed);
  url.set_host_address(host);
  if (auto port = gwxml::integer(portText)) {
    if (*port < 0 || *port > 65535) return std::nullopt;
    url.set_port_number(static_cast<std::uint16_t>(*port));
  } else {
    url.remove_port();
  }
  return std::string(url.buffer());
}

// The GroupWise methods that may reach the POA twice without harm: reads, the opening of
// something that expires by itself there (a login, a cursor, a free/busy session; a resent one
// leaves at most one unused until GroupWise times it out), and moving a cursor (only ever to a
// place counted from its start or end). Everything else is sent once: a
// send, create, modify, move, mark, accept or delete must not happen twice, and readCursor
// moves the cursor on, so a second one would skip a page. A method missing here is sent once.
// clang-format off
constexpr std::string_view resendableMethods[] = {
    "loginRequest",          "getFolderListRequest",        "getFolderRequest",
    "getItemRequest",        "getItemsRequest",             "getAttachmentRequest",
    "getAddressBookListRequest", "resolveRequest",          "getRuleListRequest",
    "getSettingsRequest",    "getTimezoneListRequest",      "getUserListRequest",
    "createCursorRequest",   "startFreeBusySessionRequest", "getFreeBusyRequest",
    "positionCursorRequest", "getQuickMessagesRequest",
};
// clang-format on

// Methods that change nothing in the mailbox although they are not resendable: a cursor read
// moves only the cursor; the others close what GroupWise would time out by itself.
constexpr std::string_view methodsChangingNothing[] = {
    "readCursorRequest",
    "destroyCursorRequest",
    "closeFreeBusySessionRequest",
    "logoutRequest",
};

// The elements an answer may hold: far more than any real answer of its size, so that a
// hostile or broken POA cannot make a small answer cost a hundred times its size in memory.
std::size_t answerElementBudget(std::size_t bytes) { return 4096 + bytes / 16; }

constexpr std::string_view envelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">";
constexpr std::string_view envelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

}  // namespace

bool GroupWiseSession::isResendable(std::string_view method) {
  for (auto candidate : resendableMethods)
    if (candidate == method) return true;
  return false;
}

bool GroupWiseSession::changesMailbox(std::string_view method) {
  if (isResendable(method)) return false;
  for (auto candidate : methodsChangingNothing)
    if (candidate == method) return false;
  return true;
}

GroupWiseSession::GroupWiseSession(const asio::any_io_executor& executor, std::string endpoint,
                                   std::shared_ptr<const GroupWiseTLS> tls, http::HttpsClientSettings transport)
    : GroupWiseSession(executor, std::move(endpoint),
                       std::make_shared<http::HttpsClient>(executor, tls->config(), transport)) {}

GroupWiseSession::GroupWiseSession(const asio::any_io_executor& executor, std::string endpoint,
                                   std::shared_ptr<http::HttpsClient> transport)
    : Actor(executor), http_(std::move(transport)), endpoint_(std::move(endpoint)) {}

GroupWiseSession::~GroupWiseSession() = default;

std::string GroupWiseSession::endpoint() const {
  std::lock_guard lock(mutex_);
  return endpoint_;
}

asio::awaitable<http::ClientResponse> GroupWiseSession::post(Outgoing outgoing) const {
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(outgoing.url);
  request.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", "\"" + outgoing.action + "\""}};
  request.body = std::move(outgoing.envelope);
  request.resendable = isResendable(outgoing.action);

  std::optional<GroupWiseError> failed;
  http::ClientResponse response;
  try {
    response = co_await http_->send(std::move(request));
  } catch (const http::TransportError& e) {
    failed = GroupWiseError::transport(std::to_string(e.code()));
  } catch (const http::AnswerBudgetExhausted&) {
    throw;  // the gateway is busy, not GroupWise unreachable
  } catch (const std::exception& e) {
    failed = GroupWiseError::transport(e.what());
  }
  if (failed) throw *failed;
  if (response.status != 200) throw GroupWiseError::http(response.status);
  co_return std::move(response);
}

namespace {

// A parsed answer with the answer's share of the answer budget, which now stands for the tree
// (about as large: a mail's Base64 is most of both) until the last element of it goes.
struct HeldTree {
  std::shared_ptr<const XMLNode> document;
  http::AnswerReservation reservation;
};

}  // namespace

GWElement GroupWiseSession::responseElement(http::ClientResponse answer, std::string_view action) {
  auto held = std::make_shared<HeldTree>();
  held->document = XMLNode::parse(answer.body, answerElementBudget(answer.body.size()));
  held->reservation = std::move(answer.reservation);
  const XMLNode* element = held->document->at({"Body", responseName(std::string(action))});
  if (!element) throw GroupWiseError::invalidResponse();
  return GWElement(held, element);
}

asio::awaitable<GWElement> GroupWiseSession::exchange(Outgoing outgoing) const {
  std::string action = outgoing.action;
  co_return responseElement(co_await post(std::move(outgoing)), action);
}

asio::awaitable<GWElement> GroupWiseSession::send(std::string action, std::string element, bool withSession) {
  Outgoing outgoing{std::move(action), {}, {}};
  std::string& text = outgoing.envelope;
  text.reserve(element.size() + 512);
  text += envelopeStart;
  {
    std::lock_guard lock(mutex_);
    if (withSession && !sessionID_) throw GroupWiseError::noSession();
    if (withSession) {
      text += "<SOAP-ENV:Header><session xmlns=\"";
      text += groupWiseTypesNamespace;
      text += "\">";
      appendXMLEscaped(text, *sessionID_);
      text += "</session></SOAP-ENV:Header>";
    }
    outgoing.url = endpoint_;
  }
  text += "<SOAP-ENV:Body>";
  text += element;
  text += envelopeEnd;
  co_return co_await exchange(std::move(outgoing));
}

GroupWiseSession::Outgoing GroupWiseSession::callEnvelope(std::string method, std::string body) const {
  // Only the session string and the POA address are read under the lock, so calls of one session
  // overlap on the network and while their answers are parsed.
  Outgoing outgoing;
  std::string head;
  head.reserve(envelopeStart.size() + 200 + 2 * method.size() + 300);
  head += envelopeStart;
  head += "<SOAP-ENV:Header><session xmlns=\"";
  head += groupWiseTypesNamespace;
  head += "\">";
  {
    std::lock_guard lock(mutex_);
    if (!sessionID_) throw GroupWiseError::noSession();
    appendXMLEscaped(head, *sessionID_);
    outgoing.url = endpoint_;
  }
  head += "</session></SOAP-ENV:Header><SOAP-ENV:Body><";
  head += method;
  head += " xmlns=\"";
  head += groupWiseMethodsNamespace;
  head += "\"\n    xmlns:types=\"";
  head += groupWiseTypesNamespace;
  head += "\"\n    xmlns:xsi=\"";
  head += schemaInstanceNamespace;
  head += "\">";
  const std::size_t tail = 3 + method.size() + envelopeEnd.size();

  // A mail's item may be megabytes: held as the envelope only, and where the body left room for
  // the envelope, written around it in place (moved along inside its buffer, not copied into
  // fresh memory).
  std::string& text = outgoing.envelope;
  if (body.capacity() - body.size() >= head.size() + tail) {
    text = std::move(body);
    text.insert(0, head);
  } else {
    text.reserve(head.size() + body.size() + tail);
    text += head;
    text += body;
    std::string().swap(body);
  }
  text += "</";
  text += method;
  text += ">";
  text += envelopeEnd;
  outgoing.action = std::move(method);
  return outgoing;
}

namespace {

// Throws GroupWise's refusal when the answer carries one.
void checkStatus(const GWElement& response) {
  std::int64_t code = statusCode(*response);
  if (code != 0) {
    const XMLNode* description = response->at({"status", "description"});
    throw GroupWiseError::status(code, description ? description->text : std::string());
  }
}

}  // namespace

asio::awaitable<GWElement> GroupWiseSession::call(std::string method, std::string body) {
  const bool changes = changesMailbox(method);
  // Built in a statement of its own: g++ 12 destroys an aggregate temporary twice when it sits in
  // the same full-expression as a co_await.
  Outgoing outgoing = callEnvelope(std::move(method), std::move(body));
  // Sent from here on: without an answer, GroupWise may have carried it out.
  std::optional<GWElement> response;
  try {
    response = co_await exchange(std::move(outgoing));
  } catch (...) {
    if (changes) ++changesSent_;
    throw;
  }
  noteStatus(**response, changes);
  checkStatus(*response);
  co_return std::move(*response);
}

void GroupWiseSession::noteStatus(const XMLNode& response, bool changes) {
  if (statusCode(response) == invalidSessionCode) expired_ = true;
  else if (changes) ++changesSent_;
}

asio::awaitable<GroupWiseSession::FreshAnswer> GroupWiseSession::callUnlessUnchanged(std::string method,
                                                                                     std::string body,
                                                                                     std::string previousDigest) {
  std::string action = method;
  Outgoing outgoing = callEnvelope(std::move(method), std::move(body));
  http::ClientResponse answer = co_await post(std::move(outgoing));
  FreshAnswer fresh{std::nullopt, net::sha256Hex(answer.body)};
  if (!previousDigest.empty() && fresh.digest == previousDigest) co_return fresh;
  fresh.element = responseElement(std::move(answer), action);
  noteStatus(**fresh.element, changesMailbox(action));
  checkStatus(*fresh.element);
  co_return fresh;
}

asio::awaitable<void> GroupWiseSession::login(std::string username, std::string password) {
  return onStrand([this, username = std::move(username), password = std::move(password)]() -> asio::awaitable<void> {
    co_await loginOnStrand(username, password);
  });
}

asio::awaitable<void> GroupWiseSession::loginOnStrand(std::string username, std::string password) {
  std::string request = "<loginRequest xmlns=\"";
  request += groupWiseMethodsNamespace;
  request += "\">\n  <auth xmlns:types=\"";
  request += groupWiseTypesNamespace;
  request += "\" type=\"types:PlainText\">\n    <types:username>";
  appendXMLEscaped(request, username);
  request += "</types:username>\n    <types:password>";
  appendXMLEscaped(request, password);
  request +=
      "</types:password>\n  </auth>\n  <language>de</language>\n  <version>1.08</version>\n"
      "  <application>kestrowin</application>\n</loginRequest>";

  for (int redirects = 0;; ++redirects) {
    GWElement response = co_await send("loginRequest", request, false);
    std::int64_t code = statusCode(*response);

    if (code == 0) {
      const XMLNode* session = response->child("session");
      std::string sessionID = session ? gwxml::trimmedText(*session) : std::string();
      if (sessionID.empty()) throw GroupWiseError::noSession();
      {
        std::lock_guard lock(mutex_);
        sessionID_ = std::move(sessionID);
      }
      const XMLNode* name = response->at({"userinfo", "name"});
      displayName_ = name ? name->text : username;
      const XMLNode* email = response->at({"userinfo", "email"});
      email_ = email ? gwxml::trimmedText(*email) : std::string();
      const XMLNode* uuid = response->at({"userinfo", "uuid"});
      uuid_ = uuid ? gwxml::trimmedText(*uuid) : std::string();
      account_ = uuid_.empty() ? "name:" + unicodeLower(username) : "uuid:" + uuid_;
      co_return;
    }

    if (code == loginRedirectCode && redirects < maxLoginRedirects) {
      const XMLNode* target = response->child("redirectToHost");
      const XMLNode* address = target ? target->child("ipAddress") : nullptr;
      const XMLNode* port = target ? target->child("port") : nullptr;
      if (address && port) {
        if (auto next = redirected(endpoint(), gwxml::trimmedText(*address), gwxml::trimmedText(*port))) {
          std::lock_guard lock(mutex_);
          endpoint_ = std::move(*next);
          continue;
        }
      }
    }

    const XMLNode* status = response->child("status");
    throw GroupWiseError::status(code, status ? gwxml::trimmedText(*status) : std::string());
  }
}

asio::awaitable<void> GroupWiseSession::logout() {
  return onStrand([this]() -> asio::awaitable<void> {
    {
      std::lock_guard lock(mutex_);
      if (!sessionID_) co_return;
    }
    std::string request = "<logoutRequest xmlns=\"";
    request += groupWiseMethodsNamespace;
    request += "\"/>";
    try {
      co_await send("logoutRequest", std::move(request), true);
    } catch (...) {
      // The session ends on our side whatever the POA says.
    }
    std::lock_guard lock(mutex_);
    sessionID_.reset();
  });
}

asio::awaitable<bool> GroupWiseSession::loggedIn() {
  std::lock_guard lock(mutex_);
  co_return sessionID_.has_value();
}

void GroupWiseSession::closeCursor(std::string container, std::string cursor) {
  callAndForget("destroyCursorRequest",
                "<container>" + xmlEscape(container) + "</container><cursor>" + cursor + "</cursor>");
}

void GroupWiseSession::callAndForget(std::string method, std::string body) {
  // A strand of its own: the call does I/O, and must not queue behind a login or logout.
  asio::co_spawn(
      asio::make_strand(strand().get_inner_executor()),
      [self = shared_from_this(), method = std::move(method), body = std::move(body)]() -> asio::awaitable<void> {
        try {
          co_await self->call(method, body);
        } catch (...) {
          // Nobody waits for the outcome.
        }
      },
      asio::detached);
}

}  // namespace kw
