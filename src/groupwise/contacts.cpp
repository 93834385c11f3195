/*
 * Turns GroupWise address-book XML into address books and contacts, and turns edited contacts back
 * into the inner XML of a write. Reading yields none for an element without an id. The values of a
 * contact that can be edited are copied into ContactFields; for a change, xml carries the values
 * that are present, and clearedXML, given the earlier fields, names those that have gone. Both
 * rest on the same tests for whether a value counts as written, so these tests must stay shared.
 */
#include "groupwise/contacts.hpp"

#include "groupwise/xml_reading.hpp"
#include "platform/text.hpp"

#include <set>

namespace kw {

using gwxml::childText;

namespace {

// Adds the blank only between two parts that are both there, so a lone first or last name gets no
// stray space.
std::string joinedName(const std::string& first, const std::string& last) {
  if (first.empty()) return last;
  if (last.empty()) return first;
  return first + " " + last;
}

// Whether a value is written at all: its text trimmed is not empty.
bool written(std::string_view value) { return !trimWhitespaceAndNewlines(value).empty(); }

// <types:N>value</types:N> of the trimmed value, nothing for an empty one.
std::string element(std::string_view name, std::string_view value) {
  if (!written(value)) return {};
  std::string out = "<types:";
  out += name;
  out += ">";
  appendXMLEscaped(out, trimWhitespaceAndNewlines(value));
  out += "</types:";
  out += name;
  out += ">";
  return out;
}

// The addresses and phones that are written: those not empty once blanks and tabs are trimmed.
std::vector<std::string_view> writtenAddresses(const std::vector<std::string>& emails) {
  // The views point into the strings of `emails`, so the result is usable only while that vector
  // lives unchanged.
  std::vector<std::string_view> addresses;
  for (const auto& email : emails)
    if (auto trimmed = trimWhitespace(email); !trimmed.empty()) addresses.push_back(trimmed);
  return addresses;
}

std::vector<const GWPhone*> writtenPhones(const std::vector<GWPhone>& phones) {
  // Pointers into `phones`, with the same limit on their lifetime; blanks are only tested for
  // here, and the number itself stays as stored.
  std::vector<const GWPhone*> numbers;
  for (const auto& phone : phones)
    if (!trimWhitespace(phone.number).empty()) numbers.push_back(&phone);
  return numbers;
}

// "<types:N/>" when `before` is written and `now` is not.
std::string clearedElement(std::string_view name, std::string_view before, std::string_view now) {
  // "Sales" before and blanks now give the empty element; "Sales" before and "Support" now give
  // nothing, because xml carries the new value.
  if (!written(before) || written(now)) return {};
  return "<types:" + std::string(name) + "/>";
}

// The group element around its cleared children; nothing when none was cleared.
std::string group(std::string_view name, const std::string& children) {
  if (children.empty()) return {};
  return "<types:" + std::string(name) + ">" + children + "</types:" + std::string(name) + ">";
}

}  // namespace

std::optional<GWAddressBook> GWAddressBook::read(const XMLNode& node) {
  auto id = childText(node, "id");
  if (!id || id->empty()) return std::nullopt;
  GWAddressBook book;
  book.id = std::move(*id);
  book.name = childText(node, "name", "");
  book.personal = gwxml::flag(node.child("isPersonal"));
  book.frequent = gwxml::flag(node.child("isFrequentContacts"));
  return book;
}

// Yields none for a type other than the four accepted here, as well as for a missing or empty id.
std::optional<GWContact> GWContact::read(const XMLNode& node) {
  std::string type = gwxml::typeName(node, "");
  if (type != "Contact" && type != "Group" && type != "Resource" && type != "Organization") return std::nullopt;
  auto id = childText(node, "id");
  if (!id || id->empty()) return std::nullopt;

  GWContact contact;
  contact.id = std::move(*id);
  contact.type = std::move(type);

  const XMLNode* fullName = node.child("fullName");
  if (fullName) {
    contact.firstName = childText(*fullName, "firstName", "");
    contact.lastName = childText(*fullName, "lastName", "");
  }
  // The display name comes from fullName first, then from the item's own name, and is put together
  // from first and last name only when neither element is there.
  if (auto display = fullName ? childText(*fullName, "displayName") : std::nullopt)
    contact.displayName = std::move(*display);
  else if (auto name = childText(node, "name")) contact.displayName = std::move(*name);
  else contact.displayName = joinedName(contact.firstName, contact.lastName);

  // The order matters: the list's primary address goes first, then the item's own email, then the
  // list's entries. The first one kept becomes emails.front(), which xml writes back as the
  // primary address.
  std::vector<std::string> candidates;
  const XMLNode* emailList = node.child("emailList");
  if (emailList) {
    if (const std::string* primary = emailList->attribute("primary"); primary && !primary->empty())
      candidates.push_back(*primary);
  }
  if (auto email = childText(node, "email"); email && !email->empty()) candidates.push_back(std::move(*email));
  if (emailList)
    for (const XMLNode* email : emailList->all("email")) candidates.push_back(gwxml::trimmedText(*email));
  std::set<std::string> seen;
  for (auto& candidate : candidates) {
    if (candidate.empty()) continue;
    // Compares without regard to case and keeps the first spelling: "Ann", "ann", "Bob" become
    // "Ann", "Bob". The primary address normally appears in the list as well and would otherwise
    // be there twice.
    if (!seen.insert(unicodeLower(candidate)).second) continue;
    contact.emails.push_back(std::move(candidate));
  }

  if (const XMLNode* office = node.child("officeInfo")) {
    // A reference to an organization entry: its name as an attribute, a child or, as the
    // schema has it, the element's own text.
    if (const XMLNode* organization = office->child("organization")) {
      if (const std::string* name = organization->attribute("name")) contact.organization = *name;
      else if (auto child = childText(*organization, "name")) contact.organization = std::move(*child);
      else contact.organization = gwxml::trimmedText(*organization);
    }
    contact.department = childText(*office, "department", "");
    contact.title = childText(*office, "title", "");
    contact.location = childText(*office, "location", "");
  }
  if (const XMLNode* phoneList = node.child("phoneList")) {
    for (const XMLNode* phone : phoneList->all("phone")) {
      const std::string* kind = phone->attribute("type");
      // A phone without a type is kept with an empty kind, and an empty number is kept too;
      // writtenPhones drops the latter when writing.
      contact.phones.push_back({kind ? *kind : std::string(), gwxml::trimmedText(*phone)});
    }
  }
  contact.comment = childText(node, "comment", "");
  contact.userID = childText(node, "userid", "");
  return contact;
}

// The id, type, location and user id are not carried over, so a write built from these fields
// never mentions them.
ContactFields::ContactFields(const GWContact& contact)
    : displayName(contact.displayName),
      firstName(contact.firstName),
      lastName(contact.lastName),
      company(contact.organization),
      department(contact.department),
      title(contact.title),
      emails(contact.emails),
      phones(contact.phones),
      notes(contact.comment) {}

// Falls back from the display name to first and last name, then to the first address; empty only
// when all of these are empty.
std::string ContactFields::name() const {
  if (!displayName.empty()) return displayName;
  if (auto joined = joinedName(firstName, lastName); !joined.empty()) return joined;
  if (!emails.empty()) return emails.front();
  return {};
}

std::string ContactFields::xml(const std::optional<std::string>& container) const {
  std::string writtenName = name();
  std::string out = element("name", writtenName);
  if (container) {
    out += "<types:container>";
    appendXMLEscaped(out, *container);
    out += "</types:container>";
  }
  out += element("comment", notes);
  // The fullName element is written even when it has no children. Its displayName is the name
  // chosen by name(), not the raw field, so it agrees with the item's name element.
  out += "<types:fullName>" + element("displayName", writtenName) + element("firstName", firstName) +
         element("lastName", lastName) + "</types:fullName>";

  std::vector<std::string_view> addresses = writtenAddresses(emails);
  if (!addresses.empty()) {
    out += "<types:emailList primary=\"";
    // The first written address is the primary one: with a blank entry ahead of it, the second
    // entry takes that place.
    appendXMLEscaped(out, addresses.front());
    out += "\">";
    for (auto address : addresses) out += element("email", address);
    out += "</types:emailList>";
  }

  std::vector<const GWPhone*> numbers = writtenPhones(phones);
  if (!numbers.empty()) {
    out += "<types:phoneList default=\"";
    appendXMLEscaped(out, numbers.front()->number);
    out += "\">";
    for (const GWPhone* phone : numbers) {
      out += "<types:phone type=\"";
      appendXMLEscaped(out, phone->kind);
      out += "\">";
      appendXMLEscaped(out, phone->number);
      out += "</types:phone>";
    }
    out += "</types:phoneList>";
  }

  // In the schema's order: organization, department, title.
  std::string office = element("organization", company) + element("department", department) + element("title", title);
  if (!office.empty()) out += "<types:officeInfo>" + office + "</types:officeInfo>";
  return out;
}

std::string ContactFields::clearedXML(const ContactFields& before) const {
  // Compares the names as they would be written. Emptying the display name while "Ann" and "Lee"
  // remain gives "Ann Lee", so the name is changed, not cleared.
  const std::string oldName = before.name(), newName = name();
  std::string out = clearedElement("name", oldName, newName);
  out += clearedElement("comment", before.notes, notes);
  out += group("fullName", clearedElement("displayName", oldName, newName) +
                               clearedElement("firstName", before.firstName, firstName) +
                               clearedElement("lastName", before.lastName, lastName));
  // The lists are cleared only as a whole. Removing one of two addresses adds nothing here, since
  // xml then writes the list with the one left.
  if (!writtenAddresses(before.emails).empty() && writtenAddresses(emails).empty()) out += "<types:emailList/>";
  if (!writtenPhones(before.phones).empty() && writtenPhones(phones).empty()) out += "<types:phoneList/>";
  out += group("officeInfo", clearedElement("organization", before.company, company) +
                                 clearedElement("department", before.department, department) +
                                 clearedElement("title", before.title, title));
  return out;
}

}  // namespace kw

// Covers the same four fields as the equality, so equal books hash alike. Multiplying by 4 frees
// the two low bits for the flags: personal alone adds 2, both add 3.
std::size_t std::hash<kw::GWAddressBook>::operator()(const kw::GWAddressBook& book) const noexcept {
  std::hash<std::string> text;
  std::size_t seed = text(book.id) * 31 + text(book.name);
  return seed * 4 + (book.personal ? 2 : 0) + (book.frequent ? 1 : 0);
}
