#include "ews/notifications/ews_notifications.hpp"

#include "ews/ews_xml.hpp"
#include "ews/folder_tree.hpp"
#include "ews/limits.hpp"
#include "ews/notifications/notification_stream.hpp"
#include "groupwise/session.hpp"
#include "groupwise/session_pool.hpp"
#include "platform/text.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

namespace kw {

namespace {

constexpr std::string_view streamingOperation = "GetStreamingEvents";

// A signed decimal with an optional leading "+" or "-"; none for anything else (overflow too).
std::optional<std::int64_t> signedDecimal(std::string_view text) {
  bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The one place a stream asks the pool for the user's folders: always fresh from GroupWise,
// with the cached address books. Address books that cannot be read leave the book folders out
// (the stream ignores folders that vanish or appear) instead of failing the poll, which would
// hide every mail-folder change while they stay unreadable; a lost session still fails it.
asio::awaitable<FolderTree> freshFolderTree(std::shared_ptr<SessionPool> pool, std::string key,
                                            std::shared_ptr<GroupWiseSession> session) {
  std::shared_ptr<UserLists> lists = pool->lists(key);
  auto folders = co_await lists->folders(session, 0);
  std::optional<BookList> books = co_await lists->readableBooks(session);
  if (!books) co_return FolderTree::withBooksUnknown(folders);
  co_return FolderTree(folders, std::move(*books));
}

// The real world of a stream: its connection, real time, the account's poll schedule and the
// session pool (a fetch shared with the user's other streams polling at the same moment with
// the same session). `out` lives as long as the HTTP layer runs the stream.
StreamEnvironment connectionEnvironment(http::ResponseStream& out, std::shared_ptr<SharedFolderFetch> fetches,
                                        PollSchedules& schedules, std::shared_ptr<SessionPool> pool, std::string key,
                                        std::shared_ptr<GroupWiseSession> session) {
  StreamEnvironment environment;
  environment.send = [&out](std::string chunk) { return out.write(std::move(chunk)); };
  environment.sleep = [&out](std::chrono::nanoseconds duration) { return out.sleep(duration); };
  environment.monotonicNow = [] { return std::chrono::steady_clock::now(); };
  environment.wallNow = [] { return std::chrono::system_clock::now(); };
  environment.folders = [fetches = std::move(fetches), pool, key, session](std::optional<std::int64_t> round) {
    return fetches->fetch(
        key, session, [pool, key, session] { return freshFolderTree(pool, key, session); }, round);
  };
  // The account's schedule is held as long as the stream runs.
  environment.nextPoll = [schedule = schedules.join(session->account(), PollSchedules::Clock::now())](
                             PollSchedules::Clock::time_point now) { return schedule->next(now); };
  // Dropped only while the pool still holds this very session, so a successor another request
  // has logged in meanwhile stays.
  environment.sessionLost = [pool = std::move(pool), key = std::move(key), session = std::move(session)] {
    return pool->drop(key, session);
  };
  return environment;
}

// How a newer stream of the subscription reaches this one's connection. Touched only on the
// connection's executor, where the HTTP layer runs the stream.
struct StreamWaker {
  http::ResponseStream* out = nullptr;  // none once the stream has ended
};

// The stream on its connection: runs on the connection's executor, so that a wake posted there
// never meets the stream's own steps, nor finds `out` gone.
asio::awaitable<void> streamOnConnection(http::ResponseStream& out, StreamSettings settings,
                                         std::shared_ptr<SubscriptionStore> store,
                                         std::shared_ptr<SharedFolderFetch> fetches,
                                         std::shared_ptr<PollSchedules> schedules, std::shared_ptr<SessionPool> pool,
                                         std::shared_ptr<GroupWiseSession> session) {
  auto waker = std::make_shared<StreamWaker>();
  waker->out = &out;
  struct Ended {
    std::shared_ptr<StreamWaker> waker;
    ~Ended() { waker->out = nullptr; }
  } ended{waker};
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  StreamEnvironment environment = connectionEnvironment(out, std::move(fetches), *schedules, std::move(pool),
                                                        settings.key, std::move(session));
  environment.wake = [executor, waker] {
    asio::post(executor, [waker] {
      if (waker->out) waker->out->wake();
    });
  };
  // In a statement of its own: g++ 12 destroys an aggregate temporary twice when it sits in the
  // same full-expression as a co_await.
  asio::awaitable<void> running = runNotificationStream(std::move(settings), std::move(store), std::move(environment));
  co_await std::move(running);
}

}  // namespace

EWSNotifications::EWSNotifications(std::shared_ptr<SessionPool> pool, std::shared_ptr<SubscriptionStore> store,
                                   std::uint64_t pollInterval, int nudgeEvery)
    : pool_(std::move(pool)), store_(std::move(store)), pollInterval_(pollInterval), nudgeEvery_(nudgeEvery) {
  // A zero interval would poll GroupWise in a tight loop for every open stream.
  if (pollInterval_ == 0) throw std::invalid_argument("poll interval 0");
  schedules_ = std::make_shared<PollSchedules>(pollSleep(pollInterval_));
  if (nudgeEvery_ <= 0) throw std::invalid_argument("nudge period not positive");
}

std::string EWSNotifications::subscribe(const XMLNode& request, const std::string& key, const std::string& user,
                                        const std::string& ownerEmail) const {
  const XMLNode* streaming = request.child("StreamingSubscriptionRequest");
  if (!streaming)
    return EWSXML::response("Subscribe", {EWSXML::error("Subscribe", "ErrorInvalidSubscriptionRequest",
                                                        "Kestrowin unterstützt nur Streaming-Benachrichtigungen.")});
  // Every stream watches the requester's own folders: a subscription to another user's would
  // report the requester's changes as that user's.
  for (const XMLNode* folder : streaming->descendants("DistinguishedFolderId"))
    if (namesAnotherMailbox(*folder, ownerEmail))
      return EWSXML::response("Subscribe",
                              {EWSXML::error("Subscribe", "ErrorFolderNotFound", "Ordner nicht gefunden.")});
  // Which of the own folders and events the client names is not read: every stream watches all.
  std::string id = store_->create(key, user);
  return EWSXML::response("Subscribe",
                          {EWSXML::success("Subscribe", "<m:SubscriptionId>" + id + "</m:SubscriptionId>")});
}

std::string EWSNotifications::unsubscribe(const XMLNode& request, const std::string& key) const {
  // Unknown and foreign ids get the same error, so an answer never tells whether another user's
  // id exists; and it never claims to have ended a subscription it left alone.
  if (const XMLNode* id = request.child("SubscriptionId");
      id && !store_->remove(std::string(trimWhitespaceAndNewlines(id->text)), key))
    return EWSXML::response("Unsubscribe",
                            {EWSXML::error("Unsubscribe", "ErrorSubscriptionNotFound", "Unbekannte Subscription.")});
  return EWSXML::response("Unsubscribe", {EWSXML::success("Unsubscribe", "")});
}

int EWSNotifications::connectionMinutes(const XMLNode& request) {
  const XMLNode* timeout = request.child("ConnectionTimeout");
  std::optional<std::int64_t> minutes = timeout ? signedDecimal(trimWhitespaceAndNewlines(timeout->text))
                                                : limits::defaultStreamMinutes;
  return static_cast<int>(
      std::clamp<std::int64_t>(minutes.value_or(limits::defaultStreamMinutes), 1, limits::longestStreamMinutes));
}

http::Response EWSNotifications::streamingResponse(const XMLNode& request, std::shared_ptr<GroupWiseSession> session,
                                                   const std::string& key) const {
  std::optional<std::string> known;
  if (const XMLNode* ids = request.child("SubscriptionIds")) {
    for (const XMLNode* idElement : ids->all("SubscriptionId")) {
      std::string id(trimWhitespace(idElement->text));
      if (store_->subscription(id, key)) {
        known = std::move(id);
        break;
      }
    }
  }
  if (!known) {
    return http::Response::text(
        200, "text/xml; charset=utf-8",
        ewsEnvelope(EWSXML::response(streamingOperation, {EWSXML::error(streamingOperation, "ErrorSubscriptionNotFound",
                                                                        "Unbekannte Subscription.")})));
  }

  StreamSettings settings;
  settings.subscriptionID = std::move(*known);
  settings.key = key;
  settings.minutes = connectionMinutes(request);
  settings.pollInterval = pollInterval_;
  settings.nudgeEvery = nudgeEvery_;

  http::Response response;
  response.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
  response.stream = [settings = std::move(settings), store = store_, fetches = fetches_, schedules = schedules_,
                     pool = pool_, session = std::move(session)](http::ResponseStream& out) {
    return streamOnConnection(out, settings, store, fetches, schedules, pool, session);
  };
  return response;
}

}  // namespace kw
