// The table of wire methods and the helpers every area of handlers uses.
#include "fake-poa/handlers.hpp"
#include "fake-poa/item_input.hpp"
#include "fake-poa/status.hpp"

#include <array>

namespace kw::fakepoa {

namespace {

// Each row ties a wire name to its handler and the access it runs with; a method without a row is
// not found by findMethod(). The access cannot be told from the name: readCursorRequest,
// getQuickMessagesRequest and getFreeBusyRequest are registered as write, and getItemRequest is
// the only one with readPeek.
constexpr std::array methods{
    Method{"loginRequest", &login, Access::write},
    Method{"logoutRequest", &logout, Access::write},
    Method{"getFolderListRequest", &getFolderList, Access::read},
    Method{"createCursorRequest", &createCursor, Access::write},
    Method{"readCursorRequest", &readCursor, Access::write},
    Method{"positionCursorRequest", &positionCursor, Access::write},
    Method{"destroyCursorRequest", &destroyCursor, Access::write},
    Method{"getItemRequest", &getItem, Access::readPeek},
    Method{"getItemsRequest", &getItems, Access::read},
    Method{"getAttachmentRequest", &getAttachment, Access::read},
    Method{"getQuickMessagesRequest", &getQuickMessages, Access::write},
    Method{"getFolderRequest", &getFolder, Access::read},
    Method{"sendItemRequest", &sendItem, Access::write},
    Method{"createItemRequest", &createItem, Access::write},
    Method{"modifyItemRequest", &modifyItem, Access::write},
    Method{"removeItemRequest", &removeItem, Access::write},
    Method{"purgeRequest", &purge, Access::write},
    Method{"moveItemRequest", &moveItem, Access::write},
    Method{"markReadRequest", &markRead, Access::write},
    Method{"markUnReadRequest", &markUnRead, Access::write},
    Method{"retractRequest", &retract, Access::write},
    Method{"acceptRequest", &accept, Access::write},
    Method{"declineRequest", &decline, Access::write},
    Method{"completeRequest", &complete, Access::write},
    Method{"uncompleteRequest", &uncomplete, Access::write},
    Method{"getAddressBookListRequest", &getAddressBookList, Access::read},
    Method{"resolveRequest", &resolve, Access::read},
    Method{"startFreeBusySessionRequest", &startFreeBusySession, Access::write},
    Method{"getFreeBusyRequest", &getFreeBusy, Access::write},
    Method{"closeFreeBusySessionRequest", &closeFreeBusySession, Access::write},
    Method{"getRuleListRequest", &getRuleList, Access::read},
};

}  // namespace

// Compares the whole name, including the "Request" ending. The pointer leads into the constant
// table and stays valid for the whole run; null means an unknown method.
const Method* findMethod(std::string_view name) {
  for (const auto& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}

// Throws instead of returning null, so handlers can use the result directly. The reference belongs
// to the parent's tree and must not outlive it.
const XMLNode& required(const XMLNode& parent, std::string_view name) {
  const XMLNode* child = parent.child(name);
  if (!child) throw StatusError(status::badRequest, "missing element " + std::string(name));
  return *child;
}

std::string requiredText(const XMLNode& parent, std::string_view name) { return textOf(&required(parent, name)); }

// Keeps the order and any duplicates of the request. An empty list is refused, so callers can
// count on at least one id.
std::vector<std::string> itemRefs(const XMLNode& method) {
  std::vector<std::string> ids;
  for (const XMLNode* item : required(method, "items").all("item")) ids.push_back(textOf(item));
  if (ids.empty()) throw StatusError(status::badRequest, "items without item");
  return ids;
}

// The call must already have a user, since the pointer is dereferenced unchecked. An empty id
// counts as not found whatever the lookup returns.
Item& requireItem(Call& call, std::string_view id) {
  Item* item = call.mailbox.item(*call.user, id);
  if (!item || id.empty()) throw StatusError(status::itemNotFound, "Item not found: " + std::string(id));
  return *item;
}

// Picks the folder an id refers to: for "A1:F2" that is "F2" if the item lies there. Without a
// colon, or with a folder the item is not in, the item's first folder is used, and an item without
// folders gives empty text.
std::string folderOfID(const Item& item, std::string_view id) {
  auto colon = id.find(':');
  // Splits at the first colon, so a folder id may contain colons itself: "A:B:C" asks for the
  // folder "B:C".
  if (colon != std::string_view::npos && item.in(id.substr(colon + 1))) return std::string(id.substr(colon + 1));
  return item.folders.empty() ? std::string() : item.folders.front();
}

}  // namespace kw::fakepoa
