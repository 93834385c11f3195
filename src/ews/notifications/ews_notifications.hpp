// The notification service: Subscribe, Unsubscribe and GetStreamingEvents. Only streaming
// subscriptions exist; an open GetStreamingEvents answer polls the user's GroupWise folders and
// reports the folders whose counts changed (see notification_stream.hpp). The endpoint hands
// these three operations here directly: they are never recorded and never retried.
#pragma once

#include "ews/notifications/poll_schedule.hpp"
#include "ews/notifications/shared_fetch.hpp"
#include "ews/notifications/subscription_store.hpp"
#include "platform/http_message.hpp"
#include "platform/xml_tree.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace kw {

class SessionPool;
class GroupWiseSession;

// Made once at start-up and shared by all requests; holds no state of its own.
class EWSNotifications {
 public:
  // `pollInterval` (seconds) and `nudgeEvery` (polls) must be positive.
  EWSNotifications(std::shared_ptr<SessionPool> pool, std::shared_ptr<SubscriptionStore> store,
                   std::uint64_t pollInterval, int nudgeEvery = 10);

  // Each takes the operation element and the requester's pool key and returns the Body content.
  // A subscription counts against `user`, the requester's GroupWise account
  // (GroupWiseSession::account()); a folder of another mailbox than `ownerEmail`'s (the
  // requester's address, GroupWiseSession::email()) is refused.
  std::string subscribe(const XMLNode& request, const std::string& key, const std::string& user,
                        const std::string& ownerEmail) const;
  std::string unsubscribe(const XMLNode& request, const std::string& key) const;

  // The whole HTTP answer: the not-found error at once, or a streamed answer that runs while the
  // HTTP layer sends it and holds the requester's session until it ends.
  http::Response streamingResponse(const XMLNode& request, std::shared_ptr<GroupWiseSession> session,
                                   const std::string& key) const;

  // How long a stream stays open: ConnectionTimeout in minutes, 10 when missing or not a number,
  // clamped to 1...30.
  static int connectionMinutes(const XMLNode& request);

 private:
  std::shared_ptr<SessionPool> pool_;
  std::shared_ptr<SubscriptionStore> store_;
  std::shared_ptr<SharedFolderFetch> fetches_ = std::make_shared<SharedFolderFetch>();
  std::shared_ptr<PollSchedules> schedules_;  // every stream of an account polls at its moments
  std::uint64_t pollInterval_;
  int nudgeEvery_;
};

}  // namespace kw
