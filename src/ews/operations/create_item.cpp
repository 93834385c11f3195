#include "ews/operations/create_item.hpp"

#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_create.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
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
asio::awaitable<std::optional<std::string>> createPersonalBook(Turns& turns, SessionPool& pool, std::string key,
                                                               std::shared_ptr<GroupWiseSession> session) {
  Turns::Turn turn = co_await userTurn(turns, key, "personal address book");
  std::vector<GWAddressBook> books = co_await gw::addressBooks(*session);
  if (std::optional<GWAddressBook> made = FolderTree::defaultBookOf(books)) {
    pool.lists(key)->forgetBooks();
    co_return made->id;
  }
  const std::string displayName = session->displayName();
  // Made in a statement of its own: g++ 12 destroys a coroutine argument that a conditional
  // expression makes inside the co_await statement twice.
  const std::string name = displayName.empty() ? "Kontakte" : displayName;
  std::optional<std::string> id = co_await gw::createAddressBook(*session, name);
  printOutputLine("Persönliches Adressbuch angelegt: " + displayName);
  pool.lists(key)->forgetBooks();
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
  // Tasks come first: a request with tasks and contacts creates only the tasks.
  if (items && items->child("Task")) {
    EWSTasks tasks(request);
    co_return co_await tasks.createTasks(items->all("Task"));
  }
  if (items && items->child("Contact")) {
    EWSContacts contacts(request);
    SessionPool& pool = request.pool;
    Turns& turns = *request.turns;
    EWSContacts::EnsureBook ensureBook = [&turns, &pool, key = request.key, session = request.session] {
      return createPersonalBook(turns, pool, key, session);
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

EWSCreate::Route EWSCreate::route(const XMLNode& createItem) {
  const XMLNode* items = createItem.child("Items");
  // One calendar item anywhere makes the whole request appointments; one meeting response
  // (without a calendar item) makes it meeting responses; only then does the disposition count.
  bool response = false;
  for (const XMLNode* item : items ? items->children : std::span<const XMLNode* const>()) {
    if (item->name == "CalendarItem") return Route::appointments;
    response = response || item->name == "AcceptItem" || item->name == "TentativelyAcceptItem" ||
               item->name == "DeclineItem";
  }
  if (response) return Route::meetingResponses;
  const std::string* disposition = createItem.attribute("MessageDisposition");
  if (disposition && (*disposition == "SendAndSaveCopy" || *disposition == "SendOnly")) return Route::send;
  return Route::saveDrafts;
}

asio::awaitable<std::string> EWSCreate::createItem(const XMLNode& request) const {
  std::vector<const XMLNode*> items;
  if (const XMLNode* list = request.child("Items")) items.assign(list->children.begin(), list->children.end());
  switch (route(request)) {
    case Route::appointments:
      co_return co_await createAppointments(request, std::move(items));
    case Route::meetingResponses:
      co_return co_await answerInvitations(std::move(items));
    case Route::send:
      co_return co_await sendMessages(std::move(items));
    case Route::saveDrafts:
      break;
  }
  co_return co_await saveDrafts(request, std::move(items));
}

}  // namespace kw
