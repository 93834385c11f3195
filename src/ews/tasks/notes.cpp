/*
 * Takes an item's notes from its Body as plain text: HTML is converted, other types pass
 * unchanged, and a missing Body gives none rather than empty notes.
 */
#include "ews/tasks/ews_tasks.hpp"

#include "mail/plain_from_html.hpp"
#include "platform/text.hpp"

namespace kw {

std::optional<std::string> EWSTasks::notes(const XMLNode& item) {
  const XMLNode* body = item.child("Body");
  if (!body) return std::nullopt;
  const std::string* type = body->attribute("BodyType");
  if (type && unicodeLower(*type) == "html") return plainFromHTML(body->text);
  return body->text;
}

}  // namespace kw
