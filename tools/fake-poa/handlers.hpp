// The GroupWise methods the fake serves. A handler runs under the post office's lock, reads the
// method element and writes the children of the response element; to refuse, it throws
// StatusError (the answer then carries only that status).
#pragma once

#include "fake-poa/answer.hpp"
#include "fake-poa/item_xml.hpp"
#include "fake-poa/post_office.hpp"
#include "platform/xml_tree.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kw::fakepoa {

struct Call {
  PostOffice& office;
  Mailbox& mailbox;
  User* user;             // the session's user; null for the login
  std::string session;    // "" for the login
  const XMLNode& method;  // the method element
  XmlOut& out;            // the response element is open
  // The status written after the handler's elements: a handler that answers with content and
  // a status other than 0 (a login redirect) sets it.
  int statusCode = 0;
  std::string statusDescription;
};

using Handler = void (*)(Call&);

enum class Access {
  read,      // the shared lock
  write,     // the lock alone
  readPeek,  // reads; without "peek" in its view it marks the item read, so it writes
};

struct Method {
  std::string_view name;
  Handler handler;
  Access access;
};

// The method of that wire name, or null.
const Method* findMethod(std::string_view name);

// Session, folders, cursors and item reading.
void login(Call& call);
void logout(Call& call);
void getFolderList(Call& call);
void createCursor(Call& call);
void readCursor(Call& call);
void positionCursor(Call& call);
void destroyCursor(Call& call);
void getItem(Call& call);
void getItems(Call& call);
void getAttachment(Call& call);

// Questions about change (handlers_changes.cpp).
void getQuickMessages(Call& call);  // notes the user's changes, so it writes
void getFolder(Call& call);

// Mail writes.
void sendItem(Call& call);    // mail; appointments and tasks go to the calendar handlers
void createItem(Call& call);  // drafts; contacts, books and rules go to their handlers
void modifyItem(Call& call);  // by what the id names
void removeItem(Call& call);
void purge(Call& call);
void moveItem(Call& call);
void markRead(Call& call);
void markUnRead(Call& call);
void retract(Call& call);

// Calendar and tasks.
void sendAppointment(Call& call, const XMLNode& item);
void sendTask(Call& call, const XMLNode& item);
void modifyCalendarItem(Call& call, Item& item, const XMLNode& update);
void accept(Call& call);
void decline(Call& call);
void complete(Call& call);
void uncomplete(Call& call);

// Address books.
void getAddressBookList(Call& call);
void resolve(Call& call);
void createContact(Call& call, const XMLNode& item);
void createAddressBook(Call& call, const XMLNode& item);
// True when the id names a contact of one of the user's own books (which is then changed or
// removed); false when it names none. A change clears the fields named in `deleted`, then
// applies `update` (either may be null); fields in neither stay as they are.
bool modifyContact(Call& call, std::string_view id, const XMLNode* update, const XMLNode* deleted);
bool removeContact(Call& call, std::string_view container, std::string_view id);
void addToFrequentContacts(Mailbox& mailbox, User& user, const std::vector<Address>& recipients);

// Free/busy and rules.
void startFreeBusySession(Call& call);
void getFreeBusy(Call& call);
void closeFreeBusySession(Call& call);
void getRuleList(Call& call);
void createRule(Call& call, const XMLNode& item);
// Clears the fields named in `deleted`, then applies `update` (either may be null).
bool modifyRule(Call& call, std::string_view id, const XMLNode* update, const XMLNode* deleted);

// Helpers the handlers share.
const XMLNode& required(const XMLNode& parent, std::string_view name);
std::string requiredText(const XMLNode& parent, std::string_view name);
// The texts of items/item below the method element (at least one).
std::vector<std::string> itemRefs(const XMLNode& method);
Item& requireItem(Call& call, std::string_view id);
// The folder an id names after its first colon, if the item is linked there; else its first.
std::string folderOfID(const Item& item, std::string_view id);

}  // namespace kw::fakepoa
