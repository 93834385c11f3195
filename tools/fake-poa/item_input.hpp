// Items, contacts and rules as requests write them (the item of sendItemRequest and
// createItemRequest, the update of modifyItemRequest), read into the mailbox's values. Only the
// fields an element carries change; the others keep their values.
#pragma once

#include "fake-poa/mailbox.hpp"
#include "platform/xml_tree.hpp"

#include <string>
#include <string_view>

namespace kw::fakepoa {

// The element's own text, trimmed of white space and line breaks; "" when it is null.
std::string textOf(const XMLNode* node);
// The xsi:type of an element without its prefix; "" when it has none.
std::string typeOf(const XMLNode& node);

// Mail, appointment and task fields. Throws StatusError for dates that do not read.
void applyItemFields(Item& item, const XMLNode& node);
// Clears each mail, appointment or task field the node names (a change's delete section; texts
// do not matter): subject, message, place, and a task's startDate, dueDate and taskPriority. An
// appointment keeps its start: it cannot be without one.
void clearItemFields(Item& item, const XMLNode& node);
// Contact fields in the form the contact XML writes them.
void applyContactFields(Contact& contact, const XMLNode& node);
// Clears each contact field the node names (a change's delete section; texts do not matter):
// name, comment, emailList, phoneList, and the parts of fullName and officeInfo.
void clearContactFields(Contact& contact, const XMLNode& node);
// Vacation rule fields.
void applyRuleFields(Rule& rule, const XMLNode& node);
// Clears each field the node has a child of that name for (its text does not matter).
void clearRuleFields(Rule& rule, const XMLNode& node);

}  // namespace kw::fakepoa
