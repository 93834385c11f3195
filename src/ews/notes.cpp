/*
 * Passes only HTML through the converter; an empty plain Body gives an empty string, distinct from
 * none.
 */
#include "ews/notes.hpp"

#include "ews/writing.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/text.hpp"

namespace kw {

std::optional<std::string> notesOf(const XMLNode& item) {
  const XMLNode* body = item.child("Body");
  if (!body) return std::nullopt;
  if (writing::isHTML(*body)) return plainFromHTML(body->text);
  return body->text;
}

}  // namespace kw
