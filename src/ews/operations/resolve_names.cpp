// ResolveNames: the address-book entries a name or address matches.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/contacts/ews_contacts.hpp"

namespace kw {

asio::awaitable<std::string> resolveNames(EWSRequest& request) {
  EWSContacts contacts(request);
  co_return co_await contacts.resolveNames(request.operation);
}

}  // namespace kw
