// GetItem and GetAttachment: whole items and attachment bytes, one id after the other.
//
// A GroupWise status of an item fetch is that item's message; any other failure ends GetItem.
// GetAttachment answers every failure inside its answer. Both end with GroupWise's 53505 (it has
// forgotten the session, and the item may well exist; the endpoint logs in again and asks anew)
// and with a full answer budget (busy: the client asks again).
#include "ews/items/ews_items.hpp"

#include "error_text.hpp"
#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/items/answer_room.hpp"
#include "ews/items/hand_offs.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/text.hpp"

#include <utility>

namespace kw {

namespace {

// The schema wants the list element in every message of these operations, error messages too
// (as Exchange writes them).
constexpr std::string_view noItems = "<m:Items/>";
constexpr std::string_view noAttachments = "<m:Attachments/>";

// The message for an id left unfetched because the answer is already long enough.
std::string beyondAnswerLimit(std::string_view operation, std::string_view list) {
  return EWSXML::error(operation, "ErrorDataSizeLimitExceeded",
                       "Die Antwort hat ihre Höchstgröße erreicht; dieses Element bitte einzeln abrufen.", list);
}

std::span<const XMLNode* const> childrenOf(const XMLNode* element) {
  return element ? element->children : std::span<const XMLNode* const>();
}

// Whether an appointment is shown as a calendar item: asked for as an invitation, or lying in
// the calendar or in another calendar folder.
bool showsAsCalendarItem(const EWSItems& service, const GWItem& item, bool invitation) {
  if (!item.appointment) return false;
  if (invitation) return true;
  std::optional<std::string> container = gw::containerOfItem(item.id);
  const GWFolder* calendar = service.tree().distinguished("calendar");
  std::optional<std::string> calendarID = calendar ? std::optional<std::string>(calendar->id) : std::nullopt;
  if (container == calendarID) return true;
  const GWFolder* folder = service.tree().byID(container.value_or(""));
  return folder && folder->isCalendar;
}

}  // namespace

asio::awaitable<std::string> EWSItems::getItem(const XMLNode& request) const {
  const EWSShape shape(request.child("ItemShape"));
  // The answer is written into one buffer, message after message: a mail with its MIME content
  // may be megabytes, and is never copied from part to part.
  std::string out = EWSXML::answerBuffer(0);
  EWSXML::appendResponseStart(out, "GetItem");
  bool first = true;  // the first id is answered whatever its size
  for (const XMLNode* element : childrenOf(request.child("ItemIds"))) {
    if (!std::exchange(first, false) && out.size() > answerLimit_) {
      out += beyondAnswerLimit("GetItem", noItems);
      continue;
    }
    std::optional<EWSId::Decoded> id = EWSId::decode(*element);
    if (id && id->kind == "K") {
      std::string message = co_await handOff::getContact(*this, *element->attribute("Id"), shape);
      out += message;
      continue;
    }
    if (!id || (id->kind != "I" && id->kind != "C")) {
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
    if (item->task) {
      out += handOff::taskMessage(*this, *item, shape);
    } else if (showsAsCalendarItem(*this, *item, invitation)) {
      out += handOff::calendarItemMessage(*this, *item, invitation, shape);
    } else {
      // The item's content is held while its message is written from it, and the message then
      // stays in the answer until that has been sent.
      std::size_t content = 0;
      for (const auto& part : item->bodyParts) content += part.data.size();
      co_await holdAnswer(out.size() + content + detailedMessageRoom(*item, shape));
      EWSXML::appendSuccessStart(out, "GetItem");
      out += "<m:Items>";
      appendMessageXML(out, *item, std::nullopt, shape, true);
      out += "</m:Items>";
      EWSXML::appendSuccessEnd(out, "GetItem");
    }
  }
  EWSXML::appendResponseEnd(out, "GetItem");
  co_return out;
}

asio::awaitable<std::string> EWSItems::getAttachment(const XMLNode& request) const {
  // One buffer, as in GetItem: an attachment's content is written into it once, as Base64.
  std::string out = EWSXML::answerBuffer(0);
  EWSXML::appendResponseStart(out, "GetAttachment");
  bool first = true;  // the first id is answered whatever its size
  for (const XMLNode* element : childrenOf(request.child("AttachmentIds"))) {
    if (!std::exchange(first, false) && out.size() > answerLimit_) {
      out += beyondAnswerLimit("GetAttachment", noAttachments);
      continue;
    }
    std::optional<EWSId::Decoded> id = EWSId::decode(*element);
    if (!id || id->kind != "A") {
      out += EWSXML::error("GetAttachment", "ErrorInvalidIdMalformed", "Ungültige Anhang-ID.", noAttachments);
      continue;
    }
    std::optional<std::string> bytes;
    std::exception_ptr failure;
    try {
      bytes = co_await gw::attachment(*session_, id->value);
    } catch (const http::AnswerBudgetExhausted&) {
      throw;  // busy: the whole request is refused, to be asked again
    } catch (...) {
      failure = std::current_exception();
    }
    if (isExpiredSession(failure)) std::rethrow_exception(failure);
    if (failure) {
      out += EWSXML::error("GetAttachment", "ErrorItemNotFound", errorText(failure), noAttachments);
      continue;
    }
    co_await holdAnswer(out.size() + bytes->size() + (bytes->size() + 2) / 3 * 4 + 4096);
    reserveAnswerRoom(out, (bytes->size() + 2) / 3 * 4);
    EWSXML::appendSuccessStart(out, "GetAttachment");
    out += "<m:Attachments><t:FileAttachment><t:AttachmentId Id=\"";
    appendXMLEscaped(out, *element->attribute("Id"));
    out += "\"/><t:Size>" + std::to_string(bytes->size()) + "</t:Size><t:Content>";
    appendBase64(out, *bytes);
    out += "</t:Content></t:FileAttachment></m:Attachments>";
    EWSXML::appendSuccessEnd(out, "GetAttachment");
  }
  EWSXML::appendResponseEnd(out, "GetAttachment");
  co_return out;
}

}  // namespace kw
