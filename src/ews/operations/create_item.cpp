// CreateItem: the router that sends each request to the service of what it creates.
#include "ews/operations/operations.hpp"

#include "ews/calendar/calendar_writing.hpp"
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_kind.hpp"
#include "ews/mail/mail_writing.hpp"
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
  return EWSXML::response("CreateItem",
                          std::vector<std::string>(count, EWSXML::error("CreateItem", "ErrorFolderNotFound",
                                                                        "Zielordner nicht gefunden.", "<m:Items/>")));
}

}  // namespace

asio::awaitable<std::string> createItem(EWSRequest& request) {
  const XMLNode* items = request.operation.child("Items");
  if (savesInAnotherMailbox(request)) co_return anotherMailboxRefused(items);
  std::vector<const XMLNode*> list;
  if (items) list.assign(items->children.begin(), items->children.end());
  switch (kindOf(request.operation)) {
    case CreateKind::tasks: {
      EWSTasks tasks(request);
      co_return co_await tasks.createTasks(items->all("Task"));
    }
    case CreateKind::contacts: {
      EWSContacts contacts(request);
      SessionPool& pool = request.pool;
      Turns& turns = *request.turns;
      EWSContacts::EnsureBook ensureBook = [&turns, &pool, key = request.key, session = request.session] {
        return createPersonalBook(turns, pool, key, session);
      };
      co_return co_await contacts.createContacts(request.operation, std::move(ensureBook));
    }
    case CreateKind::appointments: {
      CalendarWriting calendar(request);
      co_return co_await calendar.createAppointments(request.operation, std::move(list));
    }
    case CreateKind::meetingResponses: {
      CalendarWriting calendar(request);
      co_return co_await calendar.answerInvitations(std::move(list));
    }
    case CreateKind::send: {
      MailWriting mail(request);
      co_return co_await mail.sendMessages(std::move(list));
    }
    case CreateKind::saveDrafts: break;
  }
  MailWriting mail(request);
  co_return co_await mail.saveDrafts(request.operation, std::move(list));
}

}  // namespace kw
