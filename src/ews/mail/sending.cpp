// Sending: the messages of a CreateItem that asks for sending, SendItem of saved drafts, and the
// drafts an UpdateItem sends.
// A sent message is one sendItemRequest and nothing around it; no copy is saved by the gateway
// (GroupWise keeps the sent item). Failures, an invalid session included, are answered inside
// the answer, so the endpoint never repeats a request that may already have sent mail; a send
// that may have reached GroupWise before its connection failed is answered as such.
// Only drafts are sent by SendItem: anything else is refused before it could go out again or be
// purged. Sends of one user take turns (the dispatch's "item changes"), so that a draft sent by
// one request is gone when the next one reads it.
#include "ews/writing.hpp"
#include "ews/mail/mail_writing.hpp"

#include "platform/error_text.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/output_line.hpp"

namespace kw {

asio::awaitable<std::string> MailWriting::sendMessages(std::vector<const XMLNode*> items) const {
  std::vector<std::string> messages;
  for (const XMLNode* item : items) {
    if (item->name != "Message") {
      messages.push_back(
          writing::createError("ErrorInvalidOperation", item->name + " wird von Kestrowin noch nicht unterstützt."));
      continue;
    }
    std::optional<MIMEMessage> message = createdMail(*item, messages);
    if (!message) continue;
    std::exception_ptr failure = co_await writing::attempt(gw::send(*session, std::move(*message)));
    if (failure) {
      printOutputLine("Senden fehlgeschlagen: " + errorText(failure));
      messages.push_back(writing::createError("ErrorMessageSubmissionBlocked",
                                              sendFailure(failure, "GroupWise hat die Nachricht nicht angenommen: ")));
    } else {
      messages.push_back(EWSXML::success("CreateItem", "<m:Items/>"));
    }
  }
  co_return EWSXML::response("CreateItem", messages);
}

asio::awaitable<std::string> MailWriting::sendItem(const XMLNode& request) const {
  std::vector<std::string> messages;
  const XMLNode* ids = request.child("ItemIds");
  for (const XMLNode* idElement : ids ? ids->children : std::span<const XMLNode* const>()) {
    auto id = EWSId::decode(*idElement);
    if (!id || id->kind != "I") {
      messages.push_back(EWSXML::error("SendItem", "ErrorInvalidIdMalformed", "Ungültige Element-ID."));
      continue;
    }
    writing::Outcome<MIMEMessage> draft = co_await writing::attempt(
        gw::draftMessage(*session, id->value, draftAttachmentLimit));
    if (failedWith<gw::DraftTooLarge>(draft.failure)) {
      messages.push_back(EWSXML::error("SendItem", "ErrorMessageSizeExceeded", draftTooLarge()));
      continue;
    }
    if (draft.failure) {
      if (!failedWith<gw::NotADraft>(draft.failure))
        printOutputLine("Entwurf senden fehlgeschlagen: " + errorText(draft.failure));
      std::optional<std::string> refused = noDraft("SendItem", draft.failure);
      messages.push_back(refused ? std::move(*refused)
                                 : EWSXML::error("SendItem", "ErrorMessageSubmissionBlocked",
                                                 "GroupWise: " + errorText(draft.failure)));
      continue;
    }
    if (std::exception_ptr failure = co_await sendDraft(id->value, std::move(*draft.value))) {
      messages.push_back(
          EWSXML::error("SendItem", "ErrorMessageSubmissionBlocked", sendFailure(failure, "GroupWise: ")));
      continue;
    }
    messages.push_back(EWSXML::success("SendItem", ""));
  }
  co_return EWSXML::response("SendItem", messages);
}

std::string MailWriting::draftTooLarge() const {
  return "Die Anhänge des Entwurfs sind zusammen größer als " + std::to_string(draftAttachmentLimit >> 20) +
         " MiB; Kestrowin verschickt und ändert so große Entwürfe nicht.";
}

std::string MailWriting::sendFailure(const std::exception_ptr& failure, std::string_view refusal) {
  std::string description = errorText(failure);
  if (!gw::mayHaveBeenSent(failure)) return std::string(refusal) + description;
  return "Ob GroupWise die Nachricht verschickt hat, ist unbekannt; sie kann verschickt worden sein (" + description +
         "). Vor einem neuen Versuch bitte die gesendeten Objekte prüfen.";
}

std::optional<std::string> MailWriting::noDraft(std::string_view operation, const std::exception_ptr& readFailure) {
  auto message = [&](std::string_view code, const std::string& text) {
    return operation == "UpdateItem" ? writing::updateError(code, text) : EWSXML::error(operation, code, text);
  };
  if (failedWith<gw::NotADraft>(readFailure))
    return message("ErrorInvalidItemForOperationSendItem", "Gesendet werden nur Entwürfe; dieses Element ist keiner.");
  if (gw::isItemNotFound(readFailure))
    return message("ErrorItemNotFound",
                   "Den Entwurf gibt es in GroupWise nicht mehr (" + errorText(readFailure) + ").");
  return std::nullopt;
}

asio::awaitable<std::exception_ptr> MailWriting::sendDraft(std::string id, MIMEMessage message) const {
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
