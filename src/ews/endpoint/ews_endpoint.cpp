#include "ews/endpoint/ews_endpoint.hpp"

#include "platform/error_text.hpp"
#include "ews/ews_xml.hpp"
#include "ews/failed_after_changing.hpp"
#include "ews/folder_tree_cache.hpp"
#include "ews/endpoint/login_throttle.hpp"
#include "ews/operation_list.hpp"
#include "ews/operations/dispatch.hpp"
#include "ews/operations/operation_error.hpp"
#include "ews/notifications/ews_notifications.hpp"
#include "platform/output_line.hpp"
#include "groupwise/groupwise_error.hpp"
#include "groupwise/session_pool.hpp"
#include "platform/text.hpp"
#include "platform/turns.hpp"
#include "platform/request_recorder.hpp"
#include "platform/xml_shared_budget.hpp"

#include <string_view>

namespace kw {

namespace {

http::Response xmlAnswer(int status, std::string envelope) {
  return http::Response::text(status, "text/xml; charset=utf-8", std::move(envelope));
}

// The 200 answer of an operation's text, its long parts spliced in as it goes out; it keeps
// its share of the answer budget until it has been written. `recorded`, when given, gets what
// the recording keeps of it.
http::Response operationAnswer(std::string text, std::shared_ptr<AnswerMemory> held, std::string* recorded = nullptr) {
  http::Response response = xmlAnswer(200, ewsEnvelope(std::move(text)));
  if (held->spliced()) {
    auto body = held->body(std::move(response.body), ewsEnvelopeBodyStart());
    response.body.clear();
    if (recorded) {
      // Made anew, four bytes for each character kept: only a text of long combined characters
      // keeps fewer.
      std::string start = body->prefix(4 * RequestRecorder::answerCharacters);
      *recorded = std::string(firstCharacters(start, RequestRecorder::answerCharacters));
    }
    response.source = std::move(body);
  } else if (recorded) {
    *recorded = std::string(firstCharacters(response.body, RequestRecorder::answerCharacters));
  }
  if (held->reservation.held() > 0 || held->spliced()) response.heldUntilWritten = std::move(held);
  return response;
}

// Too many large answers at once: nothing was changed, the client may simply ask again.
http::Response serverBusy(const std::string& name) {
  printOutputLine(name + ": Antwortbudget erschöpft");
  return xmlAnswer(200, ewsEnvelope(operationError(name, "ErrorServerBusy",
                                                   "Der Server ist ausgelastet; bitte gleich noch einmal versuchen.")));
}

bool isStatusError(const std::exception_ptr& error, std::int64_t* code) {
  try {
    std::rethrow_exception(error);
  } catch (const GroupWiseError& e) {
    if (e.kind() != GroupWiseError::Kind::status) return false;
    *code = e.code();
    return true;
  } catch (...) {
    return false;
  }
}

// The notification operations' answers, bound by name to the operation list's entries.
using NotificationAnswer = std::string (*)(const EWSNotifications&, const XMLNode&, const PooledSession&);

struct NotificationBinding {
  std::string_view name;
  NotificationAnswer answer;
};

constexpr NotificationBinding notificationAnswers[] = {
    {"Subscribe",
     [](const EWSNotifications& notifications, const XMLNode& operation, const PooledSession& lease) {
       return notifications.subscribe(operation, lease.key, lease.session->account(), lease.session->email());
     }},
    {"Unsubscribe", [](const EWSNotifications& notifications, const XMLNode& operation,
                       const PooledSession& lease) { return notifications.unsubscribe(operation, lease.key); }},
};

// Every notification entry of the list has exactly one answer here, and every answer such an entry.
constexpr bool everyNotificationBoundOnce() {
  int notifications = 0;
  for (const OperationEntry& entry : operationList) {
    if (entry.path != OperationPath::notification) continue;
    int bound = 0;
    for (const NotificationBinding& binding : notificationAnswers) bound += binding.name == entry.name;
    if (bound != 1) return false;
    ++notifications;
  }
  return notifications == static_cast<int>(std::size(notificationAnswers));
}
static_assert(everyNotificationBoundOnce(), "each notification operation needs exactly one answer");

NotificationAnswer notificationAnswerOf(std::string_view name) {
  for (const NotificationBinding& binding : notificationAnswers)
    if (binding.name == name) return binding.answer;
  return nullptr;
}

}  // namespace

asio::awaitable<std::string> EWSEndpoint::dispatch(const XMLNode& operation, std::string key,
                                                   std::shared_ptr<GroupWiseSession> session, RequestZone timeZone,
                                                   AnswerMemory* answer, std::uint64_t* changesAtStart) const {
  const DispatchContext context{*pool_, *turns_, *folderTrees_, syncWindow_, folderListMaxAge_};
  return dispatchOperation(context, operation, std::move(key), std::move(session), std::move(timeZone), answer,
                           changesAtStart);
}

EWSEndpoint::EWSEndpoint(std::shared_ptr<SessionPool> pool, std::uint64_t syncWindow,
                         std::shared_ptr<RequestRecorder> recorder,
                         std::shared_ptr<const EWSNotifications> notifications, std::shared_ptr<LoginThrottle> throttle,
                         double folderListMaxAge, std::shared_ptr<http::AnswerBudget> answerBudget,
                         std::shared_ptr<Turns> turns, std::shared_ptr<FolderTreeCache> folderTrees)
    : pool_(std::move(pool)),
      syncWindow_(syncWindow),
      recorder_(std::move(recorder)),
      notifications_(std::move(notifications)),
      throttle_(throttle ? std::move(throttle) : std::make_shared<LoginThrottle>()),
      folderListMaxAge_(folderListMaxAge),
      answerBudget_(std::move(answerBudget)),
      turns_(turns ? std::move(turns) : std::make_shared<Turns>()),
      folderTrees_(folderTrees ? std::move(folderTrees) : std::make_shared<FolderTreeCache>()) {}

http::Response EWSEndpoint::unauthorized() {
  return http::Response::text(401, "text/plain; charset=utf-8", "Anmeldung erforderlich")
      .header("WWW-Authenticate", "Basic realm=\"kestrowin\"");
}

http::Response EWSEndpoint::busy() {
  return http::Response::text(503, "text/plain; charset=utf-8", "Zu viele Anmeldungen gleichzeitig")
      .header("Retry-After", "5");
}

asio::awaitable<std::optional<http::Response>> EWSEndpoint::logInOnly(http::Request& request, SessionPool& pool,
                                                                      LoginThrottle& throttle) {
  auto credentials = basicCredentials(request);
  if (!credentials) co_return unauthorized();
  const std::string key = SessionPool::key(credentials->username, credentials->password);
  auto attempt = throttle.admit(credentials->username, key, request.clientAddress);
  if (!attempt) co_return unauthorized();
  std::exception_ptr failure;
  try {
    co_await pool.session(credentials->username, credentials->password, key, attempt.knownGood());
  } catch (...) {
    failure = std::current_exception();
  }
  throttle.learn(std::move(attempt), failure);
  if (failure) {
    if (failedWith<TooManyLogins>(failure)) co_return busy();
    printOutputLine("Anmeldung bei GroupWise abgelehnt: " + errorText(failure));
    co_return unauthorized();
  }
  request.authenticated = true;
  co_return std::nullopt;
}

asio::awaitable<http::Response> EWSEndpoint::probe(http::Request& request) const {
  if (auto refused = co_await logInOnly(request, *pool_, *throttle_)) co_return std::move(*refused);
  co_return http::Response::text(200, "text/html; charset=utf-8", "<html><body>Exchange Web Services</body></html>");
}

asio::awaitable<http::Response> EWSEndpoint::handle(http::Request& request) const {
  // Credentials first, then the body, then its shape: refused and malformed requests cost no
  // GroupWise round trip.
  auto credentials = basicCredentials(request);
  if (!credentials) co_return unauthorized();
  // Credentials the throttle holds back are refused before the body is read: a guesser's
  // request costs neither GroupWise nor the parse. The login counts as under way only once the
  // body is there (see LoginThrottle::screen).
  const std::string key = SessionPool::key(credentials->username, credentials->password);
  auto attempt = throttle_->screen(credentials->username, key, request.clientAddress);
  if (!attempt) co_return unauthorized();

  co_await request.readBody(bodyLimit);
  // The parser and the tree draw from the process's budget like the body as the parse goes (a
  // dense body's tree is many times its size); what they drew stays held as long as the request,
  // GroupWise's answer to the login included.
  std::optional<ParsedRequest> parsed;
  {
    SharedParseBudget bodyBudget([&request](std::size_t bytes) {
      try {
        request.holdMemory(bytes);
        return true;
      } catch (const http::BodyBudgetExhausted&) {
        return false;
      }
    });
    parsed = parseRequest(request.body());
    if (bodyBudget.refused()) throw http::BodyBudgetExhausted();
  }
  // The tree holds all the operation reads: the body (a mail's Base64 of many megabytes) need not
  // stay beside it while the operation runs, unless the recorder keeps it afterwards. Its memory
  // then serves the operation's own large buffers instead of fresh pages.
  if (!request.recordingNumber) request.releaseBody();
  if (!parsed) co_return xmlAnswer(400, ewsEmptyEnvelope());
  const XMLNode& operation = *parsed->operation;
  const std::string& name = operation.name;

  if (!throttle_->admit(attempt)) co_return unauthorized();
  std::exception_ptr loginFailure;
  PooledSession lease;
  try {
    lease = co_await pool_->session(credentials->username, credentials->password, key, attempt.knownGood());
  } catch (...) {
    loginFailure = std::current_exception();
  }
  throttle_->learn(std::move(attempt), loginFailure);
  if (loginFailure) {
    // Nothing is known about the credentials yet: not a refusal, and no reason to ask the user
    // for the password again.
    if (failedWith<TooManyLogins>(loginFailure)) co_return busy();
    std::int64_t code = 0;
    if (isStatusError(loginFailure, &code)) {
      printOutputLine("Anmeldung bei GroupWise abgelehnt (Code " + std::to_string(code) + ")");
      co_return unauthorized();
    }
    printOutputLine("GroupWise nicht erreichbar: " + errorText(loginFailure));
    co_return xmlAnswer(200,
                        ewsEnvelope(operationError(name, "ErrorConnectionFailed", "GroupWise ist nicht erreichbar.")));
  }
  request.authenticated = true;

  // Subscribe, Unsubscribe and GetStreamingEvents belong to the notification service: never
  // recorded, never retried. The streamed answer goes out as the service built it.
  const OperationEntry* entry = findOperation(name);
  if (entry && entry->path == OperationPath::stream)
    co_return notifications_->streamingResponse(operation, lease.session, lease.key);
  if (entry && entry->path == OperationPath::notification)
    co_return xmlAnswer(200, ewsEnvelope(notificationAnswerOf(entry->name)(*notifications_, operation, lease)));

  const RequestZone timeZone = contextTimeZone(parsed->header);
  // GroupWise may forget the session in any answer, also one an operation answers inside its
  // own answer (a send, a draft save): the operation then runs once more on a new session if it
  // has changed nothing so far (changesSent() counts the changes of the user's other requests on
  // the session too: when in doubt, nothing is repeated). The dispatch counts them again once
  // the operation's turn has come.
  std::uint64_t changesBefore = lease.session->changesSent();
  std::exception_ptr failure;
  std::string result;
  auto answerHeld = std::make_shared<AnswerMemory>(answerBudget_.get());
  try {
    result = co_await dispatch(operation, lease.key, lease.session, timeZone, answerHeld.get(), &changesBefore);
  } catch (...) {
    failure = std::current_exception();
  }
  bool repeatable = lease.session->changesSent() == changesBefore;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const FailedAfterChanging& e) {
      failure = e.failure;
      repeatable = false;
    } catch (...) {
    }
  }
  if (lease.session->expired() || (failure && isExpiredSession(failure))) {
    // GroupWise forgot the session, and so did nothing with the call that found out: log in again
    // and run the operation once more. Any failure of this second round reaches the HTTP layer
    // (500); its answer is not recorded. An operation that cannot be repeated is answered as it
    // came out; the next request logs in anew.
    co_await pool_->drop(lease.key, lease.session);
    if (repeatable) {
      // GroupWise accepted these credentials a moment ago: no bound for logins of unknown ones.
      PooledSession fresh = co_await pool_->session(credentials->username, credentials->password, key, true);
      answerHeld->clear();
      std::uint64_t freshChanges = fresh.session->changesSent();
      std::string retried;
      std::exception_ptr busy;
      try {
        retried = co_await dispatch(operation, fresh.key, fresh.session, timeZone, answerHeld.get(), &freshChanges);
      } catch (const http::AnswerBudgetExhausted&) {
        busy = std::current_exception();
      }
      if (busy && fresh.session->changesSent() != freshChanges) std::rethrow_exception(busy);
      if (busy) co_return serverBusy(name);
      co_return operationAnswer(std::move(retried), answerHeld);
    }
  }
  if (failure && repeatable && failedWith<http::AnswerBudgetExhausted>(failure)) co_return serverBusy(name);
  if (!failure) {
    // One buffer from the service's answer to the HTTP body; the recording takes only the part
    // it keeps.
    std::string recorded;
    const bool recording = recorder_ && request.recordingNumber;
    http::Response answer = operationAnswer(std::move(result), answerHeld, recording ? &recorded : nullptr);
    if (recording) co_await recorder_->recordResponse(*request.recordingNumber, name, std::move(recorded));
    co_return answer;
  }

  std::string text = errorText(failure);
  printOutputLine(name + " fehlgeschlagen: " + text);
  co_return xmlAnswer(200, ewsEnvelope(operationError(name, "ErrorInternalServerError", text)));
}

}  // namespace kw
