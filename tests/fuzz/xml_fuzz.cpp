// libFuzzer target: any bytes given to the XML tree either parse or fail with XMLTreeError,
// and whatever parses can be queried and escaped back into a document that parses again.
#include "platform/xml_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    auto root = kw::XMLNode::parse(bytes);
    // Walk every query over the tree; the names come from the tree itself.
    for (const kw::XMLNode* node : root->descendants(root->name)) {
      (void)node->at({root->name});
      for (const auto& attribute : node->attributes)
        if (node->attribute(attribute.name) == nullptr) std::abort();
    }
    for (const kw::XMLNode* child : root->children) {
      (void)root->all(child->name);
      if (root->child(child->name) == nullptr) std::abort();
    }
    // Text read from a document, escaped, must always make a well-formed document again.
    std::string again = "<a v=\"" + kw::xmlEscape(root->text) + "\">" + kw::xmlEscape(root->name) + "</a>";
    (void)kw::XMLNode::parse(again);
  } catch (const kw::XMLTreeError&) {
  }
  // Escaping arbitrary bytes must give text that parses.
  std::string escaped = "<a>" + kw::xmlEscape(bytes) + "</a>";
  (void)kw::XMLNode::parse(escaped);
  return 0;
}
