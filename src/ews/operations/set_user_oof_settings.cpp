// SetUserOofSettings: the caller's out-of-office settings written as GroupWise's vacation rule.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/availability/availability.hpp"

namespace kw {

asio::awaitable<std::string> setUserOofSettings(EWSRequest& request) {
  EWSAvailability availability(request);
  co_return co_await availability.setOof(request.operation);
}

}  // namespace kw
