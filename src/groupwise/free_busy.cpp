// The GroupWise free/busy query.
#include "groupwise/free_busy.hpp"

#include "groupwise/session.hpp"
#include "groupwise/xml_reading.hpp"
#include "platform/text.hpp"

#include <boost/asio/this_coro.hpp>

namespace kw {

namespace {

// The blocks of one user element, in document order: every "block" below it except those below
// a user element nested in it, which are that user's. Each element is visited for its nearest
// user only, so an answer that nests users deeply costs no more than its size.
std::vector<const XMLNode*> blocksOf(const XMLNode& user) {
  std::vector<const XMLNode*> blocks;
  std::vector<const XMLNode*> pending(user.children.rbegin(), user.children.rend());
  while (!pending.empty()) {
    const XMLNode* node = pending.back();
    pending.pop_back();
    if (node->name == "user") continue;
    if (node->name == "block") blocks.push_back(node);
    pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
  }
  return blocks;
}

}  // namespace

void FreeBusyPolls::merge(const XMLNode& answer) {
  for (const XMLNode* user : answer.descendants("user")) {
    const XMLNode* email = user->child("email");
    if (!email) continue;
    std::string address = unicodeLower(trimWhitespaceAndNewlines(email->text));
    if (address.empty()) continue;
    auto& blocks = result_[address];
    for (const XMLNode* block : blocksOf(*user)) {
      auto startText = gwxml::childText(*block, "startDate");
      auto endText = gwxml::childText(*block, "endDate");
      auto start = startText ? GWDate::parse(*startText) : std::nullopt;
      auto end = endText ? GWDate::parse(*endText) : std::nullopt;
      if (!start || !end || *end <= *start) continue;
      blocks.push_back(
          {*start, *end, gwxml::childText(*block, "acceptLevel", "Busy"), gwxml::childText(*block, "subject", "")});
    }
  }
}

bool FreeBusyPolls::finished(const XMLNode& answer, int polls) const {
  bool last = polls >= maxPolls;
  auto outstanding = answer.descendants("outstanding");
  // Blanks around the count are allowed, line breaks are not.
  auto count = outstanding.empty() ? std::nullopt : gwxml::integer(trimWhitespace(outstanding.front()->text));
  if (count) return *count == 0 || last;
  // Without a count: stop once every requested address has an answer.
  return last || result_.size() >= requested_;
}

std::chrono::milliseconds FreeBusyPolls::waitBefore(int next) {
  return std::chrono::milliseconds(next <= 4 ? 250 : 750);
}

namespace gw {

namespace {

// Closes the free/busy session in a task nobody waits for; its outcome is ignored (GroupWise
// times out a session that is never closed). The task keeps the session alive until it is done.
void closeFreeBusySession(GroupWiseSession& session, std::string id) {
  session.callAndForget("closeFreeBusySessionRequest", "<freeBusySessionId>" + xmlEscape(id) + "</freeBusySessionId>");
}

}  // namespace

asio::awaitable<void> sleepOnTimer(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<GWFreeBusy> freeBusy(GroupWiseSession& session, std::vector<std::string> emails, TimePoint from,
                                     TimePoint to, Sleeper sleep) {
  std::string start = "<users>";
  for (const auto& email : emails)
    start += "<types:user><types:email>" + xmlEscape(email) + "</types:email></types:user>";
  start += "</users><startDate>" + isoUTC(from) + "</startDate><endDate>" + isoUTC(to) + "</endDate>";

  GWElement opened = co_await session.call("startFreeBusySessionRequest", std::move(start));
  const XMLNode* idElement = opened->child("freeBusySessionId");
  std::string id = idElement ? gwxml::trimmedText(*idElement) : std::string();
  if (id.empty()) throw GroupWiseError::invalidResponse();

  // From here on every way out closes the session first.
  FreeBusyPolls polls(emails.size());
  const std::string poll = "<freeBusySessionId>" + xmlEscape(id) + "</freeBusySessionId>";
  std::exception_ptr failure;
  try {
    for (int made = 1;; ++made) {
      GWElement answer = co_await session.call("getFreeBusyRequest", poll);
      polls.merge(*answer);
      if (polls.finished(*answer, made)) break;
      co_await sleep(FreeBusyPolls::waitBefore(made + 1));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  closeFreeBusySession(session, id);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(polls.result());
}

}  // namespace gw

}  // namespace kw
