// The elements every kind of item writes the same way: its ItemId (and other id elements), a
// Mailbox, a Body and a FileAttachment. Ids and change keys are Base64 and go in as they are;
// names, addresses and texts are escaped.
#pragma once

#include "ews/ews_id.hpp"
#include "groupwise/models.hpp"

#include <string>
#include <string_view>

namespace kw {

// <t:{element} Id="…" ChangeKey="…"/> for the id `value` of `kind` (EWSId's kinds).
void appendIdElement(std::string& out, std::string_view element, std::string_view kind, std::string_view value,
                     std::string_view changeKey = EWSId::changeKey);
// <t:ItemId Id="…" ChangeKey="…"/> for the id `value` of `kind`.
void appendItemId(std::string& out, std::string_view kind, std::string_view value,
                  std::string_view changeKey = EWSId::changeKey);
// The same for an id encoded already (an EWSId text).
void appendEncodedItemId(std::string& out, std::string_view encodedID, std::string_view changeKey = EWSId::changeKey);

// An SMTP mailbox: its name and address as they are, and its MailboxType ("OneOff", "Mailbox",
// "Contact", "PublicDL", "PrivateDL").
void appendMailbox(std::string& out, std::string_view name, std::string_view email, std::string_view mailboxType);

// <t:Body BodyType="HTML"> or "Text", the escaped text, </t:Body>.
void appendBody(std::string& out, bool html, std::string_view text);
// The Body's start tag alone, for a writer that puts the text in itself; bodyEnd closes it.
void appendBodyStart(std::string& out, bool html);
inline constexpr std::string_view bodyEnd = "</t:Body>";

// One t:FileAttachment element; with content, its bytes in Base64 and their count as Size.
std::string attachmentXML(const GWAttachment& attachment, const std::string* content = nullptr);

}  // namespace kw
