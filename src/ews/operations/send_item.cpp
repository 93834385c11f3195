// SendItem: saved drafts sent.
#include "ews/operations/operations.hpp"

#include "ews/ews_request.hpp"
#include "ews/mail/mail_writing.hpp"

namespace kw {

asio::awaitable<std::string> sendItem(EWSRequest& request) {
  MailWriting mail(request);
  co_return co_await mail.sendItem(request.operation);
}

}  // namespace kw
