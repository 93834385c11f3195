// The gateway's own work for sending a 1 MB mail with two attachments, without the network: the
// CreateItem request parsed, the message read from its MimeContent, and the GroupWise mail item
// written; next to the Base64 decode and encode of the same bytes, which bound them.
#include "ews/mail/mail_writing.hpp"
#include "groupwise/mail_operations.hpp"
#include "mail_data.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using kw::bench::base64Lines;
using kw::bench::pseudoRandom;

// A mail of 1 MB: a text and two attachments of 384 KB each, as Outlook sends it in MimeContent.
const std::string& mail() {
  static const std::string text = [] {
    std::string m =
        "From: Anna <anna@example.org>\r\nTo: Ben <ben@example.org>\r\nSubject: Zwei Anh=?UTF-8?B?w6Q=?=nge\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nHallo Ben,\r\nanbei die Dateien.\r\n";
    for (int i = 0; i < 2; ++i)
      m += "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"anhang-" +
           std::to_string(i) + ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           base64Lines(pseudoRandom(384 * 1024, i + 1));
    return m + "--b--\r\n";
  }();
  return text;
}

const std::string& createItemRequest() {
  static const std::string request =
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
      "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><soap:Body>"
      "<m:CreateItem MessageDisposition=\"SendOnly\"><m:Items><t:Message><t:MimeContent CharacterSet=\"UTF-8\">" +
      kw::base64Encode(mail()) + "</t:MimeContent></t:Message></m:Items></m:CreateItem></soap:Body></soap:Envelope>";
  return request;
}

const kw::XMLNode& messageElement(const kw::XMLNode& root) {
  return *root.at({"Body", "CreateItem", "Items", "Message"});
}

void WritingParseCreateItem(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kw::XMLNode::parse(createItemRequest()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * createItemRequest().size()));
}
BENCHMARK(WritingParseCreateItem)->Unit(benchmark::kMillisecond);

void WritingMailFromMimeContent(benchmark::State& state) {
  auto root = kw::XMLNode::parse(createItemRequest());
  for (auto _ : state) benchmark::DoNotOptimize(kw::MailWriting::mail(messageElement(*root)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mail().size()));
}
BENCHMARK(WritingMailFromMimeContent)->Unit(benchmark::kMillisecond);

void WritingGroupWiseMailItem(benchmark::State& state) {
  auto root = kw::XMLNode::parse(createItemRequest());
  kw::MIMEMessage message = kw::MailWriting::mail(messageElement(*root));
  for (auto _ : state) benchmark::DoNotOptimize(kw::gw::mailItemXML(message, "sent", std::nullopt, true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mail().size()));
}
BENCHMARK(WritingGroupWiseMailItem)->Unit(benchmark::kMillisecond);

// The bounds: decoding the request's Base64 once and encoding the attachments once.
void WritingBase64Bounds(benchmark::State& state) {
  const std::string encoded = kw::base64Encode(mail());
  const std::string attachments = pseudoRandom(2 * 384 * 1024, 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kw::base64DecodeLenient(encoded));
    benchmark::DoNotOptimize(kw::base64Encode(attachments));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mail().size()));
}
BENCHMARK(WritingBase64Bounds)->Unit(benchmark::kMillisecond);

}  // namespace
