#include "ews/notifications/notification_stream.hpp"

#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "groupwise/groupwise_error.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kw {

namespace {

constexpr std::string_view operationName = "GetStreamingEvents";

bool isVirtual(const GWFolder& folder) { return folder.id.starts_with(virtualFolderPrefix); }

// Folders whose counts say nothing about their contents: every tenth poll of the subscription
// reports them anyway, so that Outlook looks at them now and then.
bool isNudged(const GWFolder& folder) {
  if (isVirtual(folder)) return false;
  std::string folderClass = folder.ewsFolderClass();
  return folderClass == "IPF.Appointment" || folderClass == "IPF.Contact";
}

std::string modifiedEventXML(const std::string& folderID, const FolderTree& tree, std::int64_t watermark,
                             const std::string& timeStamp) {
  std::string parentID(EWSId::rootID);
  std::string unread;
  if (const GWFolder* folder = tree.byID(folderID)) {
    parentID = tree.parentEWSID(*folder);
    if (folder->ewsFolderClass() == "IPF.Note")
      unread = "<t:UnreadCount>" + std::to_string(folder->unreadCount.value_or(0)) + "</t:UnreadCount>";
  }
  std::string changeKey(EWSId::changeKey);
  return "<t:ModifiedEvent><t:Watermark>" + std::to_string(watermark) + "</t:Watermark><t:TimeStamp>" + timeStamp +
         "</t:TimeStamp><t:FolderId Id=\"" + EWSId::encode("F", folderID) + "\" ChangeKey=\"" + changeKey +
         "\"/><t:ParentFolderId Id=\"" + parentID + "\" ChangeKey=\"" + changeKey + "\"/>" + unread +
         "</t:ModifiedEvent>";
}

// The folders of this poll that count as changed, each once, in the order found.
std::vector<std::string> changedFolders(const SubscriptionStore::Snapshot& previous,
                                        const SubscriptionStore::Snapshot& current, const FolderTree& tree,
                                        bool nudge) {
  std::vector<std::string> changed;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) changed.push_back(id);
  };
  // A folder that appeared or vanished between two polls is no change of counts; the folder
  // hierarchy sync tells Outlook about it.
  for (const auto& [id, value] : current) {
    auto before = previous.find(id);
    if (before != previous.end() && before->second != value) add(id);
  }
  if (nudge)
    for (const GWFolder& folder : tree.folders())
      if (isNudged(folder)) add(folder.id);
  return changed;
}

// One fetch of the user's folder tree: no tree when it failed; `lostSession` when it failed
// because the session is gone, and then the environment has been told so.
struct Fetched {
  std::optional<FolderTree> tree;
  bool lostSession = false;
};

asio::awaitable<Fetched> fetchTree(const StreamEnvironment& environment, std::optional<std::int64_t> round) {
  Fetched fetched;
  try {
    fetched.tree.emplace(co_await environment.folders(round));
  } catch (...) {
    fetched.lostSession = isLostSession(std::current_exception());
  }
  if (fetched.lostSession && environment.sessionLost) co_await environment.sessionLost();
  co_return fetched;
}

}  // namespace

SubscriptionStore::Snapshot folderSnapshot(const FolderTree& tree) {
  SubscriptionStore::Snapshot snapshot;
  for (const GWFolder& folder : tree.folders()) {
    if (isVirtual(folder)) continue;
    snapshot[folder.id] = folder.ewsFolderClass() == "IPF.Note" ? std::to_string(folder.count.value_or(0)) + "|" +
                                                                      std::to_string(folder.unreadCount.value_or(0))
                                                                : "-";
  }
  return snapshot;
}

std::string streamingChunk(std::string_view inner) {
  return ewsEnvelope(EWSXML::response(operationName, {EWSXML::success(operationName, inner)}));
}

std::string connectionStatus(std::string_view status) {
  return "<m:ConnectionStatus>" + std::string(status) + "</m:ConnectionStatus>";
}

std::chrono::nanoseconds pollSleep(std::uint64_t seconds) {
  constexpr auto longest = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  if (seconds > longest / 1'000'000'000u) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(seconds * 1'000'000'000u));
}

asio::awaitable<void> runNotificationStream(StreamSettings settings, std::shared_ptr<SubscriptionStore> store,
                                            StreamEnvironment environment) {
  const std::string& id = settings.subscriptionID;
  // The older stream of the subscription, if one is open, ends now; this one ends when a newer
  // one comes. 0 when the subscription has gone meanwhile: then it is never the newest.
  const std::uint64_t stream = store->openStream(id, settings.key, environment.wake);
  struct CloseAtEnd {
    SubscriptionStore& store;
    std::string id;
    std::uint64_t stream;
    ~CloseAtEnd() { store.closeStream(id, stream); }
  } closeAtEnd{*store, id, stream};
  co_await environment.send(streamingChunk(connectionStatus("OK")));

  const auto deadline = environment.monotonicNow() + std::chrono::minutes(settings.minutes);
  SubscriptionStore::Snapshot previous;
  if (auto subscription = store->subscription(id, settings.key)) previous = std::move(subscription->snapshot);
  const std::chrono::nanoseconds interval = pollSleep(settings.pollInterval);

  bool sessionAlive = true;
  if (previous.empty()) {
    // Nothing to compare with yet: the baseline is taken now, not after the first sleep, so
    // that a change within the first interval is reported instead of becoming the baseline.
    // Nothing is sent for it. When it fails, the first poll takes it, as before.
    Fetched baseline = co_await fetchTree(environment, std::nullopt);
    sessionAlive = !baseline.lostSession;
    if (baseline.tree) {
      previous = folderSnapshot(*baseline.tree);
      store->setBaseline(id, previous);
    }
  }

  // No sleep goes past the deadline, so the last poll comes at the latest right at it (and may
  // end a round trip after it). Whether a newer stream has taken over is asked before each sleep,
  // since a wake that came while this one was not asleep found nothing to cut short (nothing runs
  // between that question and the start of the sleep, so a wake comes before the one or during
  // the other), and after it.
  // On the account's schedule the stream makes the polls it would make on its own, each at the
  // next moment of the schedule: as many as its minutes hold intervals, rounded up.
  const bool scheduled = static_cast<bool>(environment.nextPoll);
  const std::chrono::nanoseconds duration = std::chrono::minutes(settings.minutes);
  std::int64_t pollsLeft = duration / interval + (duration % interval != std::chrono::nanoseconds::zero());
  // The deadline holds on the schedule too: polls that a slow POA made late are not made up.
  while (sessionAlive && (!scheduled || pollsLeft > 0) && environment.monotonicNow() < deadline &&
         store->isNewestStream(id, stream)) {
    const auto now = environment.monotonicNow();
    std::optional<std::int64_t> round;
    std::chrono::nanoseconds wait = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now),
                                               std::chrono::nanoseconds::zero(), interval);
    if (scheduled) {
      // A poll the schedule would place past the deadline is made at the deadline instead, off
      // the schedule, as a stream without one makes its last.
      const PollSchedules::Poll poll = environment.nextPoll(now);
      if (poll.at <= deadline) {
        round = poll.round;
        wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(poll.at - now, PollSchedules::Clock::duration::zero()));
      }
      --pollsLeft;
    }
    bool running = co_await environment.sleep(wait);
    if (!running) break;  // the server stops: close now
    auto subscription = store->subscription(id, settings.key);
    if (!subscription || subscription->stream != stream) break;

    Fetched fetched = co_await fetchTree(environment, round);
    if (fetched.lostSession) break;
    if (!fetched.tree) {
      // GroupWise unreachable: keep the connection alive and try again at the next poll; the
      // stored snapshot and watermark stay as they were.
      co_await environment.send(streamingChunk(connectionStatus("OK")));
      continue;
    }
    const FolderTree& tree = *fetched.tree;

    SubscriptionStore::Snapshot current = folderSnapshot(tree);
    // The snapshot is stored (and the watermark counted) only once the chunk went out: a send
    // that fails would otherwise leave the changes it carried in the baseline of the next stream
    // on this subscription, which would never report them. The events carry the watermark the
    // store will count for this poll; two streams polling one subscription at once (an older one
    // in the middle of a poll when a newer one opens) may both use the same one.
    const std::int64_t watermark = subscription->watermark + 1;
    // The nudge goes by the subscription's polls, not the stream's: streams shorter than
    // nudgeEvery polls (short ConnectionTimeouts, long intervals) must nudge too, and a poll
    // that failed is made up by the next.
    bool nudge = settings.nudgeEvery > 0 && watermark % settings.nudgeEvery == 0;
    std::vector<std::string> changed = changedFolders(previous, current, tree, nudge);

    if (changed.empty()) {
      co_await environment.send(streamingChunk(connectionStatus("OK")));
    } else {
      std::string timeStamp = isoUTC(environment.wallNow());
      std::string inner = "<m:Notifications><m:Notification><t:SubscriptionId>" + id + "</t:SubscriptionId>";
      for (const std::string& folderID : changed) inner += modifiedEventXML(folderID, tree, watermark, timeStamp);
      inner += "</m:Notification></m:Notifications>";
      co_await environment.send(streamingChunk(inner));
    }
    store->update(id, current);
    previous = std::move(current);
  }
  co_await environment.send(streamingChunk(connectionStatus("Closed")));
}

}  // namespace kw
