// GetUserAvailability: the free/busy times of the mailboxes named.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/availability/availability.hpp"

namespace kw {

asio::awaitable<std::string> getUserAvailability(EWSRequest& request) {
  EWSAvailability availability(request);
  co_return co_await availability.getUserAvailability(request.operation);
}

}  // namespace kw
