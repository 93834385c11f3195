// The EWS Message element of a GroupWise item. Every GroupWise item that reaches this writer is
// a message of class IPM.Note, whatever its GroupWise type.
#include "ews/mail/ews_mail.hpp"

#include "ews/ews_id.hpp"
#include "ews/ews_xml.hpp"
#include "ews/item_elements.hpp"
#include "ews/mail/answer_room.hpp"
#include "ews/mail/long_parts.hpp"
#include "groupwise/body_view.hpp"
#include "groupwise/plain_message_of.hpp"
#include "mail/mime_builder.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/text.hpp"

namespace kw {

namespace {

void textElement(std::string& out, std::string_view name, std::string_view value) {
  EWSXML::appendElement(out, name, value);
}

bool isKind(const GWRecipient& recipient, std::string_view kind) {
  return unicodeLower(recipient.kind) == asciiLower(kind);
}

// The names of the TO recipients joined with "; " (the address for a recipient without name);
// the item's To line when it has none.
std::string displayTo(const GWItem& item) {
  std::string text;
  bool any = false;
  for (const auto& recipient : item.recipients) {
    if (!isKind(recipient, "TO")) continue;
    if (any) text += "; ";
    text += recipient.name.empty() ? recipient.email : recipient.name;
    any = true;
  }
  return any ? text : item.toLine;
}

void appendRecipients(std::string& out, const GWItem& item, std::string_view kind, std::string_view tag) {
  std::string list;
  for (const auto& recipient : item.recipients)
    if (isKind(recipient, kind)) list += EWSXML::mailbox(recipient.name, recipient.email);
  if (list.empty()) return;
  out.append("<t:").append(tag).append(">").append(list).append("</t:").append(tag).append(">");
}

// What a Message element adds to an answer besides its body and MIME content.
std::size_t shortRoom(const GWItem& item) {
  return 6 * item.subject.size() + 1024 * (item.recipients.size() + item.attachments.size());
}

// What a Message element with this body (and the MIME content, when asked) adds to an answer.
std::size_t messageRoom(const GWItem& item, const std::optional<GWBodyView>& bodyText, bool mime) {
  std::size_t room = bodyText ? xmlEscapedSizeBound(bodyText->text()) : 0;
  if (mime) room += (MIMEBuilder::size(plainMessageOf(item)) + 2) / 3 * 4;
  return room + shortRoom(item);
}

// Whether the body goes out as text made from its HTML.
bool shownAsTextFromHTML(const std::optional<GWBodyView>& body, const EWSShape& shape) {
  return body && body->html() && shape.bodyType == "Text";
}

// The body is read in place and written once into `out` (it may be megabytes), into the room
// appendMessageXML reserved; or, with `spliced`, made as the answer goes out.
void appendMessageBody(std::string& out, const std::optional<GWBodyView>& body, const EWSShape& shape,
                       AnswerMemory* answer, const std::shared_ptr<const GWItem>* spliced) {
  bool html = body && body->html();
  std::string_view text = body ? body->text() : std::string_view();
  std::optional<std::string> plain;
  if (shownAsTextFromHTML(body, shape)) {
    plain = plainFromHTML(text);
    text = *plain;
    html = false;
  }
  if (!spliced || text.empty()) {
    appendBody(out, html, text);
    return;
  }
  appendBodyStart(out, html);
  answer->splice(out.size(), bodyTextPart(*spliced, std::move(plain)));
  out += bodyEnd;
}

std::string importance(const GWItem& item) {
  std::string priority = unicodeLower(item.priority);
  if (priority == "high") return "High";
  if (priority == "low") return "Low";
  return "Normal";
}

}  // namespace

std::string EWSMail::messageXML(const GWItem& item, const std::optional<std::string>& folderID, const EWSShape& shape,
                                bool detailed) const {
  std::string out;
  appendMessageXML(out, item, folderID, shape, detailed);
  return out;
}

std::size_t EWSMail::detailedMessageRoom(const GWItem& item, const EWSShape& shape, bool spliced) {
  std::optional<GWBodyView> bodyText;
  if (shape.wants("item:Body")) bodyText = bodyView(item);
  // Spliced parts are made from the item; only a body shown as text from HTML is held besides.
  if (spliced) return (shownAsTextFromHTML(bodyText, shape) ? bodyText->text().size() : 0) + shortRoom(item);
  return messageRoom(item, bodyText, shape.includeMime || shape.fields.contains("item:MimeContent"));
}

void EWSMail::appendMessageXML(std::string& out, const GWItem& item, const std::optional<std::string>& folderID,
                               const EWSShape& shape, bool detailed,
                               const std::shared_ptr<const GWItem>* spliced) const {
  std::string senderName = item.fromName, senderEmail = item.fromEmail;
  if (senderEmail.empty() && senderName.empty()) {
    senderName = identity_.name;
    senderEmail = identity_.email;
  }
  const bool hasSender = !senderName.empty() || !senderEmail.empty();
  const std::string received = isoUTC(mailDate(item));
  const std::string created = isoUTC(item.created ? *item.created : item.delivered ? *item.delivered : TimePoint());

  out += "<t:Message>";
  const bool mime = detailed && (shape.includeMime || shape.fields.contains("item:MimeContent"));
  const bool body = detailed && shape.wants("item:Body");
  std::optional<GWBodyView> bodyText;
  if (body) bodyText = bodyView(item);
  // Room for the MIME content, the body and the rest of the element at once: written piece by
  // piece, a mail of megabytes would otherwise pass through buffers of up to twice the answer.
  if (!answer_) spliced = nullptr;
  if (!spliced && (mime || bodyText)) reserveAnswerRoom(out, messageRoom(item, bodyText, mime));
  if (mime) {
    out += "<t:MimeContent CharacterSet=\"UTF-8\">";
    if (spliced) answer_->splice(out.size(), mimeContentPart(*spliced));
    else MIMEBuilder::appendBase64(out, plainMessageOf(item));
    out += "</t:MimeContent>";
  }
  appendItemId(out, "I", item.id);
  if (folderID && shape.wants("item:ParentFolderId")) appendIdElement(out, "ParentFolderId", "F", *folderID);
  if (shape.wants("item:ItemClass")) textElement(out, "ItemClass", "IPM.Note");
  if (shape.wants("item:Subject")) textElement(out, "Subject", item.subject);
  if (body) appendMessageBody(out, bodyText, shape, answer_, spliced);

  std::vector<GWAttachment> visible;
  if (detailed) visible = item.visibleAttachments();
  if (detailed && shape.wants("item:Attachments") && !visible.empty()) {
    out += "<t:Attachments>";
    for (const auto& attachment : visible) out += attachmentXML(attachment);
    out += "</t:Attachments>";
  }
  if (shape.wants("item:DateTimeReceived")) textElement(out, "DateTimeReceived", received);
  if (shape.wants("item:Size")) textElement(out, "Size", std::to_string(item.size));
  if (shape.wants("item:Importance")) textElement(out, "Importance", importance(item));
  if (shape.wantsExplicitly("item:IsDraft")) textElement(out, "IsDraft", "false");
  if (shape.wants("item:DateTimeSent")) textElement(out, "DateTimeSent", created);
  if (shape.wants("item:DateTimeCreated")) textElement(out, "DateTimeCreated", created);
  if (shape.wants("item:DisplayTo")) textElement(out, "DisplayTo", displayTo(item));
  if (shape.wants("item:HasAttachments")) {
    bool any = item.hasAttachment;
    if (detailed) {
      any = false;
      for (const auto& attachment : visible) any = any || !attachment.hidden;
    }
    textElement(out, "HasAttachments", any ? "true" : "false");
  }
  if (hasSender && shape.wants("message:Sender")) {
    out += "<t:Sender>";
    out += EWSXML::mailbox(senderName, senderEmail);
    out += "</t:Sender>";
  }
  if (detailed) {
    if (shape.wants("message:ToRecipients")) appendRecipients(out, item, "TO", "ToRecipients");
    if (shape.wants("message:CcRecipients")) appendRecipients(out, item, "CC", "CcRecipients");
  }
  if (hasSender && shape.wants("message:From")) {
    out += "<t:From>";
    out += EWSXML::mailbox(senderName, senderEmail);
    out += "</t:From>";
  }
  if (shape.wants("message:IsRead")) textElement(out, "IsRead", item.isRead ? "true" : "false");
  out += "</t:Message>";
}

}  // namespace kw
