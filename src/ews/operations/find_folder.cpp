// FindFolder: the folders below those named.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/folders/ews_folders.hpp"

namespace kw {

asio::awaitable<std::string> findFolder(EWSRequest& request) {
  EWSFolders folders(request);
  co_return folders.findFolder(request.operation);
}

}  // namespace kw
