// SyncFolderHierarchy: the folder changes since the client's state.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/folders/ews_folders.hpp"

namespace kw {

asio::awaitable<std::string> syncFolderHierarchy(EWSRequest& request) {
  EWSFolders folders(request);
  co_return folders.syncFolderHierarchy(request.operation);
}

}  // namespace kw
