// The contact service: the user's GroupWise address books as EWS contact folders. The Contacts
// folder shows the default book, every further personal book has a folder of its own
// ("kestrowin-book:" + book id). A contact's EWS id has kind "K" and the value book id + "|" +
// GroupWise contact id.
//
// Reading (contact_items.cpp): FindItem, SyncFolderItems and GetItem of contacts, the Contact
// element and its content change key. Writing (contact_changes.cpp): CreateItem of contacts,
// the contact branches of UpdateItem and DeleteItem, and the merge of an EWS Contact element
// into the editable contact. ResolveNames (resolve_names.cpp).
//
// A plain value made per request from the session and a folder tree built with the address
// books; it keeps nothing between requests.
#pragma once

#include "ews/ews_shape.hpp"
#include "ews/folder_tree.hpp"
#include "ews/limits.hpp"
#include "groupwise/contacts.hpp"
#include "groupwise/models.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

namespace asio = boost::asio;

class GroupWiseSession;
struct EWSRequest;

class EWSContacts {
 public:
  // Creates the user's personal address book when a contact is to be created and the user has
  // none; returns its id (none when GroupWise named none). May throw.
  using EnsureBook = std::function<asio::awaitable<std::optional<std::string>>()>;

  // The book and contact a contact id names.
  struct ContactID {
    std::string book;
    std::string contact;
  };

  // Entries read from one book at most. A book cut there is not claimed complete.
  static constexpr std::size_t maxBookEntries = limits::bookEntries;

  // `bookLimit`: entries read from one book at most (maxBookEntries; smaller in tests).
  EWSContacts(std::shared_ptr<GroupWiseSession> session, FolderTree tree, std::size_t bookLimit = maxBookEntries)
      : session_(std::move(session)), tree_(std::move(tree)), bookLimit_(bookLimit) {}
  // The request's session and its folder tree (which must have been built with the books).
  explicit EWSContacts(const EWSRequest& request);

  // --- Reading (contact_items.cpp) ---

  // FindItem of a contacts folder: one FindItem response message with every contact of its
  // book (no paging). Throws the failure of the reading.
  asio::awaitable<std::string> findItem(const XMLNode& request, GWFolder folder) const;
  // SyncFolderItems of a contacts folder: the complete response. Throws the failure of the
  // reading.
  asio::awaitable<std::string> syncFolderItems(const XMLNode& request, GWFolder folder) const;
  // GetItem of one contact id (the Id text as received): one complete GetItem response message.
  // Never throws.
  asio::awaitable<std::string> getContact(std::string idText, EWSShape shape) const;

  // The book behind a folder: the book of an address-book folder, the default book for the
  // Contacts folder, else none.
  std::optional<GWAddressBook> book(const GWFolder& folder) const;
  // One t:Contact element. `withItemId` false leaves the ItemId out (ResolveNames).
  static std::string contactXML(const GWContact& contact, std::string_view book,
                                const std::optional<std::string>& folderID, const EWSShape& shape,
                                bool withItemId = true);
  // The content change key: changes whenever anything the Contact element shows changes.
  static std::string changeKey(const GWContact& contact);
  // The book and contact of an id text: kind exactly "K", split at the first "|"; none when the
  // id is malformed.
  static std::optional<ContactID> decodeID(std::string_view idText);

  // --- Writing (contact_changes.cpp) ---

  // CreateItem with contacts: the complete response, one message per Contact. Throws only what
  // `ensureBook` throws.
  asio::awaitable<std::string> createContacts(const XMLNode& request, EnsureBook ensureBook) const;
  // The contact branch of UpdateItem: the Id text of the ItemChange's ItemId as received and the
  // ItemChange; one complete UpdateItem response message. Never throws.
  asio::awaitable<std::string> updateContact(std::string idText, const XMLNode& change) const;
  // The contact branch of DeleteItem: the Id text as received; one complete DeleteItem response
  // message. The contact is removed for good (an address book has no trash). Never throws.
  asio::awaitable<std::string> deleteContact(std::string idText) const;

  // Merges an EWS Contact element into the editable contact: each property the element holds
  // replaces the field (an empty one clears it); what it lacks stays. A phone number replaces
  // only the number of its own GroupWise type.
  static ContactFields apply(const XMLNode& contact, ContactFields fields);
  // The changes of an UpdateItem's ItemChange applied to the stored contact, in order: every
  // update that holds a Contact element merges it; a DeleteItemField clears the field its
  // FieldURI names, or the address or the phones its IndexedFieldURI names. E-mail positions
  // refer to the addresses as they were before the change. None when the change clears an
  // address that another address after it outlives: GroupWise would close the gap.
  static std::optional<ContactFields> applyChange(const XMLNode& itemChange, ContactFields stored);
  // EWS phone key -> GroupWise phone type: BusinessPhone "Office", MobilePhone "Mobile",
  // HomePhone "Home", BusinessFax "Fax", Pager "Pager"; none for the keys GroupWise has no type
  // for (CarPhone, HomePhone2, HomeFax, ...), whose numbers are left out.
  static std::optional<std::string> gwPhoneKind(std::string_view key);
  // GroupWise phone type -> the EWS key a Contact element shows it under (MobilePhone,
  // HomePhone, BusinessFax, Pager, else BusinessPhone).
  static std::string_view phoneKey(std::string_view gwKind);
  // The position an EmailAddresses key names: 1 to 3 for "EmailAddress1" to "EmailAddress3"
  // (the EWS keys), none for every other key.
  static std::optional<std::size_t> emailPosition(std::string_view key);

  // --- ResolveNames (resolve_names.cpp) ---

  // The complete ResolveNames response; every failure is answered inside it, except a session
  // GroupWise has forgotten (isExpiredSession), which is thrown for the endpoint to log in again.
  asio::awaitable<std::string> resolveNames(const XMLNode& request) const;

 private:
  struct Refusal {
    std::string_view code;
    std::string_view text;
  };
  // Why a write may not go to the book a contact id names, or none when it may: the book must be
  // one of the user's books (ErrorItemNotFound) and a personal one (ErrorAccessDenied). GroupWise
  // checks this as well; the gateway does not rely on it.
  std::optional<Refusal> refusedWrite(std::string_view book) const;

  std::shared_ptr<GroupWiseSession> session_;
  FolderTree tree_;
  std::size_t bookLimit_;
};

}  // namespace kw
