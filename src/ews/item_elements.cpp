/*
 * Writes the XML fragments that item answers share: ids, mailboxes, bodies and file attachments.
 * The append functions add to the end of the caller's buffer, so the order of calls is the order
 * of elements in the answer. Names, addresses and body text are escaped here, while element names,
 * change keys and mailbox types go in as they are and must already be valid XML.
 */
#include "ews/item_elements.hpp"

#include "ews/ews_xml.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <cstdint>

namespace kw {

void appendIdElement(std::string& out, std::string_view element, std::string_view kind, std::string_view value,
                     std::string_view changeKey) {
  out += "<t:";
  out += element;
  out += " Id=\"";
  out += EWSId::encode(kind, value);
  out += "\" ChangeKey=\"";
  out += changeKey;
  out += "\"/>";
}

void appendItemId(std::string& out, std::string_view kind, std::string_view value, std::string_view changeKey) {
  appendIdElement(out, "ItemId", kind, value, changeKey);
}

// For an id that has already been through EWSId::encode; appendItemId would encode it a second
// time and so name another item.
void appendEncodedItemId(std::string& out, std::string_view encodedID, std::string_view changeKey) {
  out += "<t:ItemId Id=\"";
  out += encodedID;
  out += "\" ChangeKey=\"";
  out += changeKey;
  out += "\"/>";
}

void appendMailbox(std::string& out, std::string_view name, std::string_view email, std::string_view mailboxType) {
  out += "<t:Mailbox><t:Name>";
  appendXMLEscaped(out, name);
  out += "</t:Name><t:EmailAddress>";
  appendXMLEscaped(out, email);
  out += "</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType><t:MailboxType>";
  out += mailboxType;
  out += "</t:MailboxType></t:Mailbox>";
}

// Leaves the element open: the caller adds the escaped text and then bodyEnd, as appendBody does.
void appendBodyStart(std::string& out, bool html) {
  out += "<t:Body BodyType=\"";
  out += html ? "HTML" : "Text";
  out += "\">";
}

void appendBody(std::string& out, bool html, std::string_view text) {
  appendBodyStart(out, html);
  // HTML is escaped too, so its markup travels as text: <b> becomes &lt;b&gt;.
  appendXMLEscaped(out, text);
  out += bodyEnd;
}

std::string attachmentXML(const GWAttachment& attachment, const std::string* content) {
  std::string out = "<t:FileAttachment><t:AttachmentId Id=\"";
  out += EWSId::encode("A", attachment.id);
  out += "\"/>";
  EWSXML::appendElement(out, "Name", attachment.name);
  EWSXML::appendElement(out, "ContentType", attachment.contentType);
  if (attachment.contentID) EWSXML::appendElement(out, "ContentId", *attachment.contentID);
  // Counts raw bytes, not Base64: three bytes of content give Size 3 but four characters in
  // Content.
  EWSXML::appendElement(out, "Size",
                        std::to_string(content ? static_cast<std::int64_t>(content->size()) : attachment.size));
  // A hidden attachment without a content id is reported as not inline.
  EWSXML::appendElement(out, "IsInline", attachment.hidden && attachment.contentID ? "true" : "false");
  // Null content leaves the element out; an empty string still writes an empty one, with Size 0.
  if (content) {
    out += "<t:Content>";
    appendBase64(out, *content);
    out += "</t:Content>";
  }
  out += "</t:FileAttachment>";
  return out;
}

}  // namespace kw
