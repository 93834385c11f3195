// Messages from EWS items, in MIME and XML form, and their recipients.
#include "ews/mail/mail_writing.hpp"

#include "fixtures/calendar_fixtures.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

using Address = MIMEMessage::Address;

// The parsed item is held by a temporary pointer that is gone on return, so the checks look at the
// message alone and never at the XML behind it.
MIMEMessage mailOf(const std::string& item) { return MailWriting::mail(*test::operation(item)); }

// An empty name leaves out the Name element altogether, while an empty email still writes an empty
// EmailAddress. Both go in unescaped, so they must not hold XML markup.
std::string mailbox(const std::string& name, const std::string& email) {
  return "<t:Mailbox>" + (name.empty() ? "" : "<t:Name>" + name + "</t:Name>") + "<t:EmailAddress>" + email +
         "</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType></t:Mailbox>";
}

// Base64 carries the CRLFs and angle brackets of the MIME text through the XML unharmed.
std::string mimeContent(const std::string& mime) { return "<t:MimeContent>" + base64Encode(mime) + "</t:MimeContent>"; }

// Has a To but no Cc or Bcc, so a test can tell lists the MIME text fills from those it leaves
// open.
const std::string mimeWithTo =
    "From: Anna <anna@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
    "Importance: high\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHallo\r\n";

TEST(MailFromItem, MimeFormKeepsItsRecipientsAndTakesTheOthersFromTheXML) {
  // Subject and To contradict the MIME text on purpose: if either XML value shows up in the
  // message, the precedence is broken. Only Bcc is missing from the MIME text and may come from
  // here.
  MIMEMessage message = mailOf("<t:Message>" + mimeContent(mimeWithTo) +
                               "<t:Subject>XML</t:Subject>"
                               "<t:ToRecipients>" +
                               mailbox("Carl", "carl@example.org") +
                               "</t:ToRecipients>"
                               "<t:BccRecipients>" +
                               mailbox("", "geheim@example.org") + "</t:BccRecipients></t:Message>");
  EXPECT_EQ(message.subject, "Grüße");
  EXPECT_EQ(message.to, (std::vector<Address>{{"Bob", "bob@example.org"}}));
  EXPECT_EQ(message.bcc, (std::vector<Address>{{"", "geheim@example.org"}}));
  EXPECT_TRUE(message.cc.empty());
  // The header says "high": the MIME form brings the value into this spelling, whereas the XML
  // form keeps the case it finds.
  EXPECT_EQ(message.importance, "High");
  EXPECT_EQ(message.plain, "Hallo\r\n");

  // Recipients of the MIME text without an address fill no list: the XML's go out instead.
  message = mailOf("<t:Message>" + mimeContent("To: Team <>\r\nCc: <>, \"Leer\" < >\r\n\r\nHallo\r\n") +
                   "<t:ToRecipients>" + mailbox("Carl", "carl@example.org") + "</t:ToRecipients></t:Message>");
  EXPECT_EQ(message.to, (std::vector<Address>{{"Carl", "carl@example.org"}}));
  EXPECT_TRUE(message.cc.empty());
}

TEST(MailFromItem, MimeContentWithLineBreaksDecodesAndUndecodableMimeIsRefused) {
  std::string wrapped = base64Encode(mimeWithTo);
  // The step is 60 characters plus the two just inserted: breaks go in at 60, then at 122, which
  // is 60 characters after the first break ended at 62.
  for (std::size_t at = 60; at < wrapped.size(); at += 62) wrapped.insert(at, "\r\n");
  EXPECT_EQ(mailOf("<t:Message><t:MimeContent>\n" + wrapped + "\n</t:MimeContent></t:Message>").subject, "Grüße");

  // Not read as the XML fields instead: that message would have lost what the MIME text held.
  // Nor as a blank message when it holds no bytes at all.
  for (const char* invalid : {"QQ=Q", "U3ViamVjdDog*eA==", "U3ViamVjdDogeA", "***", "", " \r\n "})
    EXPECT_THROW(mailOf(std::string("<t:Message><t:MimeContent>") + invalid +
                        "</t:MimeContent><t:Subject>Aus XML</t:Subject><t:ToRecipients>" +
                        mailbox("Carl", "carl@example.org") + "</t:ToRecipients></t:Message>"),
                 MailWriting::InvalidMimeContent)
        << invalid;
}

TEST(MailFromItem, XmlFormStartsWithoutBodies) {
  // The optionals tell a missing body from an empty one. HTML is recognised in either spelling, a
  // body without a type counts as plain text, and the blanks around plain text stay.
  const struct {
    std::string body;
    std::optional<std::string> plain, html;
  } cases[] = {
      {"<t:Body BodyType=\"HTML\"><![CDATA[<p>Hallo</p>]]></t:Body>", std::nullopt, "<p>Hallo</p>"},
      {"<t:Body BodyType=\"Html\">x</t:Body>", std::nullopt, "x"},
      {"<t:Body BodyType=\"Text\"> Hallo </t:Body>", " Hallo ", std::nullopt},
      {"<t:Body> ohne Typ </t:Body>", " ohne Typ ", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MIMEMessage message = mailOf("<t:Message>" + c.body + "</t:Message>");
    EXPECT_EQ(message.plain, c.plain) << c.body;
    EXPECT_EQ(message.html, c.html) << c.body;
    EXPECT_TRUE(message.attachments.empty());
  }
  // Blanks around the value are trimmed but its case is kept; without the element the importance
  // is "Normal".
  EXPECT_EQ(mailOf("<t:Message><t:Importance> low </t:Importance></t:Message>").importance, "low");
  EXPECT_EQ(mailOf("<t:Message/>").importance, "Normal");
}

TEST(MailFromItem, RecipientsNeedAnAddress) {
  // Blank, empty and missing addresses drop the mailbox even when it has a name. The one inside
  // Other is dropped too, since only direct children of the list count. Names and addresses that
  // stay are trimmed and keep their order.
  auto list = test::operation("<t:ToRecipients>" + mailbox("Leer", " ") + mailbox("Ohne", "") +
                              "<t:Mailbox><t:Name>X</t:Name></t:Mailbox>" + mailbox("", " bob@example.org\n") +
                              mailbox(" Carl ", "carl@example.org") + "<t:Other>" +
                              mailbox("Tief", "deep@example.org") + "</t:Other></t:ToRecipients>");
  EXPECT_EQ(MailWriting::addresses(list.get()),
            (std::vector<Address>{{"", "bob@example.org"}, {"Carl", "carl@example.org"}}));
  EXPECT_TRUE(MailWriting::addresses(nullptr).empty());
}

TEST(MailFromItem, RecipientsOfMimeAndXmlAreBoundedTogether) {
  const std::size_t most = MIMEMessage::maxRecipients;
  // Builds a whole MIME text with that many distinct To addresses; header(2) starts "To: r0@x,
  // r1@x".
  auto header = [](std::size_t count) {
    std::string out = "To: ";
    for (std::size_t i = 0; i < count; ++i) out += (i ? ", r" : "r") + std::to_string(i) + "@x";
    return out + "\r\n\r\nHallo\r\n";
  };
  auto xml = [](const char* list, std::size_t count) {
    std::string out = std::string("<t:") + list + ">";
    for (std::size_t i = 0; i < count; ++i) out += mailbox("", "x" + std::to_string(i) + "@example.org");
    return out + "</t:" + list + ">";
  };
  // Each accepted item ends up with exactly the maximum and each refused one with one more, so an
  // off-by-one in either direction fails. Halves are written as most / 2 and most - most / 2 so
  // that an odd maximum still adds up: 5 gives 2 + 3.
  const struct {
    std::string item;  // inside t:Message
    bool refused;
  } cases[] = {
      {mimeContent(header(most - 1)) + xml("BccRecipients", 1), false},
      {mimeContent(header(most)) + xml("BccRecipients", 1), true},
      {mimeContent(header(most)) + xml("ToRecipients", 1), false},  // the MIME text's To wins
      {xml("ToRecipients", most / 2) + xml("CcRecipients", most - most / 2), false},
      {xml("ToRecipients", most / 2) + xml("CcRecipients", most - most / 2) + xml("BccRecipients", 1), true},
      {xml("CcRecipients", most + 1), true},
  };
  for (const auto& c : cases) {
    auto item = test::operation("<t:Message>" + c.item + "</t:Message>");
    // The items hold very long recipient lists, so a failure prints just their first 80
    // characters.
    if (c.refused) EXPECT_THROW(MailWriting::mail(*item), MIMEMessage::BeyondLimits) << c.item.substr(0, 80);
    else EXPECT_EQ(MailWriting::mail(*item).recipientCount(), most) << c.item.substr(0, 80);
  }
  // The bound also holds for a single list read directly, without mail() adding up the lists.
  auto list = test::operation(xml("ToRecipients", most + 1));
  EXPECT_THROW(MailWriting::addresses(list.get()), MIMEMessage::BeyondLimits);
}

}  // namespace
}  // namespace kw
