// MoveItem: GroupWise items are moved (or trashed, into the trash) one after the other, each
// answered on its own.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "ews/mail/read_flags.hpp"
#include "ews/writing.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/error_text.hpp"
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

}  // namespace

asio::awaitable<std::string> moveItem(EWSRequest& ewsRequest) {
  const XMLNode& request = ewsRequest.operation;
  const std::shared_ptr<GroupWiseSession>& session = ewsRequest.session;
  const FolderTree& tree = ewsRequest.folderTree();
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
