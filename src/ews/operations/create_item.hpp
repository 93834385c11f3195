// CreateItem: the router that sends each request to the service of what it creates. Items with
// a Task go to the task service, Items with a Contact to the contact service (which may make the
// user's personal address book first), everything else to item creation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kw {

struct EWSRequest;

// The dispatch table's handler of CreateItem (the request carries the folder tree with the
// address books). Item creation never throws; the contact service throws what it throws.
boost::asio::awaitable<std::string> createItem(EWSRequest& request);

}  // namespace kw
