// GetAttachment: the bytes of each attachment named (the mail service's, get_item.cpp).
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/mail/ews_mail.hpp"

namespace kw {

asio::awaitable<std::string> getAttachment(EWSRequest& request) {
  EWSMail mail(request);
  co_return co_await mail.getAttachment(request.operation);
}

}  // namespace kw
