// UpdateItem: each ItemChange goes to the service of its kind of item; what none of them takes
// is a read-flag change (or nothing GroupWise can keep, which is answered as done and logged).
#include "ews/operations/ews_change.hpp"

#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_create.hpp"
#include "ews/writing.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/failed_after_changing.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/output_line.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <array>

namespace kw {

namespace {

// The fields a draft update rewrites.
constexpr std::array<std::string_view, 6> draftFields = {
    "item:MimeContent",      "item:Subject",         "item:Body",
    "message:ToRecipients", "message:CcRecipients", "message:BccRecipients"};

std::span<const XMLNode* const> updatesOf(const XMLNode& itemChange) {
  const XMLNode* updates = itemChange.child("Updates");
  return updates ? updates->children : std::span<const XMLNode* const>();
}

std::string_view fieldURI(const XMLNode& fieldURIElement) {
  const std::string* uri = fieldURIElement.attribute("FieldURI");
  return uri ? std::string_view(*uri) : std::string_view();
}

// The EWS class of the folder an item id names; "" when the tree does not hold it.
std::string folderClassOf(const std::string& id, const FolderTree& tree) {
  const std::optional<std::string> container = gw::containerOfItem(id);
  const GWFolder* folder = container ? tree.byID(*container) : nullptr;
  return folder ? folder->ewsFolderClass() : std::string();
}

// Whether one of the updates names a field whose FieldURI starts with the prefix.
bool namesField(const XMLNode& itemChange, std::string_view prefix) {
  const auto updates = updatesOf(itemChange);
  return std::any_of(updates.begin(), updates.end(), [&](const XMLNode* update) {
    const XMLNode* uri = update->child("FieldURI");
    return uri && fieldURI(*uri).starts_with(prefix);
  });
}

// A task change carries a Task element in one of its updates. A removed field carries none (a
// DeleteItemField holds only the FieldURI), so a task field named counts too, and so does an item
// field named for an item of the checklist: otherwise a removed due date, notes or importance
// would be answered as done and never reach GroupWise.
bool isTaskChange(const XMLNode& itemChange, const std::string& id, const FolderTree& tree) {
  const auto updates = updatesOf(itemChange);
  if (std::any_of(updates.begin(), updates.end(), [](const XMLNode* update) { return update->child("Task"); }))
    return true;
  if (namesField(itemChange, "task:")) return true;
  return folderClassOf(id, tree) == "IPF.Task" && namesField(itemChange, "item:");
}

// An appointment change carries a CalendarItem element in one of its updates. A removed field
// carries none (a DeleteItemField holds only the FieldURI), so a calendar field named counts too,
// and so does an item field named for an item of a calendar folder: otherwise a removed
// location, attendee list or body would be answered as done and never reach GroupWise.
bool isAppointmentChange(const XMLNode& itemChange, const std::string& id, const FolderTree& tree) {
  if (!itemChange.descendants("CalendarItem").empty()) return true;
  if (namesField(itemChange, "calendar:")) return true;
  return folderClassOf(id, tree) == "IPF.Appointment" && namesField(itemChange, "item:");
}

// A draft is known by what GroupWise marks it, not by its folder (a client may save one into any
// mail folder), so a change that may be a draft's goes to the draft update, which reads the item.
// A draft to be sent goes out whatever fields its change names, also none the draft route writes.
bool mayBeDraftChange(const XMLNode& itemChange, const std::string& id, const FolderTree& tree, bool sending) {
  bool namesDraftField = false;
  for (const XMLNode* uri : itemChange.descendants("FieldURI"))
    namesDraftField = namesDraftField ||
                      std::find(draftFields.begin(), draftFields.end(), fieldURI(*uri)) != draftFields.end();
  if (!sending && !namesDraftField) return false;
  const GWFolder* drafts = tree.distinguished("drafts");
  if (drafts && gw::containerOfItem(id) == drafts->id) return true;
  // An appointment's subject or body is the appointment update's, without a read first.
  return !isAppointmentChange(itemChange, id, tree);
}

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

EWSChange::Routing EWSChange::route(const XMLNode& itemChange, const FolderTree& tree, bool sending) {
  const XMLNode* itemID = itemChange.child("ItemId");
  if (itemID) {
    auto decoded = EWSId::decode(*itemID);
    if (decoded && decoded->kind == "K") return {Route::contact, {}};
  }
  std::optional<std::string> id = itemID ? gwID(*itemID) : std::nullopt;
  if (!id) return {Route::malformedID, {}};
  if (isTaskChange(itemChange, *id, tree)) return {Route::task, std::move(*id)};
  if (mayBeDraftChange(itemChange, *id, tree, sending)) return {Route::draft, std::move(*id)};
  const Route next = afterDrafts(itemChange, *id, tree);
  return {next, std::move(*id)};
}

EWSChange::Route EWSChange::afterDrafts(const XMLNode& itemChange, const std::string& id, const FolderTree& tree) {
  return isAppointmentChange(itemChange, id, tree) ? Route::appointment : Route::readFlags;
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
    Routing routing = route(*change, tree, sendDrafts);
    std::optional<std::string> draftAnswer;
    if (routing.route == Route::draft) {
      EWSCreate create(session, folderIDOf(tree, "calendar"), folderIDOf(tree, "drafts"));
      draftAnswer = co_await create.updateDraft(routing.id, *change, sendDrafts);
      // Not a draft (and not to be sent): changed as any other item.
      if (!draftAnswer) routing.route = afterDrafts(*change, routing.id, tree);
    }
    switch (routing.route) {
      case Route::contact: {
        EWSContacts contacts(session, tree);
        messages.push_back(co_await contacts.updateContact(*change->child("ItemId")->attribute("Id"), *change));
        break;
      }
      case Route::malformedID:
        messages.push_back(writing::updateError("ErrorInvalidIdMalformed", "Ungültige Element-ID."));
        break;
      case Route::task: {
        EWSTasks tasks(session, tree, timeZone);
        messages.push_back(co_await tasks.updateTask(routing.id, *change));
        break;
      }
      case Route::draft:
        messages.push_back(std::move(*draftAnswer));
        break;
      case Route::appointment: {
        AppointmentUpdate update = co_await updateAppointment(routing.id, *change, sendInvites);
        if (update.task) {
          EWSTasks tasks(session, tree, timeZone);
          update.message = co_await tasks.updateTask(routing.id, *update.task, *change);
        }
        messages.push_back(std::move(update.message));
        break;
      }
      case Route::readFlags: {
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
    if (routing.route != Route::malformedID && routing.route != Route::readFlags) changed = true;
  }
  // An answer holds at least one message: a request without changes gets one that says so.
  if (messages.empty())
    messages.push_back(writing::updateError("ErrorInvalidRequest", "Die Anfrage nennt keine Änderung."));
  co_return EWSXML::response("UpdateItem", messages);
}

}  // namespace kw
