// libFuzzer target: any bytes given to the MIME reader give a message, or BeyondLimits for too
// many recipients or parts (it fails in no other way, never recurses without bound); what it
// reads is text that is valid UTF-8 within those bounds, and the header helpers hold their own
// promises on the same bytes.
#include "mail/mime_header.hpp"
#include "mail/mime_message.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void mustBeText(std::string_view text) {
  if (!kw::isValidUTF8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kw::MIMEMessage message;
  try {
    message = kw::MIMEMessage::parse(bytes);
  } catch (const kw::MIMEMessage::BeyondLimits&) {
    return 0;
  }
  if (message.recipientCount() > kw::MIMEMessage::maxRecipients) std::abort();
  mustBeText(message.subject);
  for (const auto* list : {&message.to, &message.cc, &message.bcc})
    for (const auto& address : *list) {
      mustBeText(address.name);
      mustBeText(address.email);
    }
  if (message.plain) mustBeText(*message.plain);
  if (message.html) mustBeText(*message.html);
  std::size_t attached = 0;
  for (const auto& attachment : message.attachments) {
    mustBeText(attachment.name);
    attached += attachment.data.size();
  }
  // Decoding only ever shrinks Base64 and quoted-printable; nothing is made out of nothing.
  if (attached > size) std::abort();
  if (message.importance != "High" && message.importance != "Normal" && message.importance != "Low") std::abort();

  std::string repaired = kw::repairUTF8(bytes);
  mustBeText(kw::MIMEHeader::decodeWords(repaired));
  if (kw::MIMEHeader::quotedPrintable(bytes).size() > size) std::abort();
  if (auto value = kw::MIMEHeader::parameter("filename", repaired)) (void)kw::MIMEHeader::decodeWords(*value);
  mustBeText(kw::plainFromHTML(repaired));
  return 0;
}
