// Address books: the list of books, name resolution, and the contacts and books of the user.
#include "fake-poa/handlers.hpp"
#include "fake-poa/item_input.hpp"
#include "fake-poa/status.hpp"

#include "platform/text.hpp"

#include <algorithm>

namespace kw::fakepoa {

// Lists the system book first, then the user's own in stored order. It needs a logged-in user, as
// call.user is dereferenced without a test.
void getAddressBookList(Call& call) {
  call.out.open("books");
  writeBook(call.out, call.mailbox.systemBook);
  for (const auto& book : call.user->books) writeBook(call.out, book);
  call.out.close();
}

void resolve(Call& call) {
  const XMLNode& list = required(call.method, "recipients");
  // A local copy that joins users and system entries. `found` may point into it, so it has to live
  // until the last recipient is written.
  AddressBook directory = call.mailbox.systemBookWithUsers();
  call.out.open("recipients");
  for (const XMLNode* r : list.all("recipient")) {
    std::string wanted = textOf(r->child("email"));
    if (wanted.empty()) wanted = textOf(r->child("displayName"));
    auto matches = [&](const Contact& c) {
      // User ids and emails are compared with ASCII case folding, display names with Unicode
      // folding, so that "MÜLLER" also finds "Müller".
      if (equalsIgnoringASCIICase(c.userid, wanted) || unicodeLower(c.displayName) == unicodeLower(wanted)) return true;
      return std::any_of(c.emails.begin(), c.emails.end(),
                         [&](const std::string& e) { return equalsIgnoringASCIICase(e, wanted); });
    };
    const Contact* found = nullptr;
    // The first match wins, and the directory is searched before the user's books, so a post
    // office user takes precedence over a private contact with the same address.
    for (const auto& c : directory.entries)
      if (!found && matches(c)) found = &c;
    for (const auto& book : call.user->books)
      for (const auto& c : book.entries)
        if (!found && matches(c)) found = &c;
    call.out.open("recipient");
    if (found) {
      call.out.leaf("displayName", found->displayName.empty() ? found->name : found->displayName);
      // The contact's first email is returned even if another of its addresses was asked for. A
      // contact without emails gets the wanted text back.
      call.out.leaf("email", found->emails.empty() ? wanted : found->emails.front());
      call.out.leafIfAny("uuid", found->uuid);  // only post office users have one
    } else {
      call.out.leaf("email", wanted);  // an outside address, unresolved
    }
    call.out.leaf("distType", r->child("distType") ? textOf(r->child("distType")) : "TO");
    call.out.leaf("recipType", "User");
    call.out.close();
  }
  call.out.close();
}

namespace {

// The gate for every change to a book: the system book is refused, and an unknown id becomes a
// status error rather than a null pointer.
AddressBook& ownBook(Call& call, std::string_view id) {
  if (id == call.mailbox.systemBook.id)
    throw StatusError(status::badRequest, "The system address book cannot be changed");
  AddressBook* book = call.mailbox.personalBook(*call.user, id);
  if (!book) throw StatusError(status::itemNotFound, "Address book not found: " + std::string(id));
  return *book;
}

}  // namespace

void createContact(Call& call, const XMLNode& item) {
  AddressBook& book = ownBook(call, requiredText(item, "container"));
  Contact contact;
  contact.type = typeOf(item);
  applyContactFields(contact, item);
  contact.key = call.mailbox.newNumber("c");
  // The id is the key and the book id joined by a colon, the form modifyContact takes apart. It is
  // written before the move, which empties contact.key.
  call.out.leaf("id", contact.key + ":" + book.id);
  book.entries.push_back(std::move(contact));
}

void createAddressBook(Call& call, const XMLNode& item) {
  AddressBook book;
  book.name = requiredText(item, "name");
  book.description = textOf(item.child("description"));
  book.personal = true;
  call.out.leaf("id", call.mailbox.addBook(*call.user, std::move(book)).id);
}

bool modifyContact(Call& call, std::string_view id, const XMLNode* update, const XMLNode* deleted) {
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view bookID = id.substr(colon + 1);
  // The system book is let through on purpose of the next line: ownBook then refuses it with a
  // clear status, while false would mean that the id names no contact.
  if (bookID != call.mailbox.systemBook.id && !call.mailbox.personalBook(*call.user, bookID)) return false;
  AddressBook& book = ownBook(call, bookID);
  for (auto& c : book.entries) {
    if (c.key == keyOf(id)) {
      // Clearing comes first, so a field named in both ends with its new value.
      if (deleted) clearContactFields(c, *deleted);
      if (update) applyContactFields(c, *update);
      return true;
    }
  }
  return false;
}

bool removeContact(Call& call, std::string_view container, std::string_view id) {
  if (container != call.mailbox.systemBook.id && !call.mailbox.personalBook(*call.user, container)) return false;
  AddressBook& book = ownBook(call, container);
  auto it = std::find_if(book.entries.begin(), book.entries.end(),
                         [&](const Contact& c) { return c.key == keyOf(id); });
  // Once the book is known, a missing contact is an error here, whereas modifyContact returns
  // false in that case.
  if (it == book.entries.end()) throw StatusError(status::itemNotFound, "Contact not found: " + std::string(id));
  book.entries.erase(it);
  return true;
}

void addToFrequentContacts(Mailbox& mailbox, User& user, const std::vector<Address>& recipients) {
  // Only the first book marked frequent is used; a user without one collects nothing.
  auto book = std::find_if(user.books.begin(), user.books.end(), [](const AddressBook& b) { return b.frequent; });
  if (book == user.books.end()) return;
  for (const auto& r : recipients) {
    // The test runs against the growing book, so an address that occurs twice among the recipients
    // is added once, even when its case differs.
    bool known = std::any_of(book->entries.begin(), book->entries.end(), [&](const Contact& c) {
      return std::any_of(c.emails.begin(), c.emails.end(),
                         [&](const std::string& e) { return equalsIgnoringASCIICase(e, r.email); });
    });
    if (known || r.email.empty()) continue;
    Contact c;
    c.key = mailbox.newNumber("c");
    c.name = c.displayName = r.displayName.empty() ? r.email : r.displayName;
    c.emails = {r.email};
    book->entries.push_back(std::move(c));
  }
}

}  // namespace kw::fakepoa
