// The operation dispatch: which service answers an EWS operation, and what it is given (the
// session alone, or the user's folder list and address books from the pool as a folder tree).
#include "ews/ews_endpoint.hpp"

#include "ews/ews_folders.hpp"
#include "ews/ews_xml.hpp"
#include "ews/folder_tree.hpp"
#include "groupwise/session_pool.hpp"

#include <array>

namespace kw {

namespace {

// How old a cached folder list may be for an EWS operation.
constexpr double folderListMaxAge = 10.0;

std::string appManifests(const std::string& name) {
  return "<m:" + name + "Response ResponseClass=\"Success\" xmlns:m=\"" + std::string(ewsNamespace::messages) +
         "\" xmlns:t=\"" + std::string(ewsNamespace::types) +
         "\"><m:ResponseCode>NoError</m:ResponseCode><m:Apps/></m:" + name + "Response>";
}

std::string appMarketplaceUrl(const std::string& name) {
  return "<m:" + name + "Response ResponseClass=\"Error\" xmlns:m=\"" + std::string(ewsNamespace::messages) +
         "\" xmlns:t=\"" + std::string(ewsNamespace::types) + "\"><m:MessageText>" +
         xmlEscape("Kein Add-in-Katalog in Kestrowin.") +
         "</m:MessageText><m:ResponseCode>ErrorInvalidOperation</m:ResponseCode></m:" + name + "Response>";
}

// Operations whose service the gateway does not have yet: they are answered like an operation
// without a handler. Each service takes its names out of this list when it arrives.
constexpr std::array<std::string_view, 13> notYetServed = {
    "GetUserAvailabilityRequest", "GetUserOofSettingsRequest", "SetUserOofSettingsRequest",
    "CreateItem", "SendItem", "FindItem", "SyncFolderItems", "GetItem", "GetAttachment",
    "UpdateItem", "DeleteItem", "MoveItem", "ResolveNames"};

bool served(std::string_view name) {
  for (auto missing : notYetServed)
    if (missing == name) return false;
  return true;
}

}  // namespace

std::string EWSEndpoint::invalidOperation(const std::string& name) {
  return EWSXML::response(
      name, {EWSXML::error(name, "ErrorInvalidOperation",
                           name + " wird von Kestrowin noch nicht unterstützt.")});
}

asio::awaitable<std::string> EWSEndpoint::dispatch(const XMLNode& operation, std::string key,
                                                   std::shared_ptr<GroupWiseSession> session) const {
  const std::string& name = operation.name;

  if (name == "GetAppManifests") co_return appManifests(name);
  if (name == "GetAppMarketplaceUrl") co_return appMarketplaceUrl(name);

  if (!served(name)) co_return invalidOperation(name);

  if (name == "GetFolder" || name == "FindFolder" || name == "SyncFolderHierarchy") {
    auto folders = co_await pool_->folders(key, session, folderListMaxAge);
    auto books = co_await pool_->books(key, session);
    EWSFolders service{FolderTree(folders, std::move(books))};
    if (name == "GetFolder") co_return service.getFolder(operation);
    if (name == "FindFolder") co_return service.findFolder(operation);
    co_return service.syncFolderHierarchy(operation);
  }

  co_return invalidOperation(name);
}

}  // namespace kw
