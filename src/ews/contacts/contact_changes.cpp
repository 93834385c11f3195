// The writing side of the contact service: CreateItem of contacts, the contact branches of
// UpdateItem and DeleteItem, and the merge of EWS Contact elements into the editable contact.
//
// Writes go only to the user's own personal books. An update sends every field it carries and
// names what it cleared in the change's delete section, since GroupWise leaves whatever a change
// does not carry as it was.
#include "ews/contacts/ews_contacts.hpp"

#include "platform/error_text.hpp"
#include "ews/writing.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_elements.hpp"
#include "groupwise/address_books.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <exception>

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

// Removes every phone shown under an EWS key: after a deletion the key shows nothing.
void clearPhones(ContactFields& fields, std::string_view key) {
  std::erase_if(fields.phones, [&](const GWPhone& phone) { return EWSContacts::phoneKey(phone.kind) == key; });
}

// Sets the number of a key's GroupWise type. Only phones of that type are replaced, the others
// stay; the number takes the place of the first phone shown under the key, so that it is the
// one shown. An empty number clears the key. Keys GroupWise has no type for are left out.
void setPhone(ContactFields& fields, std::string_view key, std::string number) {
  const std::optional<std::string> kind = EWSContacts::gwPhoneKind(key);
  if (!kind) return;
  if (number.empty()) {
    clearPhones(fields, key);
    return;
  }
  std::vector<GWPhone> phones;
  bool placed = false;
  for (GWPhone& phone : fields.phones) {
    if (!placed && EWSContacts::phoneKey(phone.kind) == key) {
      phones.push_back({*kind, number});
      placed = true;
    }
    if (!equalsIgnoringASCIICase(phone.kind, *kind)) phones.push_back(std::move(phone));
  }
  if (!placed) phones.push_back({*kind, std::move(number)});
  fields.phones = std::move(phones);
}

// The merge without closing the gaps among the addresses: a position stays the one it was
// until the whole change is applied.
void merge(const XMLNode& contact, ContactFields& fields) {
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
      setPhone(fields, key ? *key : "", trimmed(*entry));
    }
  }
}

// One DeleteItemField. A plain FieldURI clears the field it names; an IndexedFieldURI clears one
// address position or the phones of a key the Contact element shows. Anything else (postal and
// instant-messaging addresses, phone keys GroupWise has no type for, fields GroupWise does not
// keep) changes nothing.
void clearField(const XMLNode& deleteItemField, ContactFields& fields) {
  if (const XMLNode* indexed = deleteItemField.child("IndexedFieldURI")) {
    const std::string* uri = indexed->attribute("FieldURI");
    const std::string* index = indexed->attribute("FieldIndex");
    const std::string key = index ? *index : std::string();
    if (uri && *uri == "contacts:EmailAddress") {
      if (auto position = EWSContacts::emailPosition(key); position && *position <= fields.emails.size())
        fields.emails[*position - 1].clear();
    } else if (uri && *uri == "contacts:PhoneNumber") {
      if (EWSContacts::gwPhoneKind(key)) clearPhones(fields, key);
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
  // clang-format off
  static const Text texts[] = {
      {"contacts:DisplayName", &ContactFields::displayName}, {"contacts:GivenName", &ContactFields::firstName},
      {"contacts:Surname", &ContactFields::lastName},        {"contacts:CompanyName", &ContactFields::company},
      {"contacts:Department", &ContactFields::department},   {"contacts:JobTitle", &ContactFields::title},
      {"item:Body", &ContactFields::notes},
  };
  // clang-format on
  for (const auto& text : texts)
    if (*uri == text.uri) (fields.*text.field).clear();
  if (*uri == "contacts:EmailAddresses") fields.emails.clear();
  if (*uri == "contacts:PhoneNumbers") fields.phones.clear();
}

std::string contactItem(const std::string& id) {
  std::string out = "<m:Items><t:Contact>";
  appendEncodedItemId(out, id);
  out += "</t:Contact></m:Items>";
  return out;
}

}  // namespace

std::optional<std::string> EWSContacts::gwPhoneKind(std::string_view key) {
  if (key == "BusinessPhone") return "Office";
  if (key == "MobilePhone") return "Mobile";
  if (key == "HomePhone") return "Home";
  if (key == "BusinessFax") return "Fax";
  if (key == "Pager") return "Pager";
  return std::nullopt;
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
  merge(contact, fields);
  closeGaps(fields.emails);
  return fields;
}

std::optional<ContactFields> EWSContacts::applyChange(const XMLNode& itemChange, ContactFields stored) {
  const std::size_t storedAddresses = stored.emails.size();
  if (const XMLNode* updates = itemChange.child("Updates")) {
    for (const XMLNode* update : updates->children) {
      if (const XMLNode* contact = update->child("Contact")) merge(*contact, stored);
      else if (update->name == "DeleteItemField") clearField(*update, stored);
    }
  }
  // GroupWise keeps the addresses as a list without gaps: an address cleared before one that
  // stays would move that one into its place, and the client would see it under another key.
  const auto& emails = stored.emails;
  const auto storedEnd = emails.begin() + static_cast<std::ptrdiff_t>(std::min(storedAddresses, emails.size()));
  const auto cleared = std::find_if(emails.begin(), storedEnd, [](const std::string& email) { return email.empty(); });
  if (cleared != storedEnd &&
      std::any_of(cleared, emails.end(), [](const std::string& email) { return !email.empty(); }))
    return std::nullopt;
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
      messages.push_back(
          EWSXML::error("CreateItem", "ErrorFolderNotFound", "Kein persönliches Adressbuch in GroupWise.", noItems));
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
    else messages.push_back(EWSXML::success("CreateItem", "<m:Items></m:Items>"));
  }
  co_return EWSXML::response("CreateItem", messages);
}

asio::awaitable<std::string> EWSContacts::updateContact(std::string idText, const XMLNode& change) const {
  const std::optional<ContactID> id = decodeID(idText);
  if (!id) co_return EWSXML::error("UpdateItem", "ErrorInvalidIdMalformed", "Ungültige Kontakt-ID.", noItems);
  if (auto refusal = refusedWrite(id->book))
    co_return EWSXML::error("UpdateItem", refusal->code, refusal->text, noItems);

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
  const std::optional<ContactFields> changed = applyChange(change, before);
  if (!changed)
    co_return EWSXML::error("UpdateItem", "ErrorInvalidPropertyDelete",
                            "GroupWise führt die E-Mail-Adressen ohne Lücken: eine Adresse vor einer weiteren lässt "
                            "sich nicht leeren, ohne dass diese nachrückt.",
                            noItems);
  try {
    co_await gw::modifyContact(*session_, id->contact, *changed, before);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return EWSXML::error("UpdateItem", "ErrorItemSave", "GroupWise: " + errorText(failure), noItems);
  co_return EWSXML::success("UpdateItem",
                            contactItem(idText) + "<m:ConflictResults><t:Count>0</t:Count></m:ConflictResults>");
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
