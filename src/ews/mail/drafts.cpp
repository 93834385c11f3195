// Drafts: new messages stored as GroupWise drafts, and the update of a draft, which GroupWise
// never changes in place: the changed message becomes a new draft, and only once that exists is
// the old one purged. A draft's id therefore changes with every update.
#include "ews/mail/mail_writing.hpp"

#include "ews/ews_request.hpp"
#include "ews/writing.hpp"
#include "platform/error_text.hpp"
#include "groupwise/groupwise_error.hpp"
#include "groupwise/mail_operations.hpp"
#include "platform/output_line.hpp"
#include "platform/text.hpp"

#include <iterator>
#include <utility>

namespace kw {

namespace {

// The folder a CreateItem names with a folder id of kind "F", taken as it is (not looked up).
std::optional<std::string> savedItemFolder(const XMLNode& request) {
  const XMLNode* folderID = request.at({"SavedItemFolderId", "FolderId"});
  if (!folderID) return std::nullopt;
  auto id = EWSId::decode(*folderID);
  if (!id || id->kind != "F") return std::nullopt;
  return id->value;
}

// An append the draft cannot take without losing or garbling what it holds: refused, before
// anything is written, rather than done as a replacement.
struct AppendRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The recipient list a field names, and the element that carries it; none for other fields.
std::pair<std::vector<MIMEMessage::Address>*, std::string_view> recipientList(MIMEMessage& message,
                                                                              std::string_view field) {
  if (field == "message:ToRecipients") return {&message.to, "ToRecipients"};
  if (field == "message:CcRecipients") return {&message.cc, "CcRecipients"};
  if (field == "message:BccRecipients") return {&message.bcc, "BccRecipients"};
  return {nullptr, {}};
}

// An AppendToItemField: recipients join their list, and text joins a text body (after a line
// break, as every appended body text does). HTML joins no body (one document after another is
// none), and text joins no HTML body (Outlook shows the HTML, which would lack it); a draft
// without any body text takes either as its body. Fields that hold one value take no append.
void appendToDraft(MIMEMessage& message, const std::string& field, const XMLNode& source) {
  if (auto [list, element] = recipientList(message, field); list) {
    std::vector<MIMEMessage::Address> added = MailWriting::addresses(source.child(element));
    list->insert(list->end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  } else if (field == "item:Body") {
    const XMLNode* body = source.child("Body");
    if (!body) return;
    const bool html = writing::isHTML(*body);
    const bool blank = (!message.plain || message.plain->empty()) && (!message.html || message.html->empty());
    if (blank) {
      (html ? message.html : message.plain) = body->text;
      (html ? message.plain : message.html).reset();
    } else if (!html && !message.html) {
      *message.plain = writing::appendedText(std::move(*message.plain), body->text);
    } else {
      throw AppendRefused(message.html
                              ? "An einen HTML-Text hängt Kestrowin nichts an; der Entwurf bleibt, wie er ist."
                              : "HTML hängt Kestrowin nicht an einen reinen Text an; der Entwurf bleibt, wie er ist.");
    }
  } else if (field == "item:Subject" || field == "item:Importance" || field == "item:MimeContent") {
    throw AppendRefused("An " + field + " lässt sich nichts anhängen.");
  }
}

// One update of a draft change applied to the message; fields without a GroupWise counterpart
// and updates (other than deletions) without a Message or Item element change nothing.
void applyDraftUpdate(MIMEMessage& message, const XMLNode& update) {
  const XMLNode* fieldURI = update.child("FieldURI");
  const std::string* field = fieldURI ? fieldURI->attribute("FieldURI") : nullptr;
  if (!field) return;
  if (update.name == "DeleteItemField") {
    // A removed list, body or subject must not go out with the draft when it is sent.
    if (auto [list, element] = recipientList(message, *field); list) list->clear();
    if (*field == "item:Body") {
      message.plain.reset();
      message.html.reset();
    } else if (*field == "item:Subject") {
      message.subject.clear();
    } else if (*field == "item:Importance") {
      message.importance = "Normal";
    }
    return;
  }
  const XMLNode* source = update.child("Message");
  if (!source) source = update.child("Item");
  if (!source) return;
  if (update.name == "AppendToItemField") return appendToDraft(message, *field, *source);

  if (*field == "item:MimeContent") {
    message = MailWriting::mail(*source);
  } else if (*field == "item:Subject") {
    if (const XMLNode* subject = source->child("Subject"))
      message.subject = std::string(trimWhitespaceAndNewlines(subject->text));
  } else if (*field == "item:Body") {
    if (const XMLNode* body = source->child("Body")) {
      bool html = writing::isHTML(*body);
      (html ? message.html : message.plain) = body->text;
      (html ? message.plain : message.html).reset();
    }
  } else if (auto [list, element] = recipientList(message, *field); list) {
    *list = MailWriting::addresses(source->child(element));
  } else if (*field == "item:Importance") {
    if (const XMLNode* importance = source->child("Importance"))
      message.importance = std::string(trimWhitespaceAndNewlines(importance->text));
  }
}

}  // namespace

MailWriting::MailWriting(const EWSRequest& request) : MailWriting(request.session, std::nullopt) {
  if (const GWFolder* drafts = request.folderTree().distinguished("drafts")) draftsFolderID = drafts->id;
}

asio::awaitable<std::string> MailWriting::saveDrafts(const XMLNode& request, std::vector<const XMLNode*> items) const {
  std::optional<std::string> target = savedItemFolder(request);
  if (!target) target = draftsFolderID;

  std::vector<std::string> messages;
  for (const XMLNode* item : items) {
    if (item->name != "Message" || !target) {
      messages.push_back(
          writing::createError("ErrorInvalidOperation", item->name + " kann nicht als Entwurf gespeichert werden."));
      continue;
    }
    std::optional<MIMEMessage> message = createdMail(*item, messages);
    if (!message) continue;
    auto saved = co_await writing::attempt(gw::createDraft(*session, std::move(*message), *target));
    if (saved.failure) {
      std::string description = errorText(saved.failure);
      printOutputLine("Entwurf speichern fehlgeschlagen: " + description);
      messages.push_back(writing::createError("ErrorItemSave", "GroupWise: " + description));
    } else {
      const std::optional<std::string>& id = *saved.value;
      messages.push_back(
          EWSXML::success("CreateItem", id ? writing::itemsWith("Message", *id) : "<m:Items></m:Items>"));
    }
  }
  co_return EWSXML::response("CreateItem", messages);
}

asio::awaitable<std::optional<std::string>> MailWriting::updateDraft(std::string id, const XMLNode& change,
                                                                     bool send) const {
  writing::Outcome<MIMEMessage> draft = co_await writing::attempt(gw::draftMessage(*session, id, draftAttachmentLimit));
  if (failedWith<gw::NotADraft>(draft.failure) && !send) co_return std::nullopt;
  if (failedWith<gw::DraftTooLarge>(draft.failure))
    co_return writing::updateError("ErrorMessageSizeExceeded", draftTooLarge());
  if (std::optional<std::string> refused = noDraft("UpdateItem", draft.failure)) co_return refused;
  if (draft.failure) co_return writing::updateError("ErrorItemSave", "GroupWise: " + errorText(draft.failure));
  MIMEMessage& message = *draft.value;
  std::optional<std::string> refused;
  try {
    if (const XMLNode* updates = change.child("Updates"))
      for (const XMLNode* update : updates->children) applyDraftUpdate(message, *update);
    // Each list an update sets is bounded on its own; together they may still be too many.
    MIMEMessage::checkRecipients(message.recipientCount());
  } catch (const MIMEMessage::BeyondLimits& beyond) {
    refused = refusal("UpdateItem", beyond);
  } catch (const InvalidMimeContent& invalid) {
    refused = refusal("UpdateItem", invalid);
  } catch (const AppendRefused& append) {
    refused = writing::updateError("ErrorInvalidPropertyAppend", append.what());
  }
  if (refused) co_return *refused;

  if (send) {
    // Sent as changed, as SendItem sends; a send GroupWise refused leaves the draft as it was.
    std::exception_ptr failure = co_await sendDraft(id, std::move(message));
    if (failure)
      co_return writing::updateError("ErrorMessageSubmissionBlocked",
                                     sendFailure(failure, "GroupWise hat die Nachricht nicht angenommen: "));
    co_return EWSXML::success("UpdateItem", "<m:Items/>" + std::string(writing::noConflicts));
  }

  // The draft stays in its folder, which need not be the drafts folder.
  std::string folder = gw::containerOfItem(id).value_or(draftsFolderID.value_or(""));
  auto saved = co_await writing::attempt(gw::createDraft(*session, std::move(message), folder));
  // The old draft stays unless its replacement certainly exists.
  if (saved.failure) co_return writing::updateError("ErrorItemSave", "GroupWise: " + errorText(saved.failure));
  if (!*saved.value)
    co_return writing::updateError("ErrorItemSave", "GroupWise: " + GroupWiseError::invalidResponse().description());
  const std::string newID = **saved.value;

  // The new draft exists; an old one left behind (in the trash, say) loses nothing.
  co_await writing::attempt(gw::purge(*session, id));
  co_return EWSXML::success("UpdateItem", writing::itemsWith("Message", newID) + std::string(writing::noConflicts));
}

}  // namespace kw
