#include "ews/items/hand_offs.hpp"

#include "ews/ews_xml.hpp"
#include "ews/items/ews_items.hpp"

namespace kw::handOff {

// No calendar, task or contact service yet: every hand-off is answered as an operation
// without a service is.

asio::awaitable<std::string> findItem(FolderService, const EWSItems&, const XMLNode&, const GWFolder&) {
  co_return EWSXML::unsupported("FindItem");
}

asio::awaitable<std::string> syncFolderItems(FolderService, const EWSItems&, const XMLNode&, const GWFolder&) {
  co_return EWSXML::response("SyncFolderItems", {EWSXML::unsupported("SyncFolderItems")});
}

// A GetItem message carries its Items element, error messages too.
asio::awaitable<std::string> getContact(const EWSItems&, std::string, const EWSShape&) {
  co_return EWSXML::unsupported("GetItem", "<m:Items/>");
}

std::string taskMessage(const EWSItems&, const GWItem&, const EWSShape&) {
  return EWSXML::unsupported("GetItem", "<m:Items/>");
}

std::string calendarItemMessage(const EWSItems&, const GWItem&, bool, const EWSShape&) {
  return EWSXML::unsupported("GetItem", "<m:Items/>");
}

}  // namespace kw::handOff
