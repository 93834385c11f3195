/*
 * Decides whether an item or a contact matches a search filter. The passes overloads wrap their
 * object in a function from field name to values, so one evaluator serves both kinds.
 * elementPasses walks the filter tree through its groups down to the entries, and entryPasses
 * compares the values of one field with the entry's value. Nothing is kept between calls, and an
 * operator the evaluation reaches but does not know is thrown as a StatusError.
 */
#include "fake-poa/filter.hpp"

#include "fake-poa/item_input.hpp"
#include "fake-poa/moments.hpp"
#include "fake-poa/status.hpp"
#include "platform/text.hpp"

#include <functional>

namespace kw::fakepoa {

// A known field without content gives one empty string, an unknown field gives an empty list.
// entryPasses treats both as not existing.
std::vector<std::string> fieldValues(const Item& item, std::string_view field) {
  if (field == "@type") return {item.type};
  if (field == "subject") return {item.subject};
  if (field == "delivered") return {item.delivered};
  if (field == "created") return {item.created};
  if (field == "source") return {item.source};
  if (field == "priority") return {item.priority};
  if (field == "place") return {item.place};
  if (field == "acceptLevel") return {item.acceptLevel};
  if (field == "taskPriority") return {item.taskPriority};
  // Tasks keep their start in a member of their own, so the same field name reads a different one
  // for them.
  if (field == "startDate") return {item.type == "Task" ? item.taskStart : item.startDate};
  if (field == "endDate") return {item.endDate};
  if (field == "dueDate") return {item.dueDate};
  if (field == "from") return {item.from.displayName, item.from.email};
  return {};
}

std::vector<std::string> fieldValues(const Contact& contact, std::string_view field) {
  if (field == "@type") return {contact.type};
  if (field == "name") return {contact.name};
  if (field == "displayName" || field == "fullName/displayName") return {contact.displayName};
  if (field == "firstName" || field == "fullName/firstName") return {contact.firstName};
  if (field == "lastName" || field == "fullName/lastName") return {contact.lastName};
  if (field == "username" || field == "userid") return {contact.userid};
  // The one field here with any number of values, including none; the filter passes if one address
  // matches.
  if (field == "email" || field == "emailList/email") return contact.emails;
  if (field == "comment") return {contact.comment};
  return {};
}

namespace {

using Values = std::function<std::vector<std::string>(std::string_view)>;

// Dates compare as dates (a day as its midnight when the other side is a moment), everything
// else as text without regard to case.
std::optional<std::string> asMoment(const std::string& text) {
  if (auto m = normalMoment(text)) return m;
  // Only ten-character text is tried as a day, and it stands for that day's midnight. A day and a
  // moment can then be compared.
  if (text.size() == 10 && parseDay(text)) return momentOfDay(text);
  return std::nullopt;
}

int compare(const std::string& a, const std::string& b) {
  auto ma = asMoment(a), mb = asMoment(b);
  // Both sides must be dates. If one is not, both compare as lower-case text, so "gt" on a subject
  // follows the order of the text.
  if (ma && mb) return ma->compare(*mb);
  return unicodeLower(a).compare(unicodeLower(b));
}

bool entryPasses(const XMLNode& entry, const Values& values) {
  std::string op = textOf(entry.child("op"));
  std::string field = textOf(entry.child("field"));
  std::string value = entry.child("value") ? entry.child("value")->text : "";
  std::vector<std::string> have = values(field);
  // Looks at the first value only, which is enough to tell an empty field from a filled one.
  if (op == "exists") return !have.empty() && !have.front().empty();
  if (op == "notExist") return have.empty() || have.front().empty();
  std::string wanted = unicodeLower(value);
  for (const auto& h : have) {
    // Empty values match nothing except "ne". An item without a due date is thus not "lt" every
    // date, though its empty text would sort first.
    if (h.empty() && op != "ne") continue;
    int c = compare(h, value);
    bool ok = false;
    if (op == "eq") ok = c == 0;
    else if (op == "ne") ok = c != 0;
    else if (op == "gt") ok = c > 0;
    else if (op == "gte") ok = c >= 0;
    else if (op == "lt") ok = c < 0;
    else if (op == "lte") ok = c <= 0;
    else if (op == "begins") ok = unicodeLower(h).rfind(wanted, 0) == 0;
    else if (op == "contains" || op == "containsWord") ok = unicodeLower(h).find(wanted) != std::string::npos;
    else throw StatusError(status::badRequest, "unknown filter operator " + op);
    if (ok) return true;
  }
  return false;
}

// Calls itself for nested groups and stops as soon as the result is settled, so later parts may
// not be evaluated at all.
bool elementPasses(const XMLNode& element, const Values& values) {
  std::string op = textOf(element.child("op"));
  auto parts = element.all("element");
  // An element with nested elements is a group even if its type does not say so.
  if (typeOf(element) == "FilterGroup" || !parts.empty()) {
    if (op == "and") {
      for (const XMLNode* p : parts)
        if (!elementPasses(*p, values)) return false;
      // An empty "and" passes, while an empty "or" below does not.
      return true;
    }
    if (op == "or") {
      for (const XMLNode* p : parts)
        if (elementPasses(*p, values)) return true;
      return false;
    }
    // Only the first part is negated, and a "not" without parts passes.
    if (op == "not") return parts.empty() || !elementPasses(*parts.front(), values);
    throw StatusError(status::badRequest, "unknown filter group operator " + op);
  }
  return entryPasses(element, values);
}

bool passesWith(const XMLNode* filter, const Values& values) {
  if (!filter) return true;
  const XMLNode* element = filter->child("element");
  // A filter without an element restricts nothing, just like no filter.
  return !element || elementPasses(*element, values);
}

}  // namespace

bool passes(const XMLNode* filter, const Item& item) {
  // The lambda refers to the item without copying it, which works because the evaluation ends
  // before passes returns.
  return passesWith(filter, [&](std::string_view f) { return fieldValues(item, f); });
}

bool passes(const XMLNode* filter, const Contact& contact) {
  return passesWith(filter, [&](std::string_view f) { return fieldValues(contact, f); });
}

}  // namespace kw::fakepoa
