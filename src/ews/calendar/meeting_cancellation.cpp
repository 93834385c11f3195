/*
 * Reads the stored item, then lets only a sent appointment with recipients outside the trash reach
 * the retraction. Skipped cases and a successful retraction both yield null, so the caller cannot
 * tell them apart.
 */
#include "ews/calendar/meeting_cancellation.hpp"

#include "ews/writing.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/text.hpp"

namespace kw {

asio::awaitable<std::exception_ptr> cancelMeeting(GroupWiseSession& session, const FolderTree& tree, std::string id) {
  writing::Outcome<GWItem> stored = co_await writing::attempt(gw::item(session, id));
  if (stored.failure) co_return nullptr;
  const GWItem& item = *stored.value;
  // The appointment test comes first because source is read through it.
  if (!item.appointment || item.recipients.empty() || unicodeLower(item.appointment->source) != "sent")
    co_return nullptr;
  const GWFolder* trash = tree.distinguished("deleteditems");
  if (item.liesInTrash(trash ? trash->id : std::string())) co_return nullptr;
  // The id is moved only at this last use.
  co_return co_await writing::attempt(gw::retract(session, std::move(id), gw::Retraction::cancelled));
}

}  // namespace kw
