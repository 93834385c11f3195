/*
 * Looks things up in the in-memory post office and adds to it. Users, folders and books are found
 * by scanning vectors, the first match winning, while items are found by key in the user's map.
 * Lookups hand out pointers into these containers, so adding a folder or a book can invalidate
 * earlier pointers to its kind. New ids, new item keys and the creation order of items all draw on
 * the counter nextNumber. The system address book is put together as a copy on each read, with the
 * users' entries first.
 */
#include "fake-poa/mailbox.hpp"

#include "platform/text.hpp"

#include <algorithm>

namespace kw::fakepoa {

bool Item::in(std::string_view folderID) const {
  return std::find(folders.begin(), folders.end(), folderID) != folders.end();
}

// An id without a colon is its own key, because find then gives npos: "anna.m7:anna.mailbox" and
// "anna.m7" both give "anna.m7". The result is a view into the caller's text.
std::string_view keyOf(std::string_view id) { return id.substr(0, id.find(':')); }

std::string attachmentID(const Item& item, std::size_t index) { return item.key + "#a" + std::to_string(index); }

std::string partID(const Item& item, std::size_t index) { return item.key + "#p" + std::to_string(index); }

User* Mailbox::user(std::string_view loginName) {
  for (auto& u : users)
    if (equalsIgnoringASCIICase(u.name, loginName)) return &u;
  return nullptr;
}

User* Mailbox::userByEmail(std::string_view email) {
  for (auto& u : users)
    if (!u.email.empty() && equalsIgnoringASCIICase(u.email, email)) return &u;
  return nullptr;
}

// The primary addresses of all users are tried before any alias, so an alias never hides another
// user's own address.
User* Mailbox::userByAddress(std::string_view address) {
  if (User* u = userByEmail(address)) return u;
  for (auto& u : users)
    for (const auto& alias : u.aliases)
      if (equalsIgnoringASCIICase(alias, address)) return &u;
  return nullptr;
}

// This is pointer arithmetic: `user` must be the element inside `users`, not a copy of it.
std::size_t Mailbox::indexOf(const User& user) const { return static_cast<std::size_t>(&user - users.data()); }

Folder* Mailbox::folder(User& user, std::string_view id) {
  for (auto& f : user.folders)
    if (f.id == id) return &f;
  return nullptr;
}

Folder* Mailbox::folderOfType(User& user, std::string_view folderType) {
  for (auto& f : user.folders)
    if (!f.folderType.empty() && equalsIgnoringASCIICase(f.folderType, folderType)) return &f;
  return nullptr;
}

Folder* Mailbox::findFolder(User& user, std::string_view reference) {
  if (auto* f = folder(user, reference)) return f;
  if (auto* f = folderOfType(user, reference)) return f;
  for (auto& f : user.folders)
    if (f.name == reference) return &f;
  return nullptr;
}

Folder& Mailbox::addFolder(User& user, Folder folder) {
  if (folder.id.empty()) folder.id = user.name + "." + newNumber("f");
  user.folders.push_back(std::move(folder));
  return user.folders.back();
}

Item* Mailbox::item(User& user, std::string_view id) {
  auto it = user.items.find(std::string(keyOf(id)));
  return it == user.items.end() ? nullptr : &it->second;
}

// The sequence is set anew even if the caller filled it in, and an item whose key is already in
// use replaces the stored one. With nextNumber at 7 and an empty key, anna's item gets the key
// "anna.m7" and the sequence 8.
Item& Mailbox::addItem(User& user, Item item) {
  if (item.key.empty()) item.key = user.name + "." + newNumber("m");
  item.sequence = nextNumber++;
  std::string key = item.key;
  return user.items[key] = std::move(item);
}

std::vector<const Item*> Mailbox::itemsIn(const User& user, std::string_view folderID) const {
  std::vector<const Item*> found;
  for (const auto& [key, item] : user.items)
    if (item.in(folderID)) found.push_back(&item);
  std::sort(found.begin(), found.end(), [](const Item* a, const Item* b) {
    if (a->delivered != b->delivered) return a->delivered < b->delivered;
    return a->sequence < b->sequence;
  });
  return found;
}

Contact Mailbox::systemEntry(const User& user) const {
  Contact entry;
  entry.key = "user-" + user.name;
  entry.type = "Contact";
  entry.name = user.displayName;
  entry.displayName = user.displayName;
  // Splitting at the last space turns "Anna Maria Berg" into the first name "Anna Maria" and the
  // last name "Berg"; a name without a space becomes the last name alone.
  auto space = user.displayName.rfind(' ');
  if (space != std::string::npos) {
    entry.firstName = user.displayName.substr(0, space);
    entry.lastName = user.displayName.substr(space + 1);
  } else {
    entry.lastName = user.displayName;
  }
  // The first address in the list counts as the primary one, so the user's email goes in before
  // the aliases.
  if (!user.email.empty()) entry.emails.push_back(user.email);
  entry.emails.insert(entry.emails.end(), user.aliases.begin(), user.aliases.end());
  if (!user.phone.empty()) entry.phones.push_back({"Office", user.phone});
  entry.department = user.department;
  entry.title = user.title;
  entry.userid = user.name;
  entry.uuid = user.uuid;
  return entry;
}

AddressBook Mailbox::systemBookWithUsers() const {
  AddressBook book = systemBook;
  std::vector<Contact> entries;
  entries.reserve(users.size() + systemBook.entries.size());
  for (const auto& u : users) entries.push_back(systemEntry(u));
  for (const auto& e : systemBook.entries) entries.push_back(e);
  book.entries = std::move(entries);
  return book;
}

std::optional<AddressBook> Mailbox::readableBook(const User& user, std::string_view id) const {
  if (id == systemBook.id) return systemBookWithUsers();
  for (const auto& b : user.books)
    if (b.id == id) return b;
  return std::nullopt;
}

AddressBook* Mailbox::personalBook(User& user, std::string_view id) {
  for (auto& b : user.books)
    if (b.id == id) return &b;
  return nullptr;
}

AddressBook& Mailbox::addBook(User& user, AddressBook book) {
  if (book.id.empty()) book.id = user.name + "." + newNumber("b");
  user.books.push_back(std::move(book));
  return user.books.back();
}

std::string Mailbox::newNumber(std::string_view prefix) { return std::string(prefix) + std::to_string(nextNumber++); }

}  // namespace kw::fakepoa
