// The MIME writer (the MimeContent of GetItem) and HTML to plain text. The Date header is local
// time: the suite runs under TZ=Europe/Berlin, the *UTC suite once more under TZ=UTC.
#include "groupwise/plain_message_of.hpp"
#include "mail/mime_builder.hpp"
#include "mail/mime_message.hpp"
#include "mail/plain_from_html.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kw {
namespace {

// The item the writer tests start from and then change. Its recipients cover the kinds in mixed
// case: "TO" and "to" both end up in the To line, while the CC and BC entries are not written into
// the message.
GWItem mail() {
  GWItem item;
  item.id = "m1:box";
  item.subject = "Hallo";
  item.fromName = "Ben";
  item.fromEmail = "ben@x";
  item.delivered = *GWDate::parse("2024-05-01T08:30:00Z");
  item.recipients = {{"Anna", "a@x", "TO"}, {"", "cc@x", "CC"}, {"Jürgen", "j@x", "to"}, {"B", "b@x", "BC"}};
  // The literal is split because the e would otherwise be read as part of the escape \x9F.
  item.bodyParts = {{"text/plain",
                     "Gr\xC3\xBC\xC3\x9F"
                     "e",
                     std::nullopt}};
  return item;
}

// Cuts a message at each CR LF and returns the lines without it. The blank line after the headers
// comes back as an empty string, which callers use to find the end of the header block. Text after
// the last CR LF is reported as a failure and left out.
std::vector<std::string> lines(const std::string& message) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find("\r\n", at);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    if (end == std::string::npos) break;
    out.push_back(message.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

TEST(MIMEWriterTest, WholeMessage) {
  std::string message = MIMEBuilder::build(plainMessageOf(mail()));
  // The date is 08:30 UTC in Berlin summer time, so 10:30 with +0200. "Grüße" has 7 bytes in
  // UTF-8, which makes 12 characters of Base64.
  EXPECT_EQ(message,
            "From: Ben <ben@x>\r\n"
            "To: Anna <a@x>, =?UTF-8?B?SsO8cmdlbg==?= <j@x>\r\n"
            "Subject: Hallo\r\n"
            "Date: Wed, 01 May 2024 10:30:00 +0200\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "\r\n"
            "R3LDvMOfZQ==\r\n");
  // What the writer makes, the reader reads back.
  MIMEMessage back = MIMEMessage::parse(message);
  EXPECT_EQ(back.subject, "Hallo");
  EXPECT_EQ(back.plain, "Grüße");
  EXPECT_EQ(back.to, (std::vector<MIMEMessage::Address>{{"Anna", "a@x"}, {"Jürgen", "j@x"}}));
}

// The MimeContent is written as Base64 straight from the item, and its size known beforehand:
// both must match the message itself, for bodies around the line and block lengths.
TEST(MIMEWriterTest, Base64AndSizeMatchTheMessage) {
  // 57 bytes make 76 characters, one full line of Base64, so 58 bytes begin a second line and 114
  // fill two.
  const std::size_t lengths[] = {
      0, 1, 2, 3, 56, 57, 58, 114, 57 * 1024 - 1, 57 * 1024, 57 * 1024 + 1, 3 * 16 * 1024 + 7, 200000};
  for (std::size_t length : lengths) {
    for (const char* type : {"text/plain", "text/html"}) {
      GWItem item = mail();
      std::string body;
      for (std::size_t i = 0; i < length; ++i) body += static_cast<char>('a' + i % 26);
      // One bad byte becomes the three bytes of U+FFFD, so the size must be worked out from the
      // repaired text: a body of 57 bytes is written as 59 and needs a second line.
      if (length > 2) body[length / 2] = '\xFF';  // repaired: the message holds U+FFFD in its place
      item.bodyParts = {{type, body, std::nullopt}};
      std::string message = MIMEBuilder::build(plainMessageOf(item));
      EXPECT_EQ(MIMEBuilder::size(plainMessageOf(item)), message.size()) << length << type;
      // The existing text must survive, and the encoding must start afresh after it. The body
      // inside the message is Base64 already, so here it is encoded a second time along with the
      // headers.
      std::string encoded = "prefix";
      MIMEBuilder::appendBase64(encoded, plainMessageOf(item));
      EXPECT_EQ(encoded, "prefix" + base64Encode(message)) << length << type;
    }
  }
}

// GroupWise names people "Last, First": such a name is quoted, or a reader takes it for two
// mailboxes.
TEST(MIMEWriterTest, DisplayNamesWithListCharactersAreQuoted) {
  // A comma, dot, semicolon, quote or backslash puts the name in quotes, with a backslash before
  // each quote and backslash inside. A name with an umlaut becomes an encoded word instead, which
  // hides its comma without quotes.
  const std::pair<std::string, std::string> cases[] = {
      {"Smith, John", "\"Smith, John\" <p@x>"},
      {"St. Pauli", "\"St. Pauli\" <p@x>"},
      {"Jo \"Q\" Public; \\", "\"Jo \\\"Q\\\" Public; \\\\\" <p@x>"},
      {"Krüger, Ben", "=?UTF-8?B?" + base64Encode("Krüger, Ben") + "?= <p@x>"},
      {"Anna Berg", "Anna Berg <p@x>"},
  };
  for (const auto& [name, header] : cases) {
    GWItem item = mail();
    item.fromName = name;
    item.fromEmail = "p@x";
    item.recipients = {{name, "p@x", "TO"}, {"Other", "o@x", "TO"}};
    auto all = lines(MIMEBuilder::build(plainMessageOf(item)));
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], "From: " + header);
    EXPECT_EQ(all[1], "To: " + header + ", Other <o@x>");
  }
  GWItem item = mail();
  item.recipients = {{"Smith, John", "j@x", "TO"}, {"Other", "o@x", "TO"}};
  EXPECT_EQ(MIMEMessage::parse(MIMEBuilder::build(plainMessageOf(item))).to,
            (std::vector<MIMEMessage::Address>{{"Smith, John", "j@x"}, {"Other", "o@x"}}));
}

TEST(MIMEWriterTest, ShapeOfTheLines) {
  GWItem item = mail();
  item.recipients = {{"", "cc@x", "CC"}};
  item.fromName = "";
  // Without a delivery time the Date header falls back to created: 18:00 UTC in December is 19:00
  // with +0100.
  item.delivered.reset();
  item.created = *GWDate::parse("2024-12-24T18:00:00Z");
  item.subject = "Größe";
  // With both kinds of body present the HTML is written and the plain text left out, whatever
  // their order in the list.
  item.bodyParts = {{"text/plain", std::string(100, 'x'), std::nullopt}, {"text/html", "<p>h</p>", std::nullopt}};
  auto all = lines(MIMEBuilder::build(plainMessageOf(item)));
  ASSERT_GE(all.size(), 8u);
  // An empty name leaves its separating space behind, hence the two spaces. The missing To line
  // moves the later ones up by one, so the subject is at index 1.
  EXPECT_EQ(all[0], "From:  <ben@x>");  // no To line without TO recipients
  EXPECT_EQ(all[1], "Subject: =?UTF-8?B?R3LDtsOfZQ==?=");
  EXPECT_EQ(all[2], "Date: Tue, 24 Dec 2024 19:00:00 +0100");
  EXPECT_EQ(all[4], "Content-Type: text/html; charset=utf-8");
  EXPECT_EQ(all[7], base64Encode("<p>h</p>"));

  item.bodyParts = {{"text/plain", std::string(200, 'y'), std::nullopt}};
  all = lines(MIMEBuilder::build(plainMessageOf(item)));
  std::string body = base64Encode(std::string(200, 'y'));  // 268 characters
  // Seven lines come before the body: From, Subject, Date, MIME-Version, two content headers and
  // the blank line. The 268 characters then fill three lines of 76 and leave 40 for the fourth.
  ASSERT_EQ(all.size(), 7u + 4u);
  EXPECT_EQ(all[7], body.substr(0, 76));
  EXPECT_EQ(all[8], body.substr(76, 76));
  EXPECT_EQ(all[9], body.substr(152, 76));
  EXPECT_EQ(all[10], body.substr(228));
}

TEST(MIMEWriterTest, NoBodyEndsWithTheBlankLine) {
  GWItem item = mail();
  item.bodyParts.clear();
  std::string message = MIMEBuilder::build(plainMessageOf(item));
  // The header block ends as usual, and the empty body still gets its closing CR LF.
  EXPECT_TRUE(
      message.ends_with("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n"));
}

// Line ends are put into each field that comes from outside: subject, sender name, sender address
// and recipient. Their text may remain within a line but must not begin one.
TEST(MIMEWriterTest, OutsideTextCannotAddHeaderLines) {
  GWItem item = mail();
  item.subject = "Hi\r\nBcc: x@y";
  item.fromName = "Eve\r\nX-Evil: 1";
  item.fromEmail = "eve@x>\r\nBcc: z@y";
  item.recipients = {{"A\nB", "a@x\r\nCc: c@y", "TO"}};
  std::string message = MIMEBuilder::build(plainMessageOf(item));
  int subjects = 0;
  for (const auto& line : lines(message)) {
    if (line.empty()) break;  // end of the header block
    EXPECT_FALSE(line.starts_with("Bcc:") || line.starts_with("Cc:") || line.starts_with("X-Evil:")) << line;
    // Adds 1 for each line that starts with the subject header, to catch a second one as well as a
    // missing one.
    subjects += line.starts_with("Subject:");
  }
  EXPECT_EQ(subjects, 1);
  // Nothing is lost by this: the CR LF travels inside an encoded word, and the reader gives it
  // back.
  EXPECT_EQ(MIMEMessage::parse(message).subject, "Hi\r\nBcc: x@y");
  EXPECT_EQ(MIMEBuilder::word("tab\there"), "=?UTF-8?B?" + base64Encode("tab\there") + "?=");
  // word() encodes what cannot stand in a header as it is, such as the tab above. Commas and angle
  // brackets pass through, since quoting them matters for display names and not for a subject.
  EXPECT_EQ(MIMEBuilder::word("plain, ASCII <text>"), "plain, ASCII <text>");
}

TEST(MIMEWriterUTC, DateInTheProcessZone) {
  GWItem item = mail();
  item.delivered.reset();
  auto all = lines(MIMEBuilder::build(plainMessageOf(item)));
  // Index 3 is read below: From, To and Subject come before the date here.
  ASSERT_GE(all.size(), 4u);
  EXPECT_EQ(all[3], "Date: Thu, 01 Jan 1970 00:00:00 +0000");  // neither delivered nor created: the epoch
  item.delivered = *GWDate::parse("2024-05-01T08:30:00Z");
  EXPECT_EQ(lines(MIMEBuilder::build(plainMessageOf(item)))[3], "Date: Wed, 01 May 2024 08:30:00 +0000");
}

TEST(MIMEWriterTest, EpochInBerlin) {
  GWItem item = mail();
  item.delivered.reset();
  // The same moment as in the UTC test, one hour later on the clock because Berlin is at +0100 in
  // January.
  EXPECT_EQ(lines(MIMEBuilder::build(plainMessageOf(item)))[3], "Date: Thu, 01 Jan 1970 01:00:00 +0100");
}

TEST(PlainFromHTMLTest, Table) {
  struct Case {
    const char* html;
    const char* plain;
  };
  // Block elements break lines between texts but add none at either end, and table cells run
  // together. Entities are decoded once: "&amp;lt;" gives "&lt;" and not "<". The references to
  // zero, to a surrogate and to 1114112, the first number past the last code point, give U+FFFD.
  // One with too many digits stays as text, although its value is 65. A script that is never
  // closed loses its tag but keeps its content.
  const Case cases[] = {
      {"<p>a</p><p>b</p>", "a\nb"},
      {"eins<BR>zwei<br/>drei<Br />vier<br\n>fünf", "eins\nzwei\ndrei\nvier\nfünf"},
      {"<div>x</DIV><ul><li>1</li><li>2</LI></ul>", "x\n1\n2"},
      {"&amp;lt; &lt;b&gt; &quot;q&quot; &#39;s&#39; a&nbsp;b &euro;", "&lt; <b> \"q\" 's' a b €"},
      {"<html><head><title>Titel</title><meta charset=utf-8></head><body>Gr&uuml;&szlig;e &hellip; &#8364;"
       "&#x20ac;&#X1F600;</body></html>",
       "Grüße … €€😀"},
      {"<head><style>p{}</style>Kopf<body>Rumpf", "Rumpf"},  // the head ends where the body begins
      {"&#0; &#xD800; &#1114112; &#99999999999999; &#00000000000000065; &unknown; &amp &#; &#x; &#65",
       "\uFFFD \uFFFD \uFFFD \uFFFD &#00000000000000065; &unknown; &amp &#; &#x; &#65"},
      {"<!-- a > b --><!--[if mso]><style>x</style><![endif]-->text<!-- open > x", "text x"},
      {"Text<div>Zeile</div>Rest<h1>Titel</h1><table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
       "Text\nZeile\nRest\nTitel\nab\nc"},
      {"a<br clear=all>b<hr>c<p>d</p>  <p>e", "a\nb\nc\nd\n  e"},
      {"<p>a<script>x</script", "a"},  // a closing tag cut off by the end ends there
      {"<TITLE>t</TITLE>x<Script type=a>if (a < b) {}</SCRIPT >y", "xy"},
      {"a\n\n\n\nb", "a\n\nb"},
      {"<SCRIPT>x</script>text<style type=\"t\">p{}</STYLE>", "text"},
      {"<script>never closed<b>bold</b>", "never closedbold"},
      {"<<a>b> <> c", "b> <> c"},
      {"  \n<p> </p>\n  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plainFromHTML(c.html), c.plain) << c.html;
}

TEST(PlainFromHTMLTest, ManyUnclosedScriptsStayLinear) {
  std::string html;
  // Each tag asks for a closing tag that does not exist. Searching to the end anew each time would
  // mean 200,000 passes over up to 1.6 million characters.
  for (int i = 0; i < 200000; ++i) html += "<script>";
  EXPECT_EQ(plainFromHTML(html), "");
}

}  // namespace
}  // namespace kw
