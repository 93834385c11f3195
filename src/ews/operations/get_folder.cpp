// GetFolder: the folders named, each with its counts.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/folders/ews_folders.hpp"

namespace kw {

asio::awaitable<std::string> getFolder(EWSRequest& request) {
  EWSFolders folders(request);
  co_return folders.getFolder(request.operation);
}

}  // namespace kw
