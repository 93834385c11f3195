// The elements every kind of item writes alike: their exact bytes, and the one escaping all of
// them use (xmlEscape and appendXMLEscaped must never differ, the writers use both).
#include "ews/ews_id.hpp"
#include "ews/item_elements.hpp"
#include "platform/xml_tree.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kw {
namespace {

// One row of the escaping table: text goes in, escaped is what must come out, and name appears
// only in failure messages. The same rows run through both escapers and then through appendBody
// and appendMailbox, so a new row covers them all.
struct Escaping {
  std::string name;
  std::string text;
  std::string escaped;
};

// Forbidden controls and noncharacters vanish, while each invalid UTF-8 byte becomes U+FFFD. The
// double quote is escaped, the apostrophe is not. The invalid literals are split because a hex
// escape would swallow the following b as a further digit, and the null is added as a char because
// a C string would end there.
std::vector<Escaping> escapings() {
  std::string longText;
  // Each round adds 6 bytes, of which one is dropped and two grow: 120000 bytes in, 240000 out.
  for (int i = 0; i < 20000; ++i) longText += "a&<\xC3\xA4\x01";
  std::string longEscaped;
  for (int i = 0; i < 20000; ++i) longEscaped += "a&amp;&lt;\xC3\xA4";
  return {
      {"empty", "", ""},
      {"plain", "Betreff", "Betreff"},
      {"markup", "<a href=\"x\">&'</a>", "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;"},
      {"allowed controls", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"forbidden controls", std::string("a\x01") + '\0' + "b\x1F", "ab"},
      {"noncharacters", "x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
      {"invalid UTF-8",
       "a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"umlauts and beyond", "Grüße \xF0\x9F\x98\x80", "Grüße \xF0\x9F\x98\x80"},
      {"long", longText, longEscaped},
  };
}

TEST(ItemElements, BothEscapersEscapeAlike) {
  for (const auto& c : escapings()) {
    // The text already in the buffer shows that appendXMLEscaped adds to it and leaves what was
    // there untouched.
    std::string appended = "before";
    appendXMLEscaped(appended, c.text);
    EXPECT_EQ(appended, "before" + c.escaped) << c.name;
    EXPECT_EQ(xmlEscape(c.text), c.escaped) << c.name;
  }
}

TEST(ItemElements, BodyAndMailboxEscapeTheirTexts) {
  for (const auto& c : escapings()) {
    std::string body;
    appendBody(body, true, c.text);
    EXPECT_EQ(body, "<t:Body BodyType=\"HTML\">" + c.escaped + "</t:Body>") << c.name;
    // appendBody appends too, so without this the second comparison would see both bodies.
    body.clear();
    appendBody(body, false, c.text);
    EXPECT_EQ(body, "<t:Body BodyType=\"Text\">" + c.escaped + "</t:Body>") << c.name;

    std::string mailbox;
    // The same text serves as name and address, so a field written unescaped would show.
    appendMailbox(mailbox, c.text, c.text, "Contact");
    EXPECT_EQ(mailbox, "<t:Mailbox><t:Name>" + c.escaped + "</t:Name><t:EmailAddress>" + c.escaped +
                           "</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType><t:MailboxType>Contact"
                           "</t:MailboxType></t:Mailbox>")
        << c.name;
  }
}

TEST(ItemElements, IdElements) {
  struct Case {
    std::string name;
    std::string written;
    std::string expected;
  };
  // Starts each output with a marker, so the expected strings also prove that these writers
  // append.
  auto write = [](auto append) {
    std::string out = "<x>";
    append(out);
    return out;
  };
  // A call without a key must write this constant; a call with its own key must write that one
  // instead.
  const std::string constant(EWSId::changeKey);
  const std::vector<Case> cases = {
      {"item, constant key", write([](std::string& o) { appendItemId(o, "I", "m1:box"); }),
       "<x><t:ItemId Id=\"" + EWSId::encode("I", "m1:box") + "\" ChangeKey=\"" + constant + "\"/>"},
      {"invitation, own key", write([](std::string& o) { appendItemId(o, "C", "a1", "S2V5"); }),
       "<x><t:ItemId Id=\"" + EWSId::encode("C", "a1") + "\" ChangeKey=\"S2V5\"/>"},
      {"contact", write([](std::string& o) { appendItemId(o, "K", "book|c1", "S2V5"); }),
       "<x><t:ItemId Id=\"" + EWSId::encode("K", "book|c1") + "\" ChangeKey=\"S2V5\"/>"},
      {"encoded already", write([](std::string& o) { appendEncodedItemId(o, "SzpiOmM="); }),
       "<x><t:ItemId Id=\"SzpiOmM=\" ChangeKey=\"" + constant + "\"/>"},
      {"parent folder", write([](std::string& o) { appendIdElement(o, "ParentFolderId", "F", "inbox"); }),
       "<x><t:ParentFolderId Id=\"" + EWSId::encode("F", "inbox") + "\" ChangeKey=\"" + constant + "\"/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

}  // namespace
}  // namespace kw
