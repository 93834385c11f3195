// The handlers of the EWS operations the dispatch answers, one file each: each reads its
// operation element from the request and calls the service of what it names (the kind decided
// by kindOf). The dispatch binds them to the operation list by name. Each returns its whole
// response element.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kw {

struct EWSRequest;

boost::asio::awaitable<std::string> getAppManifests(EWSRequest& request);
boost::asio::awaitable<std::string> getAppMarketplaceUrl(EWSRequest& request);
boost::asio::awaitable<std::string> getFolder(EWSRequest& request);
boost::asio::awaitable<std::string> findFolder(EWSRequest& request);
boost::asio::awaitable<std::string> syncFolderHierarchy(EWSRequest& request);
boost::asio::awaitable<std::string> getUserAvailability(EWSRequest& request);
boost::asio::awaitable<std::string> getUserOofSettings(EWSRequest& request);
boost::asio::awaitable<std::string> setUserOofSettings(EWSRequest& request);
// A GroupWise failure that is not one item's or one folder's own ends these four (thrown);
// GetAttachment throws only when the answer budget is exhausted.
boost::asio::awaitable<std::string> findItem(EWSRequest& request);
boost::asio::awaitable<std::string> syncFolderItems(EWSRequest& request);
boost::asio::awaitable<std::string> getItem(EWSRequest& request);
boost::asio::awaitable<std::string> getAttachment(EWSRequest& request);
boost::asio::awaitable<std::string> resolveNames(EWSRequest& request);
// Each named draft read, sent and purged.
boost::asio::awaitable<std::string> sendItem(EWSRequest& request);
// Items with a Task go to the task service, Items with a Contact to the contact service (which
// may make the user's personal address book first), calendar items and meeting responses to the
// calendar's writing, everything else to the mail's. The request carries the folder tree with
// the address books. Item creation never throws; the contact service throws what it throws.
boost::asio::awaitable<std::string> createItem(EWSRequest& request);
// One message per ItemChange, from the service of its kind; what none of them takes is a
// read-flag change. Throws only a failed read-flag change (the messages of earlier changes are
// then lost, their changes made); every other failure is a message.
boost::asio::awaitable<std::string> updateItem(EWSRequest& request);
// One message per id; "HardDelete" purges, anything else trashes. With cancellations asked for,
// a meeting the user organises is retracted from its attendees first. Never throws.
boost::asio::awaitable<std::string> deleteItem(EWSRequest& request);
// One message per id, or a single ErrorFolderNotFound when the target is no folder GroupWise
// has (none, the virtual root, a virtual folder). Never throws.
boost::asio::awaitable<std::string> moveItem(EWSRequest& request);

}  // namespace kw
