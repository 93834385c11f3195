// Mail messages from EWS items: the MIME form when the item carries MimeContent that decodes,
// else the XML form.
#include "ews/create/ews_create.hpp"

#include "platform/text.hpp"

namespace kw {

namespace {

std::string trimmedText(const XMLNode* node) {
  return node ? std::string(trimWhitespaceAndNewlines(node->text)) : std::string();
}

bool isHTMLBody(const XMLNode& body) {
  const std::string* type = body.attribute("BodyType");
  return type && unicodeLower(*type) == "html";
}

// The MIME text of a MimeContent element; none when it does not decode.
std::optional<std::string> mimeBytes(const XMLNode& mimeContent) {
  return base64DecodeLenient(trimWhitespaceAndNewlines(mimeContent.text));
}

}  // namespace

std::vector<MIMEMessage::Address> EWSCreate::addresses(const XMLNode* list) {
  std::vector<MIMEMessage::Address> out;
  if (!list) return out;
  for (const XMLNode* mailbox : list->all("Mailbox")) {
    const XMLNode* email = mailbox->child("EmailAddress");
    std::string address = trimmedText(email);
    if (address.empty()) continue;
    out.push_back({trimmedText(mailbox->child("Name")), std::move(address)});
  }
  return out;
}

MIMEMessage EWSCreate::mail(const XMLNode& item) {
  if (const XMLNode* mimeContent = item.child("MimeContent")) {
    if (std::optional<std::string> bytes = mimeBytes(*mimeContent)) {
      MIMEMessage message = MIMEMessage::parse(*bytes);
      // The MIME text names the recipients it has; the XML fills only the lists it left empty
      // (Outlook keeps Bcc out of the MIME text).
      if (message.bcc.empty()) message.bcc = addresses(item.child("BccRecipients"));
      if (message.to.empty()) message.to = addresses(item.child("ToRecipients"));
      if (message.cc.empty()) message.cc = addresses(item.child("CcRecipients"));
      return message;
    }
  }

  // Built field by field from a message without bodies: an HTML-only message must not gain an
  // empty plain body, so that GroupWise's plain part is the text of the HTML.
  MIMEMessage message;
  message.subject = trimmedText(item.child("Subject"));
  message.to = addresses(item.child("ToRecipients"));
  message.cc = addresses(item.child("CcRecipients"));
  message.bcc = addresses(item.child("BccRecipients"));
  if (const XMLNode* body = item.child("Body")) {
    if (isHTMLBody(*body)) message.html = body->text;
    else message.plain = body->text;
  }
  if (const XMLNode* importance = item.child("Importance")) message.importance = trimmedText(importance);
  return message;
}

}  // namespace kw
