// GroupWise search filters (FilterGroup with and/or/not, FilterEntry with a field, an operator
// and a value) over the fields of an item or a contact.
#pragma once

#include "fake-poa/mailbox.hpp"
#include "platform/xml_tree.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kw::fakepoa {

// The values of a named field ("subject", "startDate", "fullName/firstName", "@type", ...).
std::vector<std::string> fieldValues(const Item& item, std::string_view field);
std::vector<std::string> fieldValues(const Contact& contact, std::string_view field);

// Whether the value passes the `filter` element of a request (null: no filter, everything
// passes). Throws StatusError for an operator the fake does not know.
bool passes(const XMLNode* filter, const Item& item);
bool passes(const XMLNode* filter, const Contact& contact);

}  // namespace kw::fakepoa
