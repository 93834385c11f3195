#include "ews/mail/mail_sync_round.hpp"

#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/mail/ews_mail.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

namespace kw {

namespace {

std::string itemIdElement(const std::string& id) {
  return "<t:ItemId Id=\"" + EWSId::encode("I", id) + "\" ChangeKey=\"" + std::string(EWSId::changeKey) + "\"/>";
}

// The window's oldest mail date and the ids of the window's mails that carry it.
std::pair<TimePoint, std::set<std::string>> windowBottom(const std::vector<GWItem>& window) {
  const TimePoint oldest = mailDate(window.back());
  std::set<std::string> ties;
  for (const auto& mail : window)
    if (mailDate(mail) == oldest) ties.insert(mail.id);
  return {oldest, std::move(ties)};
}

// The new tie set after the cursor moves to `date`: the ids carrying that date, together with
// the old ones when the cursor stays where it was.
void moveCursor(ItemSyncState& state, TimePoint date, std::set<std::string> ties) {
  if (state.backfillBefore && *state.backfillBefore == date)
    ties.insert(state.backfilled.begin(), state.backfilled.end());
  state.backfilled = std::move(ties);
  state.backfillBefore = date;
}

// About how long the state's text is (Base64 of its JSON, ids unescaped): half of what a state may
// hold leaves room for ids that need escaping.
std::size_t textEstimate(const ItemSyncState& state) {
  std::size_t json = 128;
  for (const auto& entry : state.items) json += entry.first.size() + 10;
  for (const auto* ties : {&state.backfilled, &state.floorTies, &state.stopTies})
    for (const auto& id : *ties) json += id.size() + 4;
  return json / 3 * 4 + 4;
}

// A state beyond ItemSyncState's bounds would read as the fresh state, and the folder would be
// sent again from the start, again and again. Only a folder with thousands of mails of one
// second gets near them; the state is kept within them at the cost of a few of its mails.
void keepWithinBounds(ItemSyncState& state, const std::unordered_set<std::string>& current) {
  if (state.backfillBefore && state.backfilled.size() > ItemSyncState::maxTies) {
    // The backfill passes over the rest of its cursor's second: those mails do not reach Outlook.
    state.backfillBefore = std::chrono::floor<std::chrono::seconds>(*state.backfillBefore) - std::chrono::seconds(1);
    state.backfilled.clear();
  }
  // Fewer ties at the floor or the stop only make a later gap send those mails again.
  if (state.floorTies.size() > ItemSyncState::maxTies) state.floorTies.clear();
  if (state.stopTies.size() > ItemSyncState::maxTies) state.stopTies.clear();
  if (state.items.size() > ItemSyncState::maxItems || textEstimate(state) > ItemSyncState::maxText / 2)
    std::erase_if(state.items, [&](const auto& entry) { return !current.contains(entry.first); });
}

// Below the stop lies what Outlook had before: a reading that gets there has seen the end,
// and need not read on.
bool belowStop(const std::optional<TimePoint>& stop, const GWItem& mail) { return stop && mailDate(mail) < *stop; }

}  // namespace

MailSyncRound::MailSyncRound(const EWSMail& mail, const GWFolder& folder, const EWSShape& shape, ItemSyncState state,
                             std::int64_t maxChanges)
    : mail_(mail),
      folder_(folder),
      shape_(shape),
      state_(std::move(state)),
      maxChanges_(maxChanges),
      window_(mail.syncWindow()),
      doneBefore_(state_.backfillDone) {}

asio::awaitable<std::string> MailSyncRound::run() {
  gw::NewestItems newest;
  if (window_ > 0) newest = co_await gw::readNewestItems(mail_.session(), folder_.id, window_, 0, std::nullopt);
  takeWindow(std::move(newest));
  reportWindow();
  reportRemoved();
  settleFloor();
  if (const std::optional<BackfillQuery> query = backfillQuery()) {
    const std::function<bool(const GWItem&)> farEnough = [stop = query->stop](const GWItem& mail) {
      return belowStop(stop, mail);
    };
    takeBackfill(co_await gw::readNewestItems(mail_.session(), folder_.id, query->limit, 0, query->before, farEnough));
  }
  forgetLongGone();
  co_return answer();
}

bool MailSyncRound::room() const { return static_cast<std::int64_t>(changes_.size()) < maxChanges_; }

bool MailSyncRound::gapBelowWindow() const {
  return fullWindow_ && state_.backfillDone && state_.floor && mailDate(newest_.items.back()) > *state_.floor;
}

void MailSyncRound::sendCreate(const GWItem& mail) {
  std::string change = "<t:Create>";
  mail_.appendMessageXML(change, mail, folder_.id, shape_, false);
  change += "</t:Create>";
  changes_.push_back(std::move(change));
}

void MailSyncRound::takeWindow(gw::NewestItems newest) {
  newest_ = std::move(newest);
  for (const auto& mail : newest_.items) current_.insert(mail.id);
  const auto size = static_cast<std::int64_t>(newest_.items.size());
  wholeFolder_ = size < window_ && newest_.exhausted;
  fullWindow_ = !newest_.items.empty() && size >= window_;
}

void MailSyncRound::reportWindow() {
  for (const auto& mail : newest_.items) {
    if (!room()) break;
    auto known = state_.items.find(mail.id);
    if (known != state_.items.end()) {
      if (known->second == mail.isRead) continue;
      known->second = mail.isRead;
      changes_.push_back("<t:ReadFlagChange>" + itemIdElement(mail.id) + "<t:IsRead>" +
                         (mail.isRead ? "true" : "false") + "</t:IsRead></t:ReadFlagChange>");
    } else if (state_.backfilled.contains(mail.id)) {
      state_.items[mail.id] = mail.isRead;
    } else {
      state_.items[mail.id] = mail.isRead;
      sendCreate(mail);
    }
  }
}

void MailSyncRound::reportRemoved() {
  if (!wholeFolder_) return;
  for (auto it = state_.items.begin(); it != state_.items.end() && room();) {
    if (current_.contains(it->first)) {
      ++it;
      continue;
    }
    changes_.push_back("<t:Delete>" + itemIdElement(it->first) + "</t:Delete>");
    it = state_.items.erase(it);
  }
}

void MailSyncRound::settleFloor() {
  if (wholeFolder_) {
    state_.floor = ItemSyncState::beginning();
    state_.floorTies.clear();
  } else if (fullWindow_ && state_.backfillDone && room()) {
    if (gapBelowWindow()) {
      // The backfill goes through the gap, from the window down to the old floor: step 5 starts
      // it afresh at the window's oldest mail and moves the floor there.
      state_.backfillDone = false;
      state_.stop = state_.floor;
      state_.stopTies = std::move(state_.floorTies);
      state_.floorTies.clear();
      state_.backfillBefore.reset();
      state_.backfilled.clear();
    } else if (auto [oldest, ties] = windowBottom(newest_.items); !state_.floor || oldest != *state_.floor) {
      // Without a floor (a state written before it was kept), what passed below the window
      // before cannot be known; from here on it is. A floor above the window's oldest mail
      // (newer mails were removed) comes down to it.
      state_.floor = oldest;
      state_.floorTies = std::move(ties);
    }
  }
}

std::optional<BackfillQuery> MailSyncRound::backfillQuery() {
  doneBefore_ = state_.backfillDone;
  if (state_.backfillDone || !room()) return std::nullopt;
  if (!state_.backfillBefore) {
    if (wholeFolder_) {
      state_.backfillDone = true;
    } else if (!newest_.items.empty()) {
      auto [oldest, ties] = windowBottom(newest_.items);
      state_.floor = oldest;
      state_.floorTies = ties;
      moveCursor(state_, oldest, std::move(ties));
    } else {
      stalled_ = true;
    }
  }
  if (state_.backfillDone || !state_.backfillBefore) {
    endBackfillIfDone();
    return std::nullopt;
  }
  const std::int64_t remaining = maxChanges_ - static_cast<std::int64_t>(changes_.size());
  return BackfillQuery{remaining + static_cast<std::int64_t>(state_.backfilled.size()) +
                           static_cast<std::int64_t>(state_.stopTies.size()),
                       *state_.backfillBefore, state_.stop};
}

void MailSyncRound::takeBackfill(const gw::NewestItems& older) {
  const std::int64_t remaining = maxChanges_ - static_cast<std::int64_t>(changes_.size());
  const std::optional<TimePoint> stop = state_.stop;
  const auto below = [&stop](const GWItem& mail) { return belowStop(stop, mail); };
  const bool end = older.exhausted || std::any_of(older.items.begin(), older.items.end(), below);
  std::vector<const GWItem*> sent;
  // GroupWise may list a mail twice in one reading (pages that overlap while the folder
  // changes); Outlook is sent one Create per id.
  std::unordered_set<std::string_view> sentIDs;
  bool leftOver = false;
  for (const auto& mail : older.items) {
    if (below(mail) || (stop && mailDate(mail) == *stop && state_.stopTies.contains(mail.id))) continue;
    // The mails at the floor's date that Outlook has join the floor's ties: a later gap
    // that stops there does not send them again.
    const bool atFloor = state_.floor && mailDate(mail) == *state_.floor;
    if (state_.backfilled.contains(mail.id) || state_.items.contains(mail.id) || current_.contains(mail.id) ||
        sentIDs.contains(mail.id)) {
      if (atFloor) state_.floorTies.insert(mail.id);
      continue;
    }
    if (static_cast<std::int64_t>(sent.size()) >= remaining) {
      leftOver = true;
      continue;
    }
    sendCreate(mail);
    sent.push_back(&mail);
    sentIDs.insert(mail.id);
    if (atFloor) state_.floorTies.insert(mail.id);
  }
  // Where the next page starts: behind the oldest mail sent; when nothing was sent because
  // all were known, behind the oldest mail read.
  const GWItem* last = !sent.empty() ? sent.back() : older.items.empty() ? nullptr : &older.items.back();
  if (end && !leftOver) {
    state_.backfillDone = true;
  } else if (last) {
    TimePoint date = mailDate(*last);
    std::set<std::string> ties;
    for (const auto& mail : older.items)
      if (mailDate(mail) == date && (sent.empty() || std::find(sent.begin(), sent.end(), &mail) != sent.end()))
        ties.insert(mail.id);
    // A reading cut short that sends nothing and moves neither the cursor nor its tie set
    // would give the same answer again and again: nothing to go on from in this call either.
    if (sent.empty() && state_.backfillBefore == date &&
        std::includes(state_.backfilled.begin(), state_.backfilled.end(), ties.begin(), ties.end()))
      stalled_ = true;
    moveCursor(state_, date, std::move(ties));
  } else {
    stalled_ = true;
  }
  endBackfillIfDone();
}

void MailSyncRound::endBackfillIfDone() {
  if (!state_.backfillDone) return;
  state_.backfillBefore.reset();
  state_.backfilled.clear();
  state_.stop.reset();
  state_.stopTies.clear();
}

void MailSyncRound::forgetLongGone() {
  if (fullWindow_ && state_.backfillDone && !gapBelowWindow() &&
      window_ <= std::numeric_limits<std::int64_t>::max() / 2 &&
      static_cast<std::int64_t>(state_.items.size()) > 2 * window_)
    std::erase_if(state_.items, [&](const auto& entry) { return !current_.contains(entry.first); });
}

// A backfill that ended here may leave a gap that opened while it ran (the window's oldest mail
// above its floor): Outlook is to call again at once, and that call goes through the gap.
bool MailSyncRound::includesLastItemInRange() const {
  return (doneBefore_ || state_.backfillDone || stalled_) && room() && !gapBelowWindow();
}

std::string MailSyncRound::answer() {
  keepWithinBounds(state_, current_);
  return response(state_, includesLastItemInRange(), changes_);
}

std::string MailSyncRound::response(const ItemSyncState& state, bool includesLast,
                                    const std::vector<std::string>& changes) {
  std::string inner = "<m:SyncState>" + state.encode() + "</m:SyncState><m:IncludesLastItemInRange>" +
                      (includesLast ? "true" : "false") + "</m:IncludesLastItemInRange>";
  if (changes.empty()) {
    inner += "<m:Changes/>";
  } else {
    inner += "<m:Changes>";
    for (const auto& change : changes) inner += change;
    inner += "</m:Changes>";
  }
  return EWSXML::response("SyncFolderItems", {EWSXML::success("SyncFolderItems", inner)});
}

}  // namespace kw
