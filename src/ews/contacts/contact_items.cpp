// The reading side of the contact service: the book behind a folder, the Contact element and its
// content change key, and FindItem, SyncFolderItems and GetItem of contacts.
//
// A book is read whole, page by page, each contact written as its page arrives. Only a book read
// to its end counts as complete: a reading stopped at the bound never turns the contacts beyond it
// into Deletes of a synchronisation. FindItem answers what it read as the whole view all the
// same, with a printed line: it reads no offset, so a client told to page on would be given the
// same page again and again.
#include "ews/contacts/ews_contacts.hpp"

#include "platform/error_text.hpp"
#include "ews/change_key_sync_state.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_elements.hpp"
#include "groupwise/address_books.hpp"
#include "platform/output_line.hpp"
#include "platform/text.hpp"
#include "platform/tls.hpp"

#include <functional>
#include <set>

namespace kw {

namespace {

using EWSXML::appendElement;

// A book read whole, and while it is replaced whole its old entries as well, fit one sync state.
static_assert(ChangeKeySyncState::maxItems >= 2 * EWSContacts::maxBookEntries);

constexpr std::string_view noItems = "<m:Items/>";

// The first number of each key, in GroupWise order; phones without a number are skipped.
std::string phoneEntries(const std::vector<GWPhone>& phones) {
  std::string out;
  std::set<std::string_view> written;
  for (const auto& phone : phones) {
    if (phone.number.empty()) continue;
    std::string_view key = EWSContacts::phoneKey(phone.kind);
    if (!written.insert(key).second) continue;
    out += "<t:Entry Key=\"" + std::string(key) + "\">";
    appendXMLEscaped(out, phone.number);
    out += "</t:Entry>";
  }
  return out;
}

std::string fileAs(const GWContact& contact) {
  if (contact.lastName.empty()) return contact.displayName;
  if (contact.firstName.empty()) return contact.lastName;
  return contact.lastName + ", " + contact.firstName;
}

// The first 16 bytes of the SHA-256 of `text`, in Base64.
std::string fingerprint(const std::string& text) {
  const std::string hex = net::sha256Hex(text);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size() && bytes.size() < 16; i += 2)
    bytes.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return base64Encode(bytes);
}

}  // namespace

EWSContacts::EWSContacts(const EWSRequest& request) : EWSContacts(request.session, request.folderTree()) {}

std::string_view EWSContacts::phoneKey(std::string_view gwKind) {
  const std::string lower = unicodeLower(gwKind);
  if (lower.find("mobile") != std::string::npos) return "MobilePhone";
  if (lower.find("home") != std::string::npos) return "HomePhone";
  if (lower.find("fax") != std::string::npos) return "BusinessFax";
  if (lower.find("pager") != std::string::npos) return "Pager";
  return "BusinessPhone";
}

std::optional<GWAddressBook> EWSContacts::book(const GWFolder& folder) const {
  if (folder.id.starts_with(addressBookFolderPrefix)) {
    std::string_view id = std::string_view(folder.id).substr(addressBookFolderPrefix.size());
    for (const auto& book : tree_.books())
      if (book.id == id) return book;
    return std::nullopt;
  }
  if (unicodeLower(folder.folderType) == "contacts") return tree_.defaultBook();
  return std::nullopt;
}

std::optional<EWSContacts::ContactID> EWSContacts::decodeID(std::string_view idText) {
  auto decoded = EWSId::decode(idText);
  if (!decoded || decoded->kind != "K") return std::nullopt;
  const std::size_t bar = decoded->value.find('|');
  if (bar == std::string::npos) return std::nullopt;
  return ContactID{decoded->value.substr(0, bar), decoded->value.substr(bar + 1)};
}

std::string EWSContacts::changeKey(const GWContact& contact) {
  // Every value the Contact element is written from, each closed by a NUL so that no two
  // contacts give the same text; a fingerprint keeps the key (and the sync state holding one
  // per contact) short however long the notes are.
  std::string text;
  auto add = [&](std::string_view value) {
    text += value;
    text += '\0';
  };
  for (std::string_view value :
       {std::string_view(contact.type), std::string_view(contact.displayName), std::string_view(contact.firstName),
        std::string_view(contact.lastName), std::string_view(contact.organization),
        std::string_view(contact.department), std::string_view(contact.title), std::string_view(contact.location),
        std::string_view(contact.comment)})
    add(value);
  add(std::to_string(contact.emails.size()));
  for (const auto& email : contact.emails) add(email);
  add(std::to_string(contact.phones.size()));
  for (const auto& phone : contact.phones) {
    add(phone.kind);
    add(phone.number);
  }
  return fingerprint(text);
}

std::string EWSContacts::contactXML(const GWContact& contact, std::string_view book,
                                    const std::optional<std::string>& folderID, const EWSShape& shape,
                                    bool withItemId) {
  std::string out = "<t:Contact>";
  if (withItemId) appendItemId(out, "K", std::string(book) + "|" + contact.id, changeKey(contact));
  if (folderID && shape.wants("item:ParentFolderId")) appendIdElement(out, "ParentFolderId", "F", *folderID);
  if (shape.wants("item:ItemClass"))
    appendElement(out, "ItemClass", contact.type == "Group" ? "IPM.DistList" : "IPM.Contact");
  if (shape.wants("item:Subject")) appendElement(out, "Subject", contact.displayName);
  if (shape.wants("item:Body") && !contact.comment.empty()) appendBody(out, false, contact.comment);
  if (shape.wants("contacts:FileAs")) appendElement(out, "FileAs", fileAs(contact));
  if (shape.wants("contacts:DisplayName")) appendElement(out, "DisplayName", contact.displayName);
  if (shape.wants("contacts:GivenName") && !contact.firstName.empty())
    appendElement(out, "GivenName", contact.firstName);
  if (shape.wantsExplicitly("contacts:CompleteName")) {
    out += "<t:CompleteName>";
    if (!contact.firstName.empty()) appendElement(out, "FirstName", contact.firstName);
    if (!contact.lastName.empty()) appendElement(out, "LastName", contact.lastName);
    appendElement(out, "FullName", contact.displayName);
    out += "</t:CompleteName>";
  }
  if (shape.wants("contacts:CompanyName") && !contact.organization.empty())
    appendElement(out, "CompanyName", contact.organization);
  if ((shape.wants("contacts:EmailAddresses") || shape.wants("contacts:EmailAddress")) && !contact.emails.empty()) {
    out += "<t:EmailAddresses>";
    for (std::size_t i = 0; i < contact.emails.size() && i < 3; ++i) {
      out += "<t:Entry Key=\"EmailAddress" + std::to_string(i + 1) + "\">";
      appendXMLEscaped(out, contact.emails[i]);
      out += "</t:Entry>";
    }
    out += "</t:EmailAddresses>";
  }
  if (shape.wants("contacts:PhoneNumbers") || shape.wants("contacts:PhoneNumber")) {
    if (std::string entries = phoneEntries(contact.phones); !entries.empty())
      out += "<t:PhoneNumbers>" + entries + "</t:PhoneNumbers>";
  }
  if (shape.wants("contacts:Department") && !contact.department.empty())
    appendElement(out, "Department", contact.department);
  if (shape.wants("contacts:JobTitle") && !contact.title.empty()) appendElement(out, "JobTitle", contact.title);
  if (shape.wants("contacts:OfficeLocation") && !contact.location.empty())
    appendElement(out, "OfficeLocation", contact.location);
  if (shape.wants("contacts:Surname") && !contact.lastName.empty()) appendElement(out, "Surname", contact.lastName);
  out += "</t:Contact>";
  return out;
}

asio::awaitable<std::string> EWSContacts::findItem(const XMLNode& request, GWFolder folder) const {
  if (tree_.booksUnknown()) co_return EWSXML::error("FindItem", booksUnknownCode, booksUnknownText);
  const EWSShape shape(request.child("ItemShape"));
  const std::optional<GWAddressBook> book = this->book(folder);
  if (!book)
    co_return EWSXML::success(
        "FindItem", "<m:RootFolder TotalItemsInView=\"0\" IncludesLastItemInRange=\"true\"><t:Items/></m:RootFolder>");

  std::string items;
  std::size_t count = 0;
  const std::optional<std::string> folderID = folder.id;
  // Objects are made before the co_await statement (see the g++ 12 notes on coroutines).
  std::function<void(GWContact &&)> write = [&](GWContact&& contact) {
    items += contactXML(contact, book->id, folderID, shape);
    ++count;
  };
  const bool complete = co_await gw::eachContact(*session_, book->id, bookLimit_, std::move(write));
  if (!complete)
    printOutputLine("FindItem: Adressbuch " + book->id + " nach " + std::to_string(count) + " Einträgen abgeschnitten");
  co_return EWSXML::success("FindItem", "<m:RootFolder TotalItemsInView=\"" + std::to_string(count) +
                                            "\" IncludesLastItemInRange=\"true\"><t:Items>" + items +
                                            "</t:Items></m:RootFolder>");
}

asio::awaitable<std::string> EWSContacts::syncFolderItems(const XMLNode& request, GWFolder folder) const {
  // Without the books the default book is unknown too: nothing may be concluded, least of all
  // that the contacts Outlook has are gone.
  if (tree_.booksUnknown())
    co_return EWSXML::response("SyncFolderItems",
                               {EWSXML::error("SyncFolderItems", booksUnknownCode, booksUnknownText)});
  const EWSShape shape(request.child("ItemShape"));
  // The state keeps each contact under its EWS id value (book id + "|" + contact id), so that a
  // Delete names the contact as Outlook knows it.
  ChangeKeySyncState state = ChangeKeySyncState::read(request.child("SyncState"));
  SyncChanges changes(state, changeLimit(request));
  const std::optional<GWAddressBook> book = this->book(folder);
  if (!book) co_return changes.response();

  const std::optional<std::string> folderID = folder.id;
  std::function<void(GWContact &&)> compare = [&](GWContact&& contact) {
    changes.item(book->id + "|" + contact.id, changeKey(contact),
                 [&] { return contactXML(contact, book->id, folderID, shape); });
  };
  const bool complete = co_await gw::eachContact(*session_, book->id, bookLimit_, std::move(compare));
  // Contacts beyond a reading cut short are unknown, not gone.
  if (complete) changes.deletes([](const std::string&) { return std::string_view("K"); });
  co_return changes.response();
}

asio::awaitable<std::string> EWSContacts::getContact(std::string idText, EWSShape shape) const {
  if (tree_.booksUnknown()) co_return EWSXML::error("GetItem", booksUnknownCode, booksUnknownText, noItems);
  const std::optional<ContactID> id = decodeID(idText);
  if (!id) co_return EWSXML::error("GetItem", "ErrorInvalidIdMalformed", "Ungültige Kontakt-ID.", noItems);

  std::optional<GWContact> contact;
  std::exception_ptr failure;
  try {
    contact = co_await gw::contact(*session_, id->book, id->contact);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return EWSXML::error("GetItem", "ErrorItemNotFound", errorText(failure), noItems);
  if (!contact) co_return EWSXML::error("GetItem", "ErrorItemNotFound", "Kontakt nicht gefunden.", noItems);

  // The folder it is listed in: its book's own folder, or the Contacts folder for the default book.
  std::optional<std::string> folderID;
  if (const GWFolder* own = tree_.byID(std::string(addressBookFolderPrefix) + id->book)) {
    folderID = own->id;
  } else if (auto fallback = tree_.defaultBook(); fallback && fallback->id == id->book) {
    if (const GWFolder* contacts = tree_.distinguished("contacts")) folderID = contacts->id;
  }
  co_return EWSXML::success("GetItem", "<m:Items>" + contactXML(*contact, id->book, folderID, shape) + "</m:Items>");
}

}  // namespace kw
