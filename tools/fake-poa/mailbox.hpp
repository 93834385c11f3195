// The fake's post office in memory: its users with their folders, items, address books and
// rules, and the system address book all users share.
//
// An item is kept once per user under its key and is linked into one or more folders; GroupWise
// shows it under one id per folder: the key, a colon, the folder id ("anna.m7:anna.mailbox").
// Dates are texts in the forms of moments.hpp, so that they compare as texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::fakepoa {

// A sender, a recipient or a group member.
struct Address {
  std::string displayName;
  std::string email;
  std::string distType = "TO";  // recipients: "TO", "CC" or "BC"
  bool operator==(const Address&) const = default;
};

struct MessagePart {
  std::string contentType = "text/plain";
  std::string data;       // the bytes
  bool separate = false;  // answered by reference: an id and no text; the bytes come through
                          // getAttachmentRequest, as a POA does with large bodies
  bool operator==(const MessagePart&) const = default;
};

struct Attachment {
  std::string name;
  std::string contentType = "application/octet-stream";
  std::string contentId;  // empty: none
  std::string data;       // the bytes
  bool hidden = false;
  std::optional<std::int64_t> namedSize;  // the size the item names, when it is not that of `data`
  bool operator==(const Attachment&) const = default;
};

struct Item {
  std::string key;                   // unique within the user's mailbox, without ":"
  std::string type = "Mail";         // "Mail", "Appointment", "Task", "Note", "PhoneMessage"
  std::vector<std::string> folders;  // ids of the folders it is linked into
  std::string source = "received";   // "received", "sent", "draft", "personal"
  std::string subject;
  std::string delivered;  // moment
  std::string created;    // moment
  Address from;
  std::vector<Address> recipients;
  std::vector<MessagePart> message;
  std::vector<Attachment> attachments;
  std::string priority = "Standard";  // "High", "Standard", "Low"
  bool read = false;
  bool accepted = false;
  bool declined = false;
  std::string answerComment;  // the comment of the last accept or decline

  // Appointments
  std::string startDate, endDate;  // moments (all-day events too)
  std::string startDay, endDay;    // days, all-day events only
  bool allDay = false;
  std::string place;
  std::string acceptLevel = "Busy";
  std::uint32_t recurrenceKey = 0;  // the instances of one series share it; 0: none
  std::string iCalId;

  // Tasks
  std::string taskStart, dueDate;  // days
  std::string taskPriority;
  bool completed = false;

  // Delivery: the sender and the key of the sent item this copy came from (for retract).
  std::string originUser, originKey;
  bool retracted = false;

  std::uint64_t sequence = 0;  // order of creation, breaks ties between equal delivery times

  // Answered without id (an empty id element), as a broken POA might: readers must skip it.
  bool withoutId = false;
  // Listed twice in a row by a cursor, as a POA whose pages overlap while the folder changes.
  bool listedTwice = false;

  bool in(std::string_view folderID) const;
  // The id under which the item is seen in `folderID`.
  std::string idIn(std::string_view folderID) const { return key + ":" + std::string(folderID); }
  bool operator==(const Item&) const = default;
};

// An item as the last question for changes saw it (item_changes.hpp).
struct NotedItem {
  Item item;
  std::string firstSeen;  // precise moments
  std::string modified;
};

struct Folder {
  std::string id;
  std::string name;
  std::string parent;                 // "" for the root
  std::string folderType;             // for system folders: "Root", "Mailbox", "SentItems", "Draft",
                                      // "Trash", "Calendar", "Contacts", "Checklist", "Cabinet",
                                      // "JunkMail", "Query", ...; "" for the user's own folders
  std::string objectType = "Folder";  // xsi:type: "SystemFolder", "Folder", "QueryFolder", ...
  bool calendarAttribute = false;     // a calendar that is not the system calendar
};

struct Phone {
  std::string type;  // "Office", "Mobile", "Home", "Fax", "Pager"
  std::string number;
};

// An entry of an address book.
struct Contact {
  std::string key;
  std::string type = "Contact";  // "Contact", "Group", "Resource", "Organization"
  std::string name;
  std::string displayName, firstName, lastName;
  std::vector<std::string> emails;  // the first is the primary address
  std::vector<Phone> phones;        // the first is the default number
  std::string organization, department, title, location;
  std::string comment;
  std::string userid, uuid;      // entries of post office users
  std::vector<Address> members;  // groups
};

struct AddressBook {
  std::string id;
  std::string name;
  std::string description;
  bool personal = false;
  bool frequent = false;
  std::vector<Contact> entries;
};

struct Rule {
  std::string id;
  std::string type = "Rule";  // xsi:type; the out-of-office reply is a "VacationRule"
  std::string name;
  bool enabled = false;
  std::string subject;
  std::string message;  // plain text
  bool replyToExternalUsers = false;
  std::string startDate, endDate;  // days
};

struct User {
  std::string name;  // the GroupWise user id used to log in
  std::string password;
  std::string displayName;
  std::string email;
  std::vector<std::string> aliases;  // further addresses the system address book knows
  std::string uuid;
  std::string department, title, phone;  // for the system address book
  std::vector<Folder> folders;           // the root first
  std::map<std::string, Item> items;     // by key
  std::vector<AddressBook> books;        // personal books, frequent contacts among them
  std::vector<Rule> rules;
  std::map<std::string, NotedItem> noted;  // by key: what getQuickMessagesRequest last saw
};

struct Mailbox {
  std::vector<User> users;  // users are added, never removed, so their indices stay valid
  AddressBook systemBook;   // the entries beyond the users themselves (resources, groups, ...)
  std::uint64_t nextNumber = 1;
  std::chrono::sys_time<std::chrono::microseconds> lastStamp{};  // item_changes.hpp

  User* user(std::string_view loginName);         // compared without regard to ASCII case
  User* userByEmail(std::string_view email);      // compared without regard to ASCII case
  User* userByAddress(std::string_view address);  // the address or one of the aliases, likewise
  std::size_t indexOf(const User& user) const;

  Folder* folder(User& user, std::string_view id);
  Folder* folderOfType(User& user, std::string_view folderType);  // ASCII case ignored
  // A folder named by id, by system folder type or by name, in that order.
  Folder* findFolder(User& user, std::string_view reference);
  Folder& addFolder(User& user, Folder folder);  // an empty id gets a new one

  // The item behind an id ("key:folder") or a bare key.
  Item* item(User& user, std::string_view id);
  // Stores the item; an empty key gets a new one. Returns the stored item.
  Item& addItem(User& user, Item item);
  // Items linked into a folder, oldest first (delivery time, then creation order).
  std::vector<const Item*> itemsIn(const User& user, std::string_view folderID) const;

  // The system book with one entry per user in front of its own entries.
  AddressBook systemBookWithUsers() const;
  // A book the user may read, as a copy: the system book or one of the user's own.
  std::optional<AddressBook> readableBook(const User& user, std::string_view id) const;
  AddressBook* personalBook(User& user, std::string_view id);  // only the user's own books
  AddressBook& addBook(User& user, AddressBook book);          // an empty id gets a new one
  // The entry of a post office user in the system book.
  Contact systemEntry(const User& user) const;

  std::string newNumber(std::string_view prefix);  // unique texts for keys and ids
};

// The key part of an id: everything before the first ":".
std::string_view keyOf(std::string_view id);
// Attachment ids are "<item key>#a<n>" (attachments) or "<item key>#p<n>" (separately sent
// message parts).
std::string attachmentID(const Item& item, std::size_t index);
std::string partID(const Item& item, std::size_t index);

}  // namespace kw::fakepoa
