// Mail messages from EWS items: the MIME form when the item carries MimeContent, else the XML
// form.
#include "ews/mail/mail_writing.hpp"
#include "ews/writing.hpp"

#include "ews/ews_xml.hpp"
#include "mail/mime_part.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace kw {

namespace {

std::string trimmedText(const XMLNode* node) {
  return node ? std::string(trimWhitespaceAndNewlines(node->text)) : std::string();
}

// The MIME text of a MimeContent element: Base64 as XML carries it, the alphabet and its
// padding with white space anywhere. InvalidMimeContent for any other character, for text that
// does not decode, and for one that decodes to nothing (a blank message would replace a draft).
std::string mimeBytes(const XMLNode& mimeContent) {
  std::optional<std::string> bytes = base64DecodeWhiteSpaced(trimWhitespaceAndNewlines(mimeContent.text));
  if (!bytes || bytes->empty()) throw MailWriting::InvalidMimeContent();
  return std::move(*bytes);
}

// The Mailbox children of a recipient list element, counted before any of them is read.
std::size_t mailboxCount(const XMLNode* list) {
  if (!list) return 0;
  return static_cast<std::size_t>(
      std::ranges::count_if(list->children, [](const XMLNode* child) { return child->name == "Mailbox"; }));
}

}  // namespace

std::vector<MIMEMessage::Address> MailWriting::addresses(const XMLNode* list) {
  std::vector<MIMEMessage::Address> out;
  if (!list) return out;
  MIMEMessage::checkRecipients(mailboxCount(list));
  for (const XMLNode* mailbox : list->all("Mailbox")) {
    const XMLNode* email = mailbox->child("EmailAddress");
    std::string address = trimmedText(email);
    if (address.empty()) continue;
    out.push_back({trimmedText(mailbox->child("Name")), std::move(address)});
  }
  return out;
}

MIMEMessage MailWriting::mail(const XMLNode& item) {
  if (const XMLNode* mimeContent = item.child("MimeContent")) {
    MIMEMessage message = MIMEMessage::parse(mimeBytes(*mimeContent));
    // A recipient without an address ("To: Team <>") reaches no one: dropped, as the XML form
    // drops it, so that it neither fills a list nor passes for someone to send to.
    for (auto* list : {&message.to, &message.cc, &message.bcc})
      std::erase_if(
          *list, [](const MIMEMessage::Address& address) { return trimWhitespaceAndNewlines(address.email).empty(); });
    // The MIME text names the recipients it has; the XML fills only the lists it left empty
    // (Outlook keeps Bcc out of the MIME text).
    auto filling = [&](const std::vector<MIMEMessage::Address>& list, std::string_view element) {
      return list.empty() ? mailboxCount(item.child(element)) : 0;
    };
    MIMEMessage::checkRecipients(message.recipientCount() + filling(message.to, "ToRecipients") +
                                 filling(message.cc, "CcRecipients") + filling(message.bcc, "BccRecipients"));
    if (message.bcc.empty()) message.bcc = addresses(item.child("BccRecipients"));
    if (message.to.empty()) message.to = addresses(item.child("ToRecipients"));
    if (message.cc.empty()) message.cc = addresses(item.child("CcRecipients"));
    return message;
  }

  // Built field by field from a message without bodies: an HTML-only message must not gain an
  // empty plain body, so that GroupWise's plain part is the text of the HTML.
  MIMEMessage::checkRecipients(mailboxCount(item.child("ToRecipients")) + mailboxCount(item.child("CcRecipients")) +
                               mailboxCount(item.child("BccRecipients")));
  MIMEMessage message;
  message.subject = trimmedText(item.child("Subject"));
  message.to = addresses(item.child("ToRecipients"));
  message.cc = addresses(item.child("CcRecipients"));
  message.bcc = addresses(item.child("BccRecipients"));
  if (const XMLNode* body = item.child("Body")) {
    if (writing::isHTML(*body)) message.html = body->text;
    else message.plain = body->text;
  }
  if (const XMLNode* importance = item.child("Importance")) message.importance = trimmedText(importance);
  return message;
}

std::string MailWriting::refusal(std::string_view operation, const MIMEMessage::BeyondLimits& beyond) {
  if (beyond.limit == MIMEMessage::BeyondLimits::Limit::recipients)
    return EWSXML::error(operation, "ErrorExceededMaxRecipientLimit",
                         "Die Nachricht hat mehr als " + std::to_string(MIMEMessage::maxRecipients) +
                             " Empfänger (An, Cc und Bcc zusammen); Kestrowin nimmt so viele nicht an.",
                         "<m:Items/>");
  if (beyond.limit == MIMEMessage::BeyondLimits::Limit::headers)
    return EWSXML::error(operation, "ErrorMessageSizeExceeded",
                         "Ein Teil der Nachricht hat mehr als " + std::to_string(MIMEPart::maxHeaders) +
                             " Kopfzeilen; Kestrowin nimmt so viele nicht an.",
                         "<m:Items/>");
  return EWSXML::error(operation, "ErrorMessageSizeExceeded",
                       "Die Nachricht besteht aus mehr als " + std::to_string(MIMEMessage::maxParts) +
                           " MIME-Teilen; Kestrowin nimmt so viele nicht an.",
                       "<m:Items/>");
}

std::string MailWriting::refusal(std::string_view operation, const InvalidMimeContent&) {
  return EWSXML::error(operation, "ErrorMimeContentInvalidBase64String",
                       "Der MIME-Inhalt (MimeContent) ist kein gültiger Base64-Text.", "<m:Items/>");
}

std::optional<MIMEMessage> MailWriting::createdMail(const XMLNode& item, std::vector<std::string>& messages) {
  try {
    return mail(item);
  } catch (const MIMEMessage::BeyondLimits& beyond) {
    messages.push_back(refusal("CreateItem", beyond));
  } catch (const InvalidMimeContent& invalid) {
    messages.push_back(refusal("CreateItem", invalid));
  }
  return std::nullopt;
}

}  // namespace kw
