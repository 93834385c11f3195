// Free/busy sessions over the users' calendars, and the rule list with the vacation rule.
#include "fake-poa/handlers.hpp"
#include "fake-poa/item_input.hpp"
#include "fake-poa/moments.hpp"
#include "fake-poa/status.hpp"

#include "platform/text.hpp"

#include <charconv>
#include <set>

namespace kw::fakepoa {

namespace {

// Answers free/busy questions in three steps and keeps each user's list of rules. Starting a
// session stores the requested addresses and the time window under a new number, each later
// question counts as one poll, and closing removes the session. The first polls may report that
// everybody is still outstanding, after which the appointments that overlap the window are written
// out. Rules live in a vector on the user, and their order there gives their sequence numbers.
std::string requiredMoment(const XMLNode& method, std::string_view name) {
  std::string text = requiredText(method, name);
  auto moment = normalMoment(text);
  if (!moment) throw StatusError(status::badRequest, std::string(name) + " is no date and time: " + text);
  return *moment;
}

// Finds the session named in the request, and gives the same error for a malformed number, an
// unknown one and one that belongs to another user.
FreeBusySession& requireFreeBusySession(Call& call) {
  std::string text = requiredText(call.method, "freeBusySessionId");
  std::int64_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  auto it = call.office.freeBusySessions.find(id);
  // The end pointer must reach the end of the text, otherwise "12x" would pass as 12. The iterator
  // is compared with end() before the session behind it is read.
  if (error != std::errc() || end != text.data() + text.size() || it == call.office.freeBusySessions.end() ||
      it->second.user != call.mailbox.indexOf(*call.user))
    throw StatusError(status::itemNotFound, "Invalid free/busy session " + text);
  return it->second;
}

}  // namespace

void startFreeBusySession(Call& call) {
  FreeBusySession session;
  session.user = call.mailbox.indexOf(*call.user);
  for (const XMLNode* user : required(call.method, "users").all("user"))
    session.emails.push_back(textOf(user->child("email")));
  session.start = requiredMoment(call.method, "startDate");
  session.end = requiredMoment(call.method, "endDate");
  // The number is taken after all fields have been read, so a refused request uses none up. The
  // addresses are stored as they came and looked up anew at each poll.
  std::int64_t id = call.office.nextFreeBusySession++;
  call.office.freeBusySessions[id] = std::move(session);
  call.out.leaf("freeBusySessionId", std::to_string(id));
}

void getFreeBusy(Call& call) {
  FreeBusySession& session = requireFreeBusySession(call);
  ++session.polls;
  // The users the post office can answer for: each requested address of a user (an alias
  // too), once. Each is answered under the user's own address.
  std::vector<User*> known;
  // The set drops repeated users, while the vector keeps the order in which they were asked for.
  std::set<User*> seen;
  for (const auto& email : session.emails) {
    User* u = call.mailbox.userByAddress(email);
    if (u && seen.insert(u).second) known.push_back(u);
  }
  // The current poll is already counted. With freeBusyOutstandingPolls at 2, polls 1 and 2 report
  // all users as outstanding and poll 3 brings the blocks; with 0 the first poll does.
  bool waiting = session.polls <= call.office.freeBusyOutstandingPolls;
  std::string total = std::to_string(known.size());
  call.out.open("freeBusyStats")
      .leaf("responded", waiting ? "0" : total)
      .leaf("outstanding", waiting ? total : "0")
      .leaf("total", total)
      .close();
  if (waiting) return;
  call.out.open("freeBusyInfo");
  for (User* u : known) {
    call.out.open("user").leaf("displayName", u->displayName).leaf("email", u->email).leaf("uuid", u->uuid);
    call.out.open("blocks");
    Folder* calendar = call.mailbox.folderOfType(*u, "Calendar");
    // A user without a calendar still gets a user element, with no blocks in it.
    for (const Item* item : calendar ? call.mailbox.itemsIn(*u, calendar->id) : std::vector<const Item*>{}) {
      if (item->type != "Appointment" || item->declined) continue;
      // Touching is not overlapping: for a window from 09:00 to 10:00, an appointment from 10:00
      // to 11:00 stays out and one from 09:30 to 10:30 is in. A block is written with its full
      // times, not cut to the window.
      if (!(item->startDate < session.end && item->endDate > session.start)) continue;
      call.out.open("block")
          .leaf("startDate", item->startDate)
          .leaf("endDate", item->endDate)
          .leaf("acceptLevel", item->acceptLevel)
          .leaf("subject", item->subject)
          .close();
    }
    call.out.close().close();
  }
  call.out.close();
}

void closeFreeBusySession(Call& call) {
  // Called for its checks: once it returns, the text is known to be a whole number, so stoll below
  // cannot throw, and the session is the caller's own.
  requireFreeBusySession(call);
  std::string text = requiredText(call.method, "freeBusySessionId");
  call.office.freeBusySessions.erase(std::stoll(text));
}

void getRuleList(Call& call) {
  Folder* root = call.mailbox.folderOfType(*call.user, "Root");
  // Without a root folder the user's name serves as the container of the rules.
  std::string container = root ? root->id : call.user->name;
  call.out.open("rules");
  std::size_t sequence = 0;
  for (const auto& rule : call.user->rules) writeRule(call.out, rule, container, sequence++);
  call.out.close();
}

void createRule(Call& call, const XMLNode& item) {
  Rule rule;
  rule.type = typeOf(item);
  rule.id = call.user->name + "." + call.mailbox.newNumber("r");
  applyRuleFields(rule, item);
  // Written before the rule is moved into the list, since its id may be gone afterwards.
  call.out.leaf("id", rule.id);
  call.user->rules.push_back(std::move(rule));
}

// Returns false when the user has no such rule, which lets modifyItem go on to its own error.
// Deletions come first, so a field named in both parts ends up with the updated value.
bool modifyRule(Call& call, std::string_view id, const XMLNode* update, const XMLNode* deleted) {
  for (auto& rule : call.user->rules) {
    if (rule.id == id) {
      if (deleted) clearRuleFields(rule, *deleted);
      if (update) applyRuleFields(rule, *update);
      return true;
    }
  }
  return false;
}

}  // namespace kw::fakepoa
