#include "ews/create/create_item.hpp"

#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_endpoint.hpp"
#include "ews/ews_request.hpp"
#include "groupwise/address_books.hpp"
#include "groupwise/session_pool.hpp"
#include "output_line.hpp"

namespace kw {

namespace {

// The user's personal address book, made when a contact is to be created and the user has none:
// named after the user (or "Kontakte"), announced on standard output, and the pool's cached book
// list dropped so that the next request sees it. A GroupWise failure is thrown before anything
// is printed or forgotten.
asio::awaitable<std::optional<std::string>> createPersonalBook(SessionPool& pool, std::string key,
                                                               std::shared_ptr<GroupWiseSession> session) {
  const std::string displayName = session->displayName();
  // Made in a statement of its own: g++ 12 destroys a coroutine argument that a conditional
  // expression makes inside the co_await statement twice.
  const std::string name = displayName.empty() ? "Kontakte" : displayName;
  std::optional<std::string> id = co_await gw::createAddressBook(*session, name);
  printOutputLine("Persönliches Adressbuch angelegt: " + displayName);
  co_await pool.forgetBooks(key);
  co_return id;
}

}  // namespace

asio::awaitable<std::string> createItem(EWSRequest& request) {
  const XMLNode* items = request.operation.child("Items");
  // Tasks come first: a request with tasks and contacts creates only the tasks.
  if (items && items->child("Task")) co_return EWSEndpoint::invalidOperation(request.operation.name);
  if (items && items->child("Contact")) {
    EWSContacts contacts(request);
    SessionPool& pool = request.pool;
    EWSContacts::EnsureBook ensureBook = [&pool, key = request.key, session = request.session] {
      return createPersonalBook(pool, key, session);
    };
    co_return co_await contacts.createContacts(request.operation, std::move(ensureBook));
  }
  co_return EWSEndpoint::invalidOperation(request.operation.name);
}

}  // namespace kw
