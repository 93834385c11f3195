// GetUserOofSettings: the caller's out-of-office settings.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/availability/availability.hpp"

namespace kw {

asio::awaitable<std::string> getUserOofSettings(EWSRequest& request) {
  EWSAvailability availability(request);
  co_return co_await availability.getOof(request.operation);
}

}  // namespace kw
