// DeleteItem and MoveItem: GroupWise items go into the trash, are purged or moved one after the
// other, each answered on its own; contacts are deleted by the contact service. A meeting the
// user organises is cancelled first when the client asks for cancellations.
#include "ews/operations/ews_change.hpp"

#include "platform/error_text.hpp"
#include "ews/contacts/ews_contacts.hpp"
#include "ews/writing.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_kind.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/text.hpp"

namespace kw {

namespace {

constexpr std::string_view malformedID = "Ungültige Element-ID.";
// Every MoveItem message names an item list, error messages too.
constexpr std::string_view noItems = "<m:Items/>";

std::vector<const XMLNode*> idsOf(const XMLNode& request) {
  const XMLNode* ids = request.child("ItemIds");
  return ids ? std::vector<const XMLNode*>(ids->children.begin(), ids->children.end()) : std::vector<const XMLNode*>();
}

// The one message of a MoveItem whose target cannot take items, however many ids it names.
std::string folderNotFound() {
  return EWSXML::response("MoveItem",
                          {EWSXML::error("MoveItem", "ErrorFolderNotFound", "Zielordner nicht gefunden.", noItems)});
}

// Tells the attendees of a meeting the user organises that it is cancelled: GroupWise retracts it
// from their calendars with a notice. Nothing is sent for anything else: an item that cannot be
// read (its removal then fails as it would), no appointment, a meeting without attendees or one
// the user received, and one in the trash, which has been cancelled or sent anew already.
// Returns the retraction's failure, if any.
asio::awaitable<std::exception_ptr> cancelMeeting(GroupWiseSession& session, const FolderTree& tree, std::string id) {
  writing::Outcome<GWItem> stored = co_await writing::attempt(gw::item(session, id));
  if (stored.failure) co_return nullptr;
  const GWItem& item = *stored.value;
  if (!item.appointment || item.recipients.empty() || unicodeLower(item.appointment->source) != "sent")
    co_return nullptr;
  const GWFolder* trash = tree.distinguished("deleteditems");
  if (item.liesInTrash(trash ? trash->id : std::string())) co_return nullptr;
  co_return co_await writing::attempt(gw::retract(session, std::move(id), gw::Retraction::cancelled));
}

}  // namespace

asio::awaitable<std::string> EWSChange::deleteItem(const XMLNode& request) const {
  const std::string* deleteType = request.attribute("DeleteType");
  const bool hard = deleteType && *deleteType == "HardDelete";
  const std::string* cancellations = request.attribute("SendMeetingCancellations");
  const bool cancel = cancellations && (*cancellations == "SendOnlyToAll" || *cancellations == "SendToAllAndSaveCopy");

  std::vector<std::string> messages;
  for (const XMLNode* element : idsOf(request)) {
    auto decoded = EWSId::decode(*element);
    if (kindOf(decoded ? &*decoded : nullptr) == IdKind::contact) {
      EWSContacts contacts(session, tree);
      messages.push_back(co_await contacts.deleteContact(*element->attribute("Id")));
      continue;
    }
    std::optional<std::string> id = gwID(*element);
    if (!id) {
      messages.push_back(EWSXML::error("DeleteItem", "ErrorInvalidIdMalformed", malformedID));
      continue;
    }
    // A meeting whose cancellation did not go out stays: removed, it could not be cancelled again.
    if (cancel) {
      std::exception_ptr failure = co_await cancelMeeting(*session, tree, *id);
      if (failure) {
        messages.push_back(EWSXML::error("DeleteItem", "ErrorCannotDeleteObject",
                                         "Die Absage an die Teilnehmer ging nicht hinaus; der Termin bleibt: " +
                                             errorText(failure)));
        continue;
      }
    }
    // Made in a statement of its own: g++ 12 mishandles a conditional expression inside a
    // co_await statement.
    asio::awaitable<void> removal = hard ? gw::purge(*session, *id) : gw::trash(*session, *id);
    auto failure = co_await writing::attempt(std::move(removal));
    messages.push_back(failure ? EWSXML::error("DeleteItem", "ErrorItemNotFound", errorText(failure))
                               : EWSXML::success("DeleteItem", ""));
  }
  co_return EWSXML::response("DeleteItem", messages);
}

asio::awaitable<std::string> EWSChange::moveItem(const XMLNode& request) const {
  const XMLNode* toFolder = request.child("ToFolderId");
  const XMLNode* target = toFolder && !toFolder->children.empty() ? toFolder->children.front() : nullptr;
  FolderTree::Resolved resolved = target ? tree.resolve(*target) : FolderTree::Resolved::notFound();
  // Only a folder GroupWise has can take items: not the virtual root above it, nor a folder the
  // gateway adds for a well-known Exchange folder GroupWise lacks. Nothing is touched then.
  if (resolved.kind != FolderTree::Resolved::Kind::folder || resolved.folder->id.starts_with(virtualFolderPrefix))
    co_return folderNotFound();
  const GWFolder folder = *resolved.folder;
  const bool toTrash = unicodeLower(folder.folderType) == "trash";

  std::vector<std::string> messages;
  for (const XMLNode* element : idsOf(request)) {
    std::optional<std::string> id = gwID(*element);
    if (!id) {
      messages.push_back(EWSXML::error("MoveItem", "ErrorInvalidIdMalformed", malformedID, noItems));
      continue;
    }
    asio::awaitable<void> moving = toTrash ? gw::trash(*session, *id) : gw::move(*session, *id, folder.id);
    auto failure = co_await writing::attempt(std::move(moving));
    messages.push_back(failure ? EWSXML::error("MoveItem", "ErrorMoveCopyFailed", errorText(failure), noItems)
                               : EWSXML::success("MoveItem", noItems));
  }
  co_return EWSXML::response("MoveItem", messages);
}

}  // namespace kw
