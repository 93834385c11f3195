// GetAttachment: the bytes of each attachment named, one id after the other, from the mail
// service.
//
// Every failure is answered inside the answer, but for GroupWise's 53505 (it has forgotten the
// session, and the attachment may well exist; the endpoint logs in again and asks anew) and a
// full answer budget (busy: the client asks again), which end the operation.
#include "ews/operations/operations.hpp"

#include "ews/ews_id.hpp"
#include "ews/ews_request.hpp"
#include "ews/ews_xml.hpp"
#include "ews/mail/answer_room.hpp"
#include "ews/mail/ews_mail.hpp"
#include "ews/mail/long_parts.hpp"
#include "groupwise/folders_and_items.hpp"
#include "groupwise/groupwise_error.hpp"
#include "platform/error_text.hpp"
#include "platform/text.hpp"

#include <span>
#include <utility>

namespace kw {

namespace {

// The schema wants the list element in every message, error messages too (as Exchange writes
// them).
constexpr std::string_view noAttachments = "<m:Attachments/>";

}  // namespace

asio::awaitable<std::string> EWSMail::getAttachment(const XMLNode& request) const {
  // One buffer, as in GetItem: an attachment's content is written into it once, as Base64.
  std::string out = EWSXML::answerBuffer(0);
  EWSXML::appendResponseStart(out, "GetAttachment");
  std::size_t keptForParts = 0;  // the bytes of the attachments spliced in
  bool first = true;             // the first id is answered whatever its size
  const XMLNode* ids = request.child("AttachmentIds");
  for (const XMLNode* element : ids ? ids->children : std::span<const XMLNode* const>()) {
    if (!std::exchange(first, false) && answerSize(out) > answerLimit_) {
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
    // A long content is not written here but made from the bytes as the answer goes out.
    const std::size_t encoded = (bytes->size() + 2) / 3 * 4;
    const bool splice = answer_ && encoded > http::smallAnswer;
    co_await holdAnswer(out.size() + keptForParts + bytes->size() + (splice ? 0 : encoded) + messageMargin);
    if (!splice) reserveAnswerRoom(out, encoded);
    EWSXML::appendSuccessStart(out, "GetAttachment");
    out += "<m:Attachments><t:FileAttachment><t:AttachmentId Id=\"";
    appendXMLEscaped(out, *element->attribute("Id"));
    out += "\"/><t:Size>" + std::to_string(bytes->size()) + "</t:Size><t:Content>";
    if (splice) {
      keptForParts += bytes->size();
      answer_->splice(out.size(), base64Part(std::make_shared<const std::string>(std::move(*bytes))));
    } else {
      appendBase64(out, *bytes);
    }
    out += "</t:Content></t:FileAttachment></m:Attachments>";
    EWSXML::appendSuccessEnd(out, "GetAttachment");
  }
  EWSXML::appendResponseEnd(out, "GetAttachment");
  co_return out;
}

asio::awaitable<std::string> getAttachment(EWSRequest& request) {
  EWSMail mail(request);
  co_return co_await mail.getAttachment(request.operation);
}

}  // namespace kw
