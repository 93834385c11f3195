#include "ews/ews_shape.hpp"

#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <algorithm>

namespace kw {

bool ewsBoolean(std::string_view text) {
  std::string_view trimmed = trimWhitespaceAndNewlines(text);
  // No character outside ASCII lower-cases to a letter of "true", so ASCII case is enough.
  return equalsIgnoringASCIICase(trimmed, "true") || trimmed == "1";
}

EWSShape::EWSShape(const XMLNode* shape) {
  if (!shape) return;
  if (const XMLNode* baseShape = shape->child("BaseShape")) base = trimWhitespaceAndNewlines(baseShape->text);
  if (const XMLNode* mime = shape->child("IncludeMimeContent")) includeMime = ewsBoolean(mime->text);
  if (const XMLNode* body = shape->child("BodyType")) bodyType = trimWhitespaceAndNewlines(body->text);
  if (const XMLNode* additional = shape->child("AdditionalProperties")) {
    for (const XMLNode* property : additional->children) {
      if (const std::string* uri = property->attribute("FieldURI")) fields.insert(*uri);
      if (property->name != "ExtendedFieldURI") continue;
      const std::string* tag = property->attribute("PropertyTag");
      if (!tag) continue;
      // Only what some answer writes, and a property named twice once: each folder written goes
      // through the list, and a request may name a tag a hundred thousand times.
      const bool answered = std::any_of(answeredPropertyTags.begin(), answeredPropertyTags.end(),
                                        [&](std::string_view known) { return equalsIgnoringASCIICase(known, *tag); });
      const bool named = std::any_of(extended.begin(), extended.end(), [&](const ExtendedProperty& kept) {
        return equalsIgnoringASCIICase(kept.tag, *tag);
      });
      if (!answered || named) continue;
      const std::string* type = property->attribute("PropertyType");
      extended.push_back({*tag, type ? *type : std::string()});
    }
  }
}

bool EWSShape::wants(std::string_view fieldURI) const {
  return base == std::string_view("Default") || wantsExplicitly(fieldURI);
}

bool EWSShape::wantsExplicitly(std::string_view fieldURI) const {
  return base == std::string_view("AllProperties") || fields.find(fieldURI) != fields.end();
}

}  // namespace kw
