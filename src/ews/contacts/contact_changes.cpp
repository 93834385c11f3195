// The writing side of the contact service: CreateItem of contacts, the contact branches of
// UpdateItem and DeleteItem, and the merge of EWS Contact elements into the editable contact.
//
// Writes go only to the user's own personal books. An update sends every field it carries and
// names what it cleared in the change's delete section, since GroupWise leaves whatever a change
// does not carry as it was.
#include "ews/contacts/ews_contacts.hpp"

#include "error_text.hpp"
#include "ews/create/writing.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "groupwise/address_books.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <exception>
#include <set>

namespace kw {

namespace {

// Write answers name an item list in every message, error messages too (as Exchange does).
constexpr std::string_view noItems = "<m:Items/>";
constexpr std::string_view emailKeyPrefix = "EmailAddress";
constexpr std::size_t emailKeys = 3;

std::string trimmed(const XMLNode& node) { return std::string(trimWhitespaceAndNewlines(node.text)); }

// Drops the holes that cleared positions leave among the addresses.
void closeGaps(std::vector<std::string>& emails) {
  std::erase_if(emails, [](const std::string& email) { return email.empty(); });
}

// The shown phone keys the updates of one change have set so far. A key set holds no phone stored
// before the change any more, so a later deletion of that key in the same change has nothing to
// remove: exchangelib sets CarPhone (kept as Mobile) and then deletes MobilePhone, among every
// other key it was not given.
using SetPhoneKeys = std::set<std::string_view>;

// Replaces the phones a key shows by at most one number of its GroupWise type.
void setPhone(ContactFields& fields, std::string_view key, std::string number, SetPhoneKeys& setKeys) {
  const std::string kind = EWSContacts::gwPhoneKind(key);
  const std::string_view shownAs = EWSContacts::phoneKey(kind);
  std::erase_if(fields.phones, [&](const GWPhone& phone) { return EWSContacts::phoneKey(phone.kind) == shownAs; });
  if (!number.empty()) fields.phones.push_back({kind, std::move(number)});
  setKeys.insert(shownAs);
}

// The merge without closing the gaps among the addresses: a position stays the one it was
// until the whole change is applied.
void merge(const XMLNode& contact, ContactFields& fields, SetPhoneKeys& setKeys) {
  if (const XMLNode* n = contact.child("DisplayName")) fields.displayName = trimmed(*n);
  if (const XMLNode* n = contact.child("GivenName")) fields.firstName = trimmed(*n);
  if (const XMLNode* n = contact.child("Surname")) fields.lastName = trimmed(*n);
  if (const XMLNode* n = contact.child("CompanyName")) fields.company = trimmed(*n);
  if (const XMLNode* n = contact.child("Department")) fields.department = trimmed(*n);
  if (const XMLNode* n = contact.child("JobTitle")) fields.title = trimmed(*n);
  if (const XMLNode* body = contact.child("Body"))
    fields.notes = writing::isHTML(*body) ? plainFromHTML(body->text) : body->text;
  if (const XMLNode* addresses = contact.child("EmailAddresses")) {
    for (const XMLNode* entry : addresses->all("Entry")) {
      const std::string* key = entry->attribute("Key");
      auto position = EWSContacts::emailPosition(key ? *key : "EmailAddress1");
      if (!position) continue;  // not one of the EWS keys: ignored, whatever number it names
      if (fields.emails.size() < *position) fields.emails.resize(*position);
      fields.emails[*position - 1] = trimmed(*entry);
    }
  }
  if (const XMLNode* phones = contact.child("PhoneNumbers")) {
    for (const XMLNode* entry : phones->all("Entry")) {
      const std::string* key = entry->attribute("Key");
      setPhone(fields, key ? *key : "", trimmed(*entry), setKeys);
    }
  }
}

// One DeleteItemField. A plain FieldURI clears the field it names; an IndexedFieldURI clears one
// address position or the phones of a key the Contact element shows, unless an earlier update of
// the change set that key. Anything else (postal and instant-messaging addresses, phone keys
// never shown, fields GroupWise does not keep) changes nothing.
void clearField(const XMLNode& deleteItemField, ContactFields& fields, const SetPhoneKeys& setKeys) {
  if (const XMLNode* indexed = deleteItemField.child("IndexedFieldURI")) {
    const std::string* uri = indexed->attribute("FieldURI");
    const std::string* index = indexed->attribute("FieldIndex");
    const std::string key = index ? *index : std::string();
    if (uri && *uri == "contacts:EmailAddress") {
      if (auto position = EWSContacts::emailPosition(key); position && *position <= fields.emails.size())
        fields.emails[*position - 1].clear();
    } else if (uri && *uri == "contacts:PhoneNumber") {
      const std::string_view shown[] = {"BusinessPhone", "MobilePhone", "HomePhone", "BusinessFax", "Pager"};
      if (std::find(std::begin(shown), std::end(shown), key) != std::end(shown) && !setKeys.contains(key))
        std::erase_if(fields.phones, [&](const GWPhone& phone) { return EWSContacts::phoneKey(phone.kind) == key; });
    }
    return;
  }
  const XMLNode* plain = deleteItemField.child("FieldURI");
  const std::string* uri = plain ? plain->attribute("FieldURI") : nullptr;
  if (!uri) return;
  struct Text {
    std::string_view uri;
    std::string ContactFields::*field;
  };
  static const Text texts[] = {
      {"contacts:DisplayName", &ContactFields::displayName}, {"contacts:GivenName", &ContactFields::firstName},
      {"contacts:Surname", &ContactFields::lastName},        {"contacts:CompanyName", &ContactFields::company},
      {"contacts:Department", &ContactFields::department},   {"contacts:JobTitle", &ContactFields::title},
      {"item:Body", &ContactFields::notes},
  };
  for (const auto& text : texts)
    if (*uri == text.uri) (fields.*text.field).clear();
  if (*uri == "contacts:EmailAddresses") fields.emails.clear();
  if (*uri == "contacts:PhoneNumbers") fields.phones.clear();
}

std::string contactItem(const std::string& id) {
  return "<m:Items><t:Contact><t:ItemId Id=\"" + id + "\" ChangeKey=\"" + std::string(EWSId::changeKey) +
         "\"/></t:Contact></m:Items>";
}

}  // namespace

std::string EWSContacts::gwPhoneKind(std::string_view key) {
  if (key == "MobilePhone" || key == "CarPhone") return "Mobile";
  if (key == "HomePhone" || key == "HomePhone2") return "Home";
  if (key == "BusinessFax" || key == "HomeFax" || key == "OtherFax") return "Fax";
  if (key == "Pager") return "Pager";
  return "Office";
}

std::optional<std::size_t> EWSContacts::emailPosition(std::string_view key) {
  if (!key.starts_with(emailKeyPrefix)) return std::nullopt;
  // Read with overflow checks and bounded to the EWS keys: a position is never a count of
  // addresses to make room for.
  auto position = parseSignedDecimal(key.substr(emailKeyPrefix.size()));
  if (!position || *position < 1 || *position > static_cast<std::int64_t>(emailKeys)) return std::nullopt;
  return static_cast<std::size_t>(*position);
}

ContactFields EWSContacts::apply(const XMLNode& contact, ContactFields fields) {
  SetPhoneKeys setKeys;
  merge(contact, fields, setKeys);
  closeGaps(fields.emails);
  return fields;
}

ContactFields EWSContacts::applyChange(const XMLNode& itemChange, ContactFields stored) {
  SetPhoneKeys setKeys;
  if (const XMLNode* updates = itemChange.child("Updates")) {
    for (const XMLNode* update : updates->children) {
      if (const XMLNode* contact = update->child("Contact"))
        merge(*contact, stored, setKeys);
      else if (update->name == "DeleteItemField")
        clearField(*update, stored, setKeys);
    }
  }
  closeGaps(stored.emails);
  return stored;
}

std::optional<EWSContacts::Refusal> EWSContacts::refusedWrite(std::string_view book) const {
  if (tree_.booksUnknown()) return Refusal{booksUnknownCode, booksUnknownText};
  const auto& books = tree_.books();
  auto found = std::find_if(books.begin(), books.end(), [&](const GWAddressBook& b) { return b.id == book; });
  if (found == books.end()) return Refusal{"ErrorItemNotFound", "Kontakt nicht gefunden."};
  if (!found->personal)
    return Refusal{"ErrorAccessDenied", "Nur Kontakte der eigenen Adressbücher können geändert werden."};
  return std::nullopt;
}

asio::awaitable<std::string> EWSContacts::createContacts(const XMLNode& request, EnsureBook ensureBook) const {
  // Without the books, "the user has no personal book" cannot be told: a second one would be made.
  if (tree_.booksUnknown()) {
    std::vector<std::string> refused;
    const XMLNode* items = request.child("Items");
    for (std::size_t i = 0, n = items ? items->all("Contact").size() : 0; i < n; ++i)
      refused.push_back(EWSXML::error("CreateItem", booksUnknownCode, booksUnknownText, noItems));
    co_return EWSXML::response("CreateItem", refused);
  }
  // The target: the personal book of the folder named, else the default book, else a book made
  // now (once for all contacts of the request).
  std::optional<std::string> target;
  if (const XMLNode* saved = request.child("SavedItemFolderId"); saved && !saved->children.empty()) {
    FolderTree::Resolved resolved = tree_.resolve(*saved->children.front());
    if (resolved.kind == FolderTree::Resolved::Kind::folder)
      if (auto named = book(*resolved.folder); named && named->personal) target = named->id;
  }
  if (!target)
    if (auto fallback = tree_.defaultBook()) target = fallback->id;
  if (!target) target = co_await ensureBook();

  std::vector<std::string> messages;
  const XMLNode* items = request.child("Items");
  for (const XMLNode* element : items ? items->all("Contact") : std::vector<const XMLNode*>()) {
    if (!target) {
      messages.push_back(EWSXML::error("CreateItem", "ErrorFolderNotFound", "Kein persönliches Adressbuch in GroupWise.",
                                       noItems));
      continue;
    }
    const ContactFields fields = apply(*element, ContactFields());
    std::optional<std::string> created;
    std::exception_ptr failure;
    try {
      created = co_await gw::createContact(*session_, *target, fields);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      messages.push_back(
          EWSXML::error("CreateItem", "ErrorCreateItemAccessDenied", "GroupWise: " + errorText(failure), noItems));
    else if (created)
      messages.push_back(EWSXML::success("CreateItem", contactItem(EWSId::encode("K", *target + "|" + *created))));
    else
      messages.push_back(EWSXML::success("CreateItem", "<m:Items></m:Items>"));
  }
  co_return EWSXML::response("CreateItem", messages);
}

asio::awaitable<std::string> EWSContacts::updateContact(std::string idText, const XMLNode& change) const {
  const std::optional<ContactID> id = decodeID(idText);
  if (!id) co_return EWSXML::error("UpdateItem", "ErrorInvalidIdMalformed", "Ungültige Kontakt-ID.", noItems);
  if (auto refusal = refusedWrite(id->book)) co_return EWSXML::error("UpdateItem", refusal->code, refusal->text, noItems);

  std::optional<GWContact> stored;
  std::exception_ptr failure;
  try {
    stored = co_await gw::contact(*session_, id->book, id->contact);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return EWSXML::error("UpdateItem", "ErrorItemSave", "GroupWise: " + errorText(failure), noItems);
  if (!stored) co_return EWSXML::error("UpdateItem", "ErrorItemNotFound", "Kontakt nicht gefunden.", noItems);

  const ContactFields before(*stored);
  const ContactFields changed = applyChange(change, before);
  try {
    co_await gw::modifyContact(*session_, id->contact, changed, before);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return EWSXML::error("UpdateItem", "ErrorItemSave", "GroupWise: " + errorText(failure), noItems);
  co_return EWSXML::success("UpdateItem", contactItem(idText) + "<m:ConflictResults><t:Count>0</t:Count></m:ConflictResults>");
}

asio::awaitable<std::string> EWSContacts::deleteContact(std::string idText) const {
  const std::optional<ContactID> id = decodeID(idText);
  if (!id) co_return EWSXML::error("DeleteItem", "ErrorInvalidIdMalformed", "Ungültige Kontakt-ID.");
  if (auto refusal = refusedWrite(id->book)) co_return EWSXML::error("DeleteItem", refusal->code, refusal->text);

  std::exception_ptr failure;
  try {
    co_await gw::deleteContact(*session_, id->book, id->contact);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return EWSXML::error("DeleteItem", "ErrorItemNotFound", "GroupWise: " + errorText(failure));
  co_return EWSXML::success("DeleteItem", "");
}

}  // namespace kw
