// The MIME reader and writer on a message of about 1 MB with attachments, next to a raw Base64
// decode of the same bytes (the limit: most of such a message is Base64).
#include "groupwise/models.hpp"
#include "groupwise/plain_message_of.hpp"
#include "mail/mime_builder.hpp"
#include "mail/mime_message.hpp"
#include "mail_data.hpp"
#include "platform/text.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using kw::bench::base64Lines;
using kw::bench::pseudoRandom;

// A multipart/mixed mail: a text and an HTML body, a PDF of 500 KB, an image of 200 KB and a
// text attachment: about 1 MB in all.
const std::string& megabyteMail() {
  static const std::string mail = [] {
    std::string html = "<html><body>";
    for (int i = 0; i < 400; ++i) html += "<p>Absatz " + std::to_string(i) + " mit etwas Text &amp; Umlauten: äöü.</p>";
    html += "</body></html>";
    std::string m =
        "From: =?UTF-8?Q?J=C3=BCrgen_Wei=C3=9F?= <j@example.org>\r\nTo: \"Bäcker, Anna\" <anna@example.org>\r\n"
        "Subject: =?UTF-8?B?QW5nZWJvdCBtaXQgQW5ow6RuZ2Vu?=\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n"
        "Content-Type: multipart/alternative; boundary=\"inner\"\r\n\r\n--inner\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    for (int i = 0; i < 300; ++i)
      m += "Zeile " + std::to_string(i) + " mit Gr=C3=BC=C3=9Fen und einem langen Text, =\r\nder umbricht.\r\n";
    m += "--inner\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64Lines(html) + "--inner--\r\n";
    m += "--outer\r\nContent-Type: application/pdf; name=\"angebot.pdf\"\r\nContent-Disposition: attachment; "
         "filename=\"angebot.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64Lines(pseudoRandom(500 * 1024, 1));
    m += "--outer\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Disposition: inline\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         base64Lines(pseudoRandom(200 * 1024, 2));
    m += "--outer\r\nContent-Type: text/plain; name=\"notiz.txt\"\r\nContent-Disposition: attachment; "
         "filename*=UTF-8''Notiz%20%C3%BCber.txt\r\n\r\nEine Notiz.\r\n--outer--\r\n";
    return m;
  }();
  return mail;
}

void MIMEReaderMegabyte(benchmark::State& state) {
  const std::string& mail = megabyteMail();
  for (auto _ : state) {
    kw::MIMEMessage message = kw::MIMEMessage::parse(mail);
    if (message.attachments.size() != 3) state.SkipWithError("attachments missing");
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mail.size()));
}
BENCHMARK(MIMEReaderMegabyte)->Unit(benchmark::kMillisecond);

// The limit: the same number of bytes of Base64 (in 76-character lines), decoded leniently.
void Base64DecodeMegabyte(benchmark::State& state) {
  const std::string lines = base64Lines(pseudoRandom(megabyteMail().size() * 3 / 4, 3));
  for (auto _ : state) {
    auto bytes = kw::base64DecodeLenient(lines);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(Base64DecodeMegabyte)->Unit(benchmark::kMillisecond);

// The writer's MimeContent of a mail with a 1 MB HTML body (it writes the body, no attachments),
// Base64 of the message included as GetItem sends it.
void MIMEWriterMegabyte(benchmark::State& state) {
  kw::GWItem item;
  item.subject = "Angebot mit Anhängen";
  item.fromName = "Jürgen Weiß";
  item.fromEmail = "j@example.org";
  item.recipients = {{"Anna Bäcker", "anna@example.org", "TO"}};
  std::string html;
  while (html.size() < 1024 * 1024) html += "<p>Absatz mit etwas Text &amp; Umlauten: äöü.</p>";
  item.bodyParts = {{"text/html", html, std::nullopt}};
  for (auto _ : state) {
    std::string content;
    kw::appendBase64(content, kw::MIMEBuilder::build(kw::plainMessageOf(item)));
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(MIMEWriterMegabyte)->Unit(benchmark::kMillisecond);

}  // namespace
