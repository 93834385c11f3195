/*
 * Takes one SOAP request from its HTTP body to its answer. serveSoap reads and parses the body,
 * logs the request, then lets a fault from the table replace, delay or withhold the answer. What
 * gets past the faults goes to answerRequest, which locks the post office for reading or writing,
 * checks the request and has dispatch run the method's handler. Concurrent requests share one
 * EndpointState: logMutex guards the log and the counts, office.lock the mailbox and the sessions.
 * Neither lock is held across a co_await, so a parked request does not block the others.
 */
#include "fake-poa/endpoint.hpp"

#include "fake-poa/handlers.hpp"
#include "fake-poa/item_xml.hpp"
#include "fake-poa/status.hpp"

#include <mutex>
#include <shared_mutex>

namespace kw::fakepoa {

namespace asio = boost::asio;

namespace {

// Attachments travel inside the SOAP body, so requests may be large.
constexpr std::size_t bodyLimit = 64 * 1024 * 1024;

http::Response xmlAnswer(int status, std::string body) {
  return http::Response::text(status, "text/xml; charset=utf-8", std::move(body));
}

std::string header(const http::Request& request, std::string_view name) {
  const std::string* value = request.header(name);
  return value ? *value : std::string();
}

// The count and the log entry change under one lock, so a reader sees both or neither. Trimming
// drops the oldest entries and leaves the counts alone: with a limit of 2 and three calls, the log
// holds the last two and the counts add up to 3.
void remember(EndpointState& state, LoggedRequest entry) {
  std::lock_guard lock(state.logMutex);
  ++state.calls[entry.method];
  state.log.push_back(std::move(entry));
  while (state.log.size() > state.logLimit) state.log.pop_front();
}

// An empty result means the session is good, and only then is `user` written. The caller must hold
// office.lock, because the session table is read here.
std::string sessionRefusal(const PostOffice& office, const WireRequest& request, std::size_t& user) {
  if (!request.hasSession) return "Session header missing";
  auto it = office.sessions.find(request.session);
  if (it == office.sessions.end()) return "Invalid session";
  if (it->second.expired) return "Session expired";
  user = it->second.user;
  return "";
}

std::string dispatch(EndpointState& state, const WireRequest& request, const Method& method, AnswerStyle style) {
  PostOffice& office = state.office;
  User* user = nullptr;
  // A login has no session yet, so its handler gets a null user and an empty session id.
  if (request.method != "loginRequest") {
    std::size_t index = 0;
    std::string refusal = sessionRefusal(office, request, index);
    if (!refusal.empty()) return statusAnswer(style, request.method, status::invalidSession, refusal);
    // at() throws if the session names a user index that is out of range; serveSoap turns that
    // into an HTTP 500 with a SOAP fault.
    user = &office.mailbox.users.at(index);
  }
  XmlOut out(style);
  out.open(responseName(request.method));
  Call call{office, office.mailbox, user, user ? request.session : std::string(), *request.methodNode, out, 0, {}};
  try {
    // A handler refuses by throwing StatusError. The half-written `out` is then dropped and a
    // fresh status answer is built, but changes the handler had already made to the office stay.
    method.handler(call);
  } catch (const StatusError& refused) {
    return statusAnswer(style, request.method, refused.code, refused.what());
  }
  while (out.depth() > 1) out.close();
  // The loop above has closed whatever the handler left open, down to the response element, so the
  // status lands directly inside that element and after the handler's own output.
  out.open("status").leaf("code", std::to_string(call.statusCode));
  out.leafIfAny("description", call.statusDescription);
  return envelope(style, out.take());
}

// The connection closed without any answer.
http::Response noAnswer() {
  http::Response none;
  none.closeWithoutAnswer = true;
  return none;
}

}  // namespace

std::string answerRequest(EndpointState& state, const WireRequest& request) {
  PostOffice& office = state.office;
  const Method* method = findMethod(request.method);
  // An unknown method counts as writing. That costs only an exclusive lock for a moment, as it is
  // refused below.
  bool writes = !method || method->access == Access::write;
  if (method && method->access == Access::readPeek) {
    // A readPeek method only reads when its view asks to peek; otherwise it changes the mailbox
    // and needs the exclusive lock. A missing view is treated like an empty one.
    const XMLNode* view = request.methodNode->child("view");
    writes = !View(view ? view->text : "").peek();
  }
  // Both locks start unlocked and just one is taken. It is held until the function returns, so the
  // style, the session check and the handler all see one state of the office.
  std::unique_lock<std::shared_mutex> exclusive(office.lock, std::defer_lock);
  std::shared_lock<std::shared_mutex> shared(office.lock, std::defer_lock);
  if (writes) exclusive.lock();
  else shared.lock();

  AnswerStyle style = office.style;
  // The header checks come before the method lookup and the session check, so a request with a
  // wrong SOAPAction gets badRequest even if its method is unknown or its session has expired.
  if (!request.hasSoapAction || !request.soapActionQuoted || request.soapAction != request.method)
    return statusAnswer(style, request.method, status::badRequest,
                        "SOAPAction \"" + request.soapAction + "\" (quoted: " +
                            (request.soapActionQuoted ? "yes" : "no") + ") does not name the method " + request.method);
  if (!request.namespaceError.empty())
    return statusAnswer(style, request.method, status::badRequest, request.namespaceError);
  if (!method) return statusAnswer(style, request.method, status::unknownMethod, "Unknown method " + request.method);
  return dispatch(state, request, *method, style);
}

asio::awaitable<http::Response> serveSoap(EndpointState& state, http::Request& request, std::uint16_t port) {
  co_await request.readBody(bodyLimit);
  const std::string& body = request.body();

  WireRequest wire;
  std::string notSOAP;
  try {
    // If this throws, `wire` stays as it was constructed, and the request is still logged with its
    // body.
    wire = readWireRequest(body, request.header("SOAPAction"));
  } catch (const NotSOAP& e) {
    notSOAP = e.what();
  }
  // Logged before any fault is applied, so requests that get no answer appear in the log too.
  remember(state, {wire.method, wire.soapAction, wire.session, body, wire.methodInnerXml,
                   header(request, "Content-Type"), port});
  // What a SOAP toolkit answers to a request it cannot read at all.
  if (!notSOAP.empty()) co_return xmlAnswer(500, soapFault("Client", notSOAP));

  bool holdAnswer = false;  // gateAnswered: made now, sent when the gate opens
  bool closeAfter = false;  // doneThenClose: made now, never sent
  // Unreadable requests have already been answered, so they use up no fault.
  if (auto fault = state.faults.take(wire.method)) {
    AnswerStyle style = AnswerStyle::prefixed;
    {
      // The style is copied in a block of its own so that the lock is gone before the waits below.
      std::shared_lock lock(state.office.lock);
      style = state.office.style;
    }
    switch (fault->kind) {
      case Fault::Kind::status: co_return xmlAnswer(200, statusAnswer(style, wire.method, fault->code, fault->text));
      case Fault::Kind::rawStatusCode: co_return xmlAnswer(200, rawStatusAnswer(style, wire.method, fault->text));
      case Fault::Kind::missingStatus: co_return xmlAnswer(200, answerWithoutStatus(style, wire.method));
      case Fault::Kind::http:
        // A code outside 100 to 599 becomes 500, so a fault set without a code (0) answers 500.
        co_return xmlAnswer(fault->code >= 100 && fault->code <= 599 ? fault->code : 500,
                            soapFault("Server", "Internal Server Error"));
      case Fault::Kind::soapFault200: co_return xmlAnswer(200, soapFault("Server", "The post office agent failed"));
      case Fault::Kind::malformedXml: co_return xmlAnswer(200, malformedAnswer(wire.method));
      case Fault::Kind::closeConnection: co_return noAnswer();
      case Fault::Kind::neverAnswer: {
        // Resumes only when the fake stops, so that the connection's coroutine can end.
        co_await state.waits.forever();
        co_return noAnswer();
      }
      case Fault::Kind::endlessAnswer: {
        http::Response endless = xmlAnswer(200, "");
        endless.stream = [](http::ResponseStream& out) -> asio::awaitable<void> {
          co_await out.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope><SOAP-ENV:Body>");
          // The string lives in the coroutine's frame and is reused for each write: 8 + 65536 + 9
          // = 65553 bytes at a time.
          const std::string filler = "<filler>" + std::string(65536, 'x') + "</filler>";
          // Ends when the client goes away (the write fails) or the fake stops.
          while (!out.stopping()) co_await out.write(filler);
        };
        co_return endless;
      }
      case Fault::Kind::elementFlood:
        // Without a positive code the flood has 1000000 elements.
        co_return xmlAnswer(200, floodedAnswer(wire.method, fault->code > 0 ? fault->code : 1000000));
      // These last four kinds leave the switch and go on to the normal answer. delay and gate wait
      // before the call is carried out, so it sees the mailbox as it is after the wait;
      // gateAnswered carries it out first and holds the finished answer.
      case Fault::Kind::delay: co_await state.waits.sleep(fault->delay); break;
      case Fault::Kind::gate: co_await state.waits.gate(); break;
      case Fault::Kind::gateAnswered: holdAnswer = true; break;
      case Fault::Kind::doneThenClose: closeAfter = true; break;
    }
  }
  std::string answer, failure;
  try {
    answer = answerRequest(state, wire);
  } catch (const std::exception& e) {
    failure = e.what();  // a fault of the fake itself; the client still gets an answer
  }
  if (holdAnswer) co_await state.waits.gate();
  // Tested after the call has been carried out, so its changes remain although the client hears
  // nothing.
  if (closeAfter) co_return noAnswer();
  if (!failure.empty()) co_return xmlAnswer(500, soapFault("Server", failure));
  co_return xmlAnswer(200, std::move(answer));
}

}  // namespace kw::fakepoa
