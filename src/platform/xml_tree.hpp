// The element tree that every XML document the gateway reads is turned into (EWS requests,
// GroupWise answers), and the escaping every XML text it writes goes through.
//
// Names are local names only: prefixes and namespaces are flattened away, so an element is
// found by the same name whatever prefix the sender chose.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw {

// The document could not be parsed, or it had no root element.
struct XMLTreeError : std::exception {
  const char* what() const noexcept override { return "invalid"; }
  friend bool operator==(const XMLTreeError&, const XMLTreeError&) { return true; }
};

// What one parse may cost. Callers that parse outside input bound all three; a document that
// needs more is refused like one that is not well-formed.
struct XMLLimits {
  std::size_t maxItems = SIZE_MAX;  // elements plus attributes
  std::size_t maxAttributesPerElement = SIZE_MAX;
  // Bytes held at once by the parser (its copy of the input, its name tables) and the tree
  // (every node, name, value and text, counted by size). Each thread keeps its parser between
  // documents; what that parser still holds from earlier ones (at most 64 KiB) is not counted.
  std::size_t maxMemory = SIZE_MAX;
};

// One element of a parsed document. All elements of one document live together and are freed
// together: a pointer returned by a query stays valid as long as the root is held. A parsed
// tree never changes, so any number of threads may read it at once.
class XMLNode {
 public:
  struct Attribute {
    std::string name;  // the local name (see parse)
    std::string value;
  };

  std::string name;                          // local name, without prefix
  std::vector<Attribute> attributes;         // ordered by name, one entry per name
  std::span<const XMLNode* const> children;  // child elements in document order
  std::string text;                          // own character data (text and CDATA directly inside), untrimmed

  // Parses a whole document. Namespace processing is on; a document with a document type
  // declaration is refused, and no external entity or parameter entity is ever loaded. An
  // attribute is keyed by the last non-empty piece of its name split at ":" (a name without
  // such a piece is kept whole); when two attributes end up with one key, one of them is kept.
  // Invalid UTF-8 inside a CDATA section becomes U+FFFD. A document beyond `limits` is
  // refused. With `treeBytes`, the memory the tree holds (as counted against maxMemory) is
  // stored there. Throws XMLTreeError.
  static std::shared_ptr<const XMLNode> parse(std::string_view bytes, const XMLLimits& limits,
                                              std::size_t* treeBytes = nullptr);
  // The same with at most `maxItems` elements and attributes together.
  static std::shared_ptr<const XMLNode> parse(std::string_view bytes, std::size_t maxItems = SIZE_MAX) {
    return parse(bytes, XMLLimits{maxItems});
  }

  // The value of the attribute with this local name, or null.
  const std::string* attribute(std::string_view attributeName) const;
  // The first direct child with this name, or null.
  const XMLNode* child(std::string_view childName) const;
  // Every direct child with this name, in document order.
  std::vector<const XMLNode*> all(std::string_view childName) const;
  // Follows `child` name by name; null as soon as one step finds nothing. An empty path gives
  // this node.
  const XMLNode* at(std::initializer_list<std::string_view> path) const;
  // Every element below this one (never this one itself) with this name, in document order,
  // a parent before its own descendants.
  std::vector<const XMLNode*> descendants(std::string_view descendantName) const;
};

// `text` made safe as XML character data or attribute value: & < > and " become entity
// references; characters XML 1.0 forbids are removed (C0 controls other than tab, line feed and
// carriage return; U+FFFE, U+FFFF), and invalid UTF-8 becomes U+FFFD, so that no value taken
// from elsewhere can break the reader of the document. The apostrophe is kept as it is.
std::string xmlEscape(std::string_view text);
// The same, appended to `out`: writers of large answers save a copy per value.
void appendXMLEscaped(std::string& out, std::string_view text);

}  // namespace kw
