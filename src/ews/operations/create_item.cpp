#include "ews/operations/create_item.hpp"

#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_create.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_kind.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/session_pool.hpp"
#include "platform/output_line.hpp"

#include <algorithm>

namespace kw {

namespace {

// The user's personal address book, made when a contact is to be created and the user has none:
// named after the user (or "Kontakte"), announced on standard output, and the pool's cached book
// list dropped so that the next request sees it. A GroupWise failure is thrown before anything
// is printed or forgotten.
//
// Requests of one user take turns here, and each asks GroupWise again for the books first: the
// list the request was served from may be older than the book another request has just made
// (two contacts saved side by side would otherwise make two books).
asio::awaitable<std::optional<std::string>> createPersonalBook(SessionPool& pool, std::string key,
                                                               std::shared_ptr<GroupWiseSession> session) {
  Turns::Turn turn = co_await pool.turn(key, "personal address book");
  std::vector<GWAddressBook> books = co_await gw::addressBooks(*session);
  if (std::optional<GWAddressBook> made = FolderTree::defaultBookOf(books)) {
    co_await pool.forgetBooks(key);
    co_return made->id;
  }
  const std::string displayName = session->displayName();
  // Made in a statement of its own: g++ 12 destroys a coroutine argument that a conditional
  // expression makes inside the co_await statement twice.
  const std::string name = displayName.empty() ? "Kontakte" : displayName;
  std::optional<std::string> id = co_await gw::createAddressBook(*session, name);
  printOutputLine("Persönliches Adressbuch angelegt: " + displayName);
  co_await pool.forgetBooks(key);
  co_return id;
}

std::optional<std::string> folderIDOf(const FolderTree& tree, std::string_view name) {
  const GWFolder* folder = tree.distinguished(name);
  return folder ? std::optional<std::string>(folder->id) : std::nullopt;
}

// Whether the folder to save in is another user's: nothing is then made, least of all in the
// caller's own folder instead.
bool savesInAnotherMailbox(const EWSRequest& request) {
  const XMLNode* saved = request.operation.child("SavedItemFolderId");
  if (!saved) return false;
  return std::any_of(saved->children.begin(), saved->children.end(),
                     [&](const XMLNode* folder) { return request.folderTree().namesAnotherMailbox(*folder); });
}

// One message per item, as for every CreateItem.
std::string anotherMailboxRefused(const XMLNode* items) {
  const std::size_t count = items && !items->children.empty() ? items->children.size() : 1;
  return EWSXML::response(
      "CreateItem", std::vector<std::string>(count, EWSXML::error("CreateItem", "ErrorFolderNotFound",
                                                                  "Zielordner nicht gefunden.", "<m:Items/>")));
}

}  // namespace

asio::awaitable<std::string> createItem(EWSRequest& request) {
  const XMLNode* items = request.operation.child("Items");
  if (savesInAnotherMailbox(request)) co_return anotherMailboxRefused(items);
  const CreateKind kind = kindOf(request.operation);
  if (kind == CreateKind::tasks) {
    EWSTasks tasks(request);
    co_return co_await tasks.createTasks(items->all("Task"));
  }
  if (kind == CreateKind::contacts) {
    EWSContacts contacts(request);
    SessionPool& pool = request.pool;
    EWSContacts::EnsureBook ensureBook = [&pool, key = request.key, session = request.session] {
      return createPersonalBook(pool, key, session);
    };
    co_return co_await contacts.createContacts(request.operation, std::move(ensureBook));
  }
  EWSCreate create(request);
  co_return co_await create.createItem(request.operation);
}

EWSCreate::EWSCreate(const EWSRequest& request)
    : EWSCreate(request.session, folderIDOf(request.folderTree(), "calendar"),
                folderIDOf(request.folderTree(), "drafts")) {
  timeZone = request.timeZone;
}

asio::awaitable<std::string> EWSCreate::createItem(const XMLNode& request) const {
  std::vector<const XMLNode*> items;
  if (const XMLNode* list = request.child("Items")) items.assign(list->children.begin(), list->children.end());
  switch (kindOf(request)) {
    case CreateKind::appointments:
      co_return co_await createAppointments(request, std::move(items));
    case CreateKind::meetingResponses:
      co_return co_await answerInvitations(std::move(items));
    case CreateKind::send:
      co_return co_await sendMessages(std::move(items));
    case CreateKind::tasks:  // the router's, never here
    case CreateKind::contacts:
    case CreateKind::saveDrafts:
      break;
  }
  co_return co_await saveDrafts(request, std::move(items));
}

}  // namespace kw
