// GetItem: whole items, one id after the other. Contact ids go to the contact service, tasks
// and items shown as calendar items to their services, mail to the mail service's writer.
//
// A GroupWise status of an item fetch is that item's message; any other failure ends GetItem,
// GroupWise's 53505 too (it has forgotten the session, and the item may well exist; the
// endpoint logs in again and asks anew), and so does a full answer budget (busy: the client asks
// again).
#include "ews/operations/operations.hpp"

#include "ews/calendar/ews_calendar.hpp"
#include "ews/contacts/ews_contacts.hpp"
#include "ews/ews_request.hpp"
#include "ews/mail/ews_mail.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_kind.hpp"
#include "ews/mail/answer_room.hpp"
#include "ews/mail/long_parts.hpp"
#include "ews/tasks/ews_tasks.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/groupwise_error.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/text.hpp"

#include <utility>

namespace kw {

namespace {

// The schema wants the list element in every message, error messages too (as Exchange writes
// them).
constexpr std::string_view noItems = "<m:Items/>";

// The bytes of an item's body parts.
std::size_t contentSize(const GWItem& item) {
  std::size_t content = 0;
  for (const auto& part : item.bodyParts) content += part.data.size();
  return content;
}

std::span<const XMLNode* const> childrenOf(const XMLNode* element) {
  return element ? element->children : std::span<const XMLNode* const>();
}

}  // namespace

asio::awaitable<std::string> EWSMail::getItem(const XMLNode& request) const {
  const EWSShape shape(request.child("ItemShape"));
  // The answer is written into one buffer, message after message: a mail with its MIME content
  // may be megabytes, and is never copied from part to part. A long mail's MIME content and body
  // are not written here at all but made from the item as the answer goes out.
  std::string out = EWSXML::answerBuffer(0);
  EWSXML::appendResponseStart(out, "GetItem");
  std::size_t keptForParts = 0;  // the content of the items whose parts are spliced in
  bool first = true;             // the first id is answered whatever its size
  for (const XMLNode* element : childrenOf(request.child("ItemIds"))) {
    if (!std::exchange(first, false) && answerSize(out) > answerLimit_) {
      out += beyondAnswerLimit("GetItem", noItems);
      continue;
    }
    std::optional<EWSId::Decoded> id = EWSId::decode(*element);
    const IdKind idKind = kindOf(id ? &*id : nullptr);
    if (idKind == IdKind::contact) {
      const EWSContacts contacts(session_, tree_);
      std::string message = co_await contacts.getContact(*element->attribute("Id"), shape);
      out += message;
      continue;
    }
    if (idKind == IdKind::malformed) {
      out += EWSXML::error("GetItem", "ErrorInvalidIdMalformed", "Ungültige Element-ID.", noItems);
      continue;
    }

    std::optional<GWItem> item;
    std::optional<std::int64_t> refused;
    try {
      item = co_await gw::item(*session_, id->value);
    } catch (const GroupWiseError& error) {
      if (error.kind() != GroupWiseError::Kind::status || isExpiredSession(std::current_exception())) throw;
      refused = error.code();
    }
    if (refused) {
      out += EWSXML::error("GetItem", "ErrorItemNotFound", "GroupWise-Code " + std::to_string(*refused) + ".", noItems);
      continue;
    }

    const bool invitation = id->kind == "C";
    const std::size_t content = contentSize(*item);
    const ItemKind kind = kindOf(*item, invitation, tree_);
    if (kind != ItemKind::mail) {
      // Written whole from the item, which is held meanwhile: the message (about the content)
      // passes through a copy of its own on its way into the answer.
      co_await holdAnswer(out.size() + keptForParts + 3 * content + messageMargin);
      std::string itemXML;
      if (kind == ItemKind::tasks) {
        itemXML = EWSTasks::taskXML(*item, std::nullopt, shape, true);
      } else {
        EWSCalendar calendar = EWSCalendar::of(session_, tree_, identity_, answerLimit_, timeZone_);
        if (invitation) calendar.invitationIDs = {item->id};
        itemXML = calendar.calendarItemXML(*item, std::nullopt, shape, true);
      }
      out += EWSXML::success("GetItem", "<m:Items>" + itemXML + "</m:Items>");
      co_await holdAnswer(out.size() + keptForParts + content);
    } else {
      // The item's content is held while its message is written from it; the message then stays
      // in the answer until that has been sent, or, spliced, the item does.
      const bool splice = answer_ && detailedMessageRoom(*item, shape) > http::smallAnswer;
      co_await holdAnswer(out.size() + keptForParts + content + detailedMessageRoom(*item, shape, splice));
      EWSXML::appendSuccessStart(out, "GetItem");
      out += "<m:Items>";
      if (splice) {
        auto held = std::make_shared<const GWItem>(std::move(*item));
        appendMessageXML(out, *held, std::nullopt, shape, true, &held);
        keptForParts += content;
      } else {
        appendMessageXML(out, *item, std::nullopt, shape, true);
      }
      out += "</m:Items>";
      EWSXML::appendSuccessEnd(out, "GetItem");
    }
  }
  EWSXML::appendResponseEnd(out, "GetItem");
  co_return out;
}

asio::awaitable<std::string> getItem(EWSRequest& request) {
  EWSMail mail(request);
  co_return co_await mail.getItem(request.operation);
}

}  // namespace kw
