// The address-book side of the GroupWise data model: address books, their entries, and the
// editable contact that is written back to GroupWise.
#pragma once

#include "platform/xml_tree.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kw {

struct GWAddressBook {
  std::string id;
  std::string name;
  bool personal = false;
  bool frequent = false;

  bool operator==(const GWAddressBook&) const = default;

  static std::optional<GWAddressBook> read(const XMLNode& node);
};

struct GWPhone {
  std::string kind;  // GroupWise phone type: "Office", "Mobile", "Home", "Fax", "Pager", ...
  std::string number;
  bool operator==(const GWPhone&) const = default;
};

struct GWContact {
  std::string id;
  std::string type;  // "Contact", "Group", "Resource" or "Organization"
  std::string displayName;
  std::string firstName;
  std::string lastName;
  std::vector<std::string> emails;
  std::string organization;
  std::string department;
  std::string title;
  std::string location;
  std::vector<GWPhone> phones;
  std::string comment;
  std::string userID;

  static std::optional<GWContact> read(const XMLNode& node);
};

// The editable contact, filled from EWS and written to GroupWise.
struct ContactFields {
  std::string displayName;
  std::string firstName;
  std::string lastName;
  std::string company;
  std::string department;
  std::string title;
  std::vector<std::string> emails;  // the first is the primary one
  std::vector<GWPhone> phones;
  std::string notes;

  ContactFields() = default;
  explicit ContactFields(const GWContact& contact);
  // The name used when writing.
  std::string name() const;
  // The inner XML of a GroupWise contact item (with the container when given). Empty values
  // are left out; the company goes into officeInfo as its organization.
  std::string xml(const std::optional<std::string>& container) const;
  // The inner XML of a change's delete section: one empty element for each value that `before`
  // writes and these fields no longer do. A change leaves values it does not carry as they are,
  // so a value cleared by the client reaches GroupWise only through this section. Empty when
  // nothing was cleared.
  std::string clearedXML(const ContactFields& before) const;
};

}  // namespace kw

template <>
struct std::hash<kw::GWAddressBook> {
  std::size_t operator()(const kw::GWAddressBook& book) const noexcept;
};
