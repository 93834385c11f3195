// What an EWS request asks to see of items or folders (its ItemShape or FolderShape), and the
// test with which every item and folder writer decides which optional properties it writes.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

class XMLNode;

// The boolean rule of EWS requests: true when the text, trimmed and lower-cased, is "true" or
// "1".
bool ewsBoolean(std::string_view text);

struct EWSShape {
  struct ExtendedProperty {
    std::string tag;   // PropertyTag, as written
    std::string type;  // PropertyType, empty when missing
  };

  std::string base = "Default";               // BaseShape, trimmed
  std::set<std::string, std::less<>> fields;  // FieldURI values under AdditionalProperties
  bool includeMime = false;                   // IncludeMimeContent
  std::string bodyType = "Best";              // BodyType, trimmed
  // The ExtendedFieldURI entries whose PropertyTag is one of answeredPropertyTags, in order,
  // each tag once (ASCII case ignored).
  std::vector<ExtendedProperty> extended;
  // The tags some answer writes: a folder's hidden flags (PR_ATTR_HIDDEN, PR_ATTR_READONLY).
  static constexpr std::array<std::string_view, 2> answeredPropertyTags = {"0x10f4", "0x10f6"};

  EWSShape() = default;
  // Reads a shape element; null gives the defaults. Never fails.
  explicit EWSShape(const XMLNode* shape);

  // An optional property is written when it was requested by its FieldURI name or the base
  // shape is exactly "AllProperties" or "Default".
  bool wants(std::string_view fieldURI) const;
  // The narrower test some properties use: requested, or the base shape "AllProperties".
  bool wantsExplicitly(std::string_view fieldURI) const;
};

}  // namespace kw
