// What the item-writing services share: a GroupWise step whose failure is kept instead of
// thrown (their operations answer every failure inside the answer), the Items element naming
// one created or changed item, and the error messages that must carry an Items element.
#pragma once

#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_elements.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kw::writing {

template <class T>
struct Outcome {
  std::optional<T> value;  // set when the step succeeded
  std::exception_ptr failure;
};

// Runs one step to its end and hands back its result or its failure.
template <class T>
boost::asio::awaitable<Outcome<T>> attempt(boost::asio::awaitable<T> step) {
  Outcome<T> outcome;
  try {
    outcome.value.emplace(co_await std::move(step));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// The same for a step without result: its failure, or null.
inline boost::asio::awaitable<std::exception_ptr> attempt(boost::asio::awaitable<void> step) {
  std::exception_ptr failure;
  try {
    co_await std::move(step);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

// "<m:Items>" around one `element` (t:Message, t:CalendarItem) holding only the ItemId of kind
// "I" with the constant change key.
inline std::string itemsWith(std::string_view element, std::string_view groupWiseID) {
  std::string out = "<m:Items><t:";
  out += element;
  out += ">";
  appendItemId(out, "I", groupWiseID);
  out += "</t:";
  out += element;
  out += "></m:Items>";
  return out;
}

// The updates of an ItemChange (SetItemField, AppendToItemField, DeleteItemField); none without
// an Updates element.
inline std::span<const XMLNode* const> updatesOf(const XMLNode& itemChange) {
  const XMLNode* updates = itemChange.child("Updates");
  return updates ? updates->children : std::span<const XMLNode* const>();
}

// The FieldURI attribute of a FieldURI element; empty without one.
inline std::string_view fieldURI(const XMLNode& fieldURIElement) {
  const std::string* uri = fieldURIElement.attribute("FieldURI");
  return uri ? std::string_view(*uri) : std::string_view();
}

// The element an update carries its value in, whatever its name (a Task, a CalendarItem, a
// MeetingRequest naming calendar fields): what follows the field path; none when there is none.
inline const XMLNode* valueOf(const XMLNode& update) {
  for (const XMLNode* child : update.children)
    if (child->name != "FieldURI" && child->name != "IndexedFieldURI" && child->name != "ExtendedFieldURI")
      return child;
  return nullptr;
}

inline bool isHTML(const XMLNode& body) {
  const std::string* type = body.attribute("BodyType");
  return type && unicodeLower(*type) == "html";
}

// A body text with an appended one: the stored text, a line break, the new text; the new text
// alone when nothing is stored, and the stored one when nothing is added.
inline std::string appendedText(std::string stored, std::string_view added) {
  if (added.empty()) return stored;
  if (!stored.empty()) stored += '\n';
  stored += added;
  return stored;
}

inline constexpr std::string_view noConflicts = "<m:ConflictResults><t:Count>0</t:Count></m:ConflictResults>";

// CreateItem and UpdateItem messages carry an Items element even when they fail.
inline std::string createError(std::string_view code, std::string_view text) {
  return EWSXML::error("CreateItem", code, text, "<m:Items/>");
}
inline std::string updateError(std::string_view code, std::string_view text) {
  return EWSXML::error("UpdateItem", code, text, "<m:Items/>");
}
// The refusal of an update that would write back a stored description GroupWise did not hand
// over whole: it would go back cut short.
inline std::string incompleteBody() {
  return updateError("ErrorItemSave", "Die Beschreibung ließ sich nicht ganz aus GroupWise lesen; nichts geändert.");
}

}  // namespace kw::writing
