/*
 * Walks the updates of an item change and turns their IsRead texts into flags, while the item id
 * is decoded separately.
 */
#include "ews/mail/read_flags.hpp"

#include "ews/ews_id.hpp"
#include "ews/item_kind.hpp"
#include "ews/writing.hpp"
#include "platform/text.hpp"

namespace kw {

std::optional<std::string> gwID(const XMLNode& idElement) {
  auto decoded = EWSId::decode(idElement);
  // An id that did not decode goes in as null, which is no item.
  if (kindOf(decoded ? &*decoded : nullptr) != IdKind::item) return std::nullopt;
  return std::move(decoded->value);
}

bool readState(std::string_view text) {
  const std::string lowered = unicodeLower(trimWhitespace(text));
  return lowered == "true" || lowered == "1";
}

std::vector<bool> readStates(const XMLNode& itemChange) {
  std::vector<bool> states;
  for (const XMLNode* update : writing::updatesOf(itemChange)) {
    const XMLNode* uri = update->child("FieldURI");
    if (!uri || writing::fieldURI(*uri) != "message:IsRead") continue;
    auto isRead = update->descendants("IsRead");
    if (isRead.empty()) continue;  // a DeleteItemField
    // Only the first IsRead of an update counts; empty text gives false.
    states.push_back(readState(isRead.front()->text));
  }
  return states;
}

}  // namespace kw
