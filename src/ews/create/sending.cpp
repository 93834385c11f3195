// Sending: the messages of a CreateItem that asks for sending, SendItem of saved drafts, and the
// drafts an UpdateItem sends.
// A sent message is one sendItemRequest and nothing around it; no copy is saved by the gateway
// (GroupWise keeps the sent item). Failures, an invalid session included, are answered inside
// the answer, so the endpoint never repeats a request that may already have sent mail.
#include "ews/create/writing.hpp"
#include "ews/create/ews_create.hpp"

#include "error_text.hpp"
#include "groupwise/mail_operations.hpp"
#include "output_line.hpp"

namespace kw {

asio::awaitable<std::string> EWSCreate::sendMessages(std::vector<const XMLNode*> items) const {
  std::vector<std::string> messages;
  for (const XMLNode* item : items) {
    if (item->name != "Message") {
      messages.push_back(writing::createError("ErrorInvalidOperation",
                                              item->name + " wird von Kestrowin noch nicht unterstützt."));
      continue;
    }
    std::optional<MIMEMessage> message = createdMail(*item, messages);
    if (!message) continue;
    std::exception_ptr failure = co_await writing::attempt(gw::send(*session, std::move(*message)));
    if (failure) {
      std::string description = errorText(failure);
      printOutputLine("Senden fehlgeschlagen: " + description);
      messages.push_back(writing::createError("ErrorMessageSubmissionBlocked",
                                              "GroupWise hat die Nachricht nicht angenommen: " + description));
    } else {
      messages.push_back(EWSXML::success("CreateItem", "<m:Items/>"));
    }
  }
  co_return EWSXML::response("CreateItem", messages);
}

asio::awaitable<std::string> EWSCreate::sendItem(const XMLNode& request) const {
  std::vector<std::string> messages;
  const XMLNode* ids = request.child("ItemIds");
  for (const XMLNode* idElement : ids ? ids->children : std::span<const XMLNode* const>()) {
    auto id = EWSId::decode(*idElement);
    if (!id || id->kind != "I") {
      messages.push_back(EWSXML::error("SendItem", "ErrorInvalidIdMalformed", "Ungültige Element-ID."));
      continue;
    }
    writing::Outcome<MIMEMessage> draft =
        co_await writing::attempt(gw::draftMessage(*session, id->value, draftAttachmentLimit));
    if (failedWith<gw::DraftTooLarge>(draft.failure)) {
      messages.push_back(EWSXML::error("SendItem", "ErrorMessageSizeExceeded", draftTooLarge()));
      continue;
    }
    std::exception_ptr failure = draft.failure;
    if (failure) printOutputLine("Entwurf senden fehlgeschlagen: " + errorText(failure));
    else failure = co_await sendDraft(id->value, std::move(*draft.value));
    if (failure) {
      messages.push_back(EWSXML::error("SendItem", "ErrorMessageSubmissionBlocked", "GroupWise: " + errorText(failure)));
      continue;
    }
    messages.push_back(EWSXML::success("SendItem", ""));
  }
  co_return EWSXML::response("SendItem", messages);
}

std::string EWSCreate::draftTooLarge() const {
  return "Die Anhänge des Entwurfs sind zusammen größer als " + std::to_string(draftAttachmentLimit >> 20) +
         " MiB; Kestrowin verschickt und ändert so große Entwürfe nicht.";
}

asio::awaitable<std::exception_ptr> EWSCreate::sendDraft(std::string id, MIMEMessage message) const {
  std::exception_ptr failure = co_await writing::attempt(gw::send(*session, std::move(message)));
  if (failure) {
    printOutputLine("Entwurf senden fehlgeschlagen: " + errorText(failure));
    co_return failure;
  }
  // The mail has gone out; a draft left behind is only clutter.
  co_await writing::attempt(gw::purge(*session, id));
  co_return nullptr;
}

}  // namespace kw
