/*
 * Sets up the mail service from a request and keeps account of the answer's size, which includes
 * parts spliced in besides the written text.
 */
#include "ews/mail/ews_mail.hpp"

#include "ews/ews_request.hpp"
#include "groupwise/session.hpp"
#include "platform/text.hpp"

#include <limits>

namespace kw {

EWSMail::EWSMail(std::shared_ptr<GroupWiseSession> session, FolderTree tree, std::int64_t syncWindow,
                 GWIdentity identity, std::size_t answerLimit, AnswerMemory* answer)
    : session_(std::move(session)),
      tree_(std::move(tree)),
      syncWindow_(syncWindow),
      identity_(std::move(identity)),
      answerLimit_(answerLimit),
      answer_(answer) {}

// The unsigned sync window is capped at the largest signed value, since a plain cast could turn a
// huge one negative. The answer limit keeps its default.
EWSMail::EWSMail(const EWSRequest& request)
    : EWSMail(request.session, request.folderTree(),
              request.syncWindow > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? std::numeric_limits<std::int64_t>::max()
                  : static_cast<std::int64_t>(request.syncWindow),
              request.session->identity()) {
  timeZone_ = request.timeZone;
  answer_ = request.answer;
}

asio::awaitable<void> EWSMail::holdAnswer(std::size_t bytes) const {
  if (answer_) co_await answer_->reservation.growTo(bytes);
}

// Spliced parts are not in `out`, so its length alone would understate the answer compared with
// the limit.
std::size_t EWSMail::answerSize(const std::string& out) const {
  return out.size() + (answer_ ? answer_->splicedBytes() : 0);
}

TimePoint mailDate(const GWItem& item) {
  if (item.delivered) return *item.delivered;
  if (item.created) return *item.created;
  return TimePoint();
}

}  // namespace kw
