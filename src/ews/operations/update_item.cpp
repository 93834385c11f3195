// UpdateItem: each ItemChange goes to the service of its kind of item; what none of them takes
// is a read-flag change (or nothing GroupWise can keep, which is answered as done and logged).
#include "ews/operations/ews_change.hpp"

#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_create.hpp"
#include "ews/writing.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/failed_after_changing.hpp"
#include "ews/item_kind.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/output_line.hpp"
#include "platform/text.hpp"

#include <span>
#include <string_view>

namespace kw {

using writing::fieldURI;
using writing::updatesOf;

namespace {

std::optional<std::string> folderIDOf(const FolderTree& tree, std::string_view name) {
  const GWFolder* folder = tree.distinguished(name);
  return folder ? std::optional<std::string>(folder->id) : std::nullopt;
}

}  // namespace

std::optional<std::string> EWSChange::gwID(const XMLNode& idElement) {
  auto decoded = EWSId::decode(idElement);
  if (!decoded || (decoded->kind != "I" && decoded->kind != "C")) return std::nullopt;
  return std::move(decoded->value);
}

bool EWSChange::readState(std::string_view text) {
  const std::string lowered = unicodeLower(trimWhitespace(text));
  return lowered == "true" || lowered == "1";
}

std::vector<bool> EWSChange::readStates(const XMLNode& itemChange) {
  std::vector<bool> states;
  for (const XMLNode* update : updatesOf(itemChange)) {
    const XMLNode* uri = update->child("FieldURI");
    if (!uri || fieldURI(*uri) != "message:IsRead") continue;
    auto isRead = update->descendants("IsRead");
    if (isRead.empty()) continue;  // a DeleteItemField
    states.push_back(readState(isRead.front()->text));
  }
  return states;
}

asio::awaitable<std::string> EWSChange::updateItem(const XMLNode& request) const {
  // Invitations and cancellations go out unless the client says "SendToNone" or nothing.
  const std::string* invitations = request.attribute("SendMeetingInvitationsOrCancellations");
  const bool sendInvites = invitations && *invitations != "SendToNone";
  // A draft changed with "SendOnly" or "SendAndSaveCopy" goes out (GroupWise keeps the sent item).
  const std::string* disposition = request.attribute("MessageDisposition");
  const bool sendDrafts = disposition && (*disposition == "SendOnly" || *disposition == "SendAndSaveCopy");

  std::vector<std::string> messages;
  // Whether an earlier ItemChange has been handed to a service that writes to GroupWise. Read
  // flags set again do no harm, so they do not count.
  bool changed = false;
  const XMLNode* changes = request.child("ItemChanges");
  for (const XMLNode* change : changes ? changes->all("ItemChange") : std::vector<const XMLNode*>()) {
    ChangeRouting routing = kindOf(*change, tree, sendDrafts);
    std::optional<std::string> draftAnswer;
    if (routing.route == ChangeRoute::draft) {
      EWSCreate create(session, folderIDOf(tree, "calendar"), folderIDOf(tree, "drafts"));
      draftAnswer = co_await create.updateDraft(routing.id, *change, sendDrafts);
      // Not a draft (and not to be sent): changed as any other item.
      if (!draftAnswer) routing.route = afterDrafts(*change, routing.id, tree);
    }
    switch (routing.route) {
      case ChangeRoute::contact: {
        EWSContacts contacts(session, tree);
        messages.push_back(co_await contacts.updateContact(*change->child("ItemId")->attribute("Id"), *change));
        break;
      }
      case ChangeRoute::malformedID:
        messages.push_back(writing::updateError("ErrorInvalidIdMalformed", "Ungültige Element-ID."));
        break;
      case ChangeRoute::task: {
        EWSTasks tasks(session, tree, timeZone);
        messages.push_back(co_await tasks.updateTask(routing.id, *change));
        break;
      }
      case ChangeRoute::draft:
        messages.push_back(std::move(*draftAnswer));
        break;
      case ChangeRoute::appointment: {
        AppointmentUpdate update = co_await updateAppointment(routing.id, *change, sendInvites);
        if (update.task) {
          EWSTasks tasks(session, tree, timeZone);
          update.message = co_await tasks.updateTask(routing.id, *update.task, *change);
        }
        messages.push_back(std::move(update.message));
        break;
      }
      case ChangeRoute::readFlags: {
        const std::vector<bool> states = readStates(*change);
        // A failure here leaves UpdateItem: the endpoint answers it, and after an invalid
        // session runs it again, unless an earlier change would then be made twice.
        for (bool read : states) {
          std::exception_ptr failure = co_await writing::attempt(gw::markRead(*session, routing.id, read));
          if (failure && changed) throw FailedAfterChanging(failure);
          if (failure) std::rethrow_exception(failure);
        }
        if (states.empty()) printOutputLine("UpdateItem: Felder ohne GroupWise-Gegenstück ignoriert");
        messages.push_back(
            EWSXML::success("UpdateItem", writing::itemsWith("Message", routing.id) + std::string(writing::noConflicts)));
        break;
      }
    }
    if (routing.route != ChangeRoute::malformedID && routing.route != ChangeRoute::readFlags) changed = true;
  }
  // An answer holds at least one message: a request without changes gets one that says so.
  if (messages.empty())
    messages.push_back(writing::updateError("ErrorInvalidRequest", "Die Anfrage nennt keine Änderung."));
  co_return EWSXML::response("UpdateItem", messages);
}

}  // namespace kw
