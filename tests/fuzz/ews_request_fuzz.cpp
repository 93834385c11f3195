// libFuzzer target: the EWS request path after the body has been read. Any bytes either are
// refused as a request (the 400 answer) or go through the operation's parse, its ids and the
// folder services over a fixed folder tree; every answer must be a well-formed document.
#include "ews/endpoint/ews_endpoint.hpp"
#include "ews/folders/ews_folders.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/folder_tree.hpp"
#include "../unit/fixtures/folder_fixtures.hpp"
#include "platform/xml_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  static const FolderTree tree(test::sampleFolders(), test::sampleBooks(), "anna@example.org");

  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = EWSEndpoint::parseRequest(body);
  if (!request) return 0;
  const XMLNode& operation = *request->operation;

  for (const char* idName : {"FolderId", "ParentFolderId", "ItemId", "DistinguishedFolderId"})
    for (const XMLNode* id : request->root->descendants(idName)) {
      auto decoded = EWSId::decode(*id);
      // What decodes must encode back to an id that decodes to the same.
      if (decoded) {
        auto again = EWSId::decode(EWSId::encode(decoded->kind, decoded->value));
        if (!again || again->kind != decoded->kind || again->value != decoded->value) std::abort();
      }
      (void)tree.resolve(*id);
    }

  EWSFolders service(tree, 1 << 20);
  std::string answer;
  if (operation.name == "GetFolder") answer = service.getFolder(operation);
  else if (operation.name == "FindFolder") answer = service.findFolder(operation);
  else if (operation.name == "SyncFolderHierarchy") answer = service.syncFolderHierarchy(operation);
  else return 0;
  try {
    (void)XMLNode::parse(ewsEnvelope(answer));
  } catch (const XMLTreeError&) {
    std::abort();  // the gateway wrote a document Outlook could not read
  }
  return 0;
}
