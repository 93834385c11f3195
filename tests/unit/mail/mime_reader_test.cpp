// The MIME reader: header helpers as tables, whole messages for bodies and attachments, and the
// inputs that must not hurt it (deep nesting, huge encoded words, 8-bit parts).
#include "mail/mime_address.hpp"
#include "mail/mime_header.hpp"
#include "mail/mime_message.hpp"
#include "mail/mime_part.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kw {
namespace {

using Address = MIMEMessage::Address;

// Names come out in lower case and trimmed, and a folded line joins the one before it with a
// single space. The line without a colon is skipped, and the blank line does not end the reading:
// To after it is still found. Both subject lines stay, in their order, so choosing between
// duplicates is left to the caller.
TEST(MIMEHeaderTest, HeaderLines) {
  auto fields = MIMEHeader::parse(
      "Subject: Hallo\r\n  Welt \r\nX-Empty:\r\nno colon here\r\n\r\nTo : a@b\nsubject: zwei\r\r\n");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], (MIMEHeader::Field{"subject", "Hallo Welt"}));
  EXPECT_EQ(fields[1], (MIMEHeader::Field{"x-empty", ""}));
  EXPECT_EQ(fields[2], (MIMEHeader::Field{"to", "a@b"}));
  EXPECT_EQ(fields[3], (MIMEHeader::Field{"subject", "zwei"}));
  // A continuation line with nothing before it is read as a header of its own.
  EXPECT_EQ(MIMEHeader::parse(" Subject: x"), (std::vector<MIMEHeader::Field>{{"subject", "x"}}));
}

TEST(MIMEHeaderTest, Parameters) {
  struct Case {
    const char* value;
    const char* name;
    std::optional<std::string> expected;
  };
  // Names match in any case, and a semicolon inside quotes does not end a value. Of two equal
  // parameters the last counts. Numbered pieces are joined by number and not by position:
  // filename*0* decodes to "Groß", then filename*1 adds "teil.txt". A piece whose number is not
  // one, as in filename*x, is no filename at all.
  const Case cases[] = {
      {"text/plain; charset=\"ISO-8859-1\"", "charset", "ISO-8859-1"},
      {"text/plain;CHARSET = utf-8 ; format=flowed", "charset", "utf-8"},
      {"text/plain", "charset", std::nullopt},
      {"attachment; filename=\"a;b.txt\"", "filename", "a;b.txt"},
      {"attachment; filename*=UTF-8''%C3%BCber%20alles.txt", "filename", "über alles.txt"},
      {"attachment; filename*=UTF-8''100%", "filename", "100%"},  // no valid escape: kept
      {"attachment; filename*1=\"teil.txt\"; filename*0*=UTF-8''Gro%C3%9F", "filename", "Großteil.txt"},
      {"attachment; filename*0=\"a\"; filename*1=\"%41\"", "filename", "a%41"},  // no '' : not decoded
      {"attachment; filename=\"x\"; filename=\"y\"", "filename", "y"},
      {"attachment; filename*x=1", "filename", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MIMEHeader::parameter(c.name, c.value), c.expected) << c.value;

  // Continuations are kept up to a bound, so a header of millions of pieces stays cheap.
  std::string many = "attachment";
  // All 3000 pieces are well formed and in order, but the first 1000 are kept and the rest dropped
  // without an error, which gives 1000 letters.
  for (int i = 0; i < 3000; ++i) many += "; filename*" + std::to_string(i) + "=a";
  EXPECT_EQ(MIMEHeader::parameter("filename", many), std::string(1000, 'a'));
}

TEST(MIMEHeaderTest, QuotedPrintable) {
  // Escapes take hex digits in either case, and an equals sign at a line end, with CR LF or LF,
  // joins the lines. An equals sign without two hex digits after it stays as text, as in "x = y"
  // and the cut-off "=3".
  EXPECT_EQ(MIMEHeader::quotedPrintable("Gr=C3=BC=c3=9fe =\r\nweiter=\nx = y=3"), "Grüße weiterx = y=3");
  EXPECT_EQ(MIMEHeader::quotedPrintable("a="), "a=");
  // Blanks before a line end are kept, so text that was not really quoted-printable loses nothing.
  EXPECT_EQ(MIMEHeader::quotedPrintable("tail  \n"), "tail  \n");
}

TEST(MIMEHeaderTest, EncodedWords) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Blanks between two encoded words vanish, so the space before "und" in the first case comes
  // from inside the second word, while the two blanks before plain "Welt" stay. In the Q form an
  // underscore is a space: "=80_5" gives "€ 5".
  const Case cases[] = {
      {"=?UTF-8?B?R3LDvMOfZQ==?= =?utf-8?b?IHVuZA==?=  Welt", "Grüße und  Welt"},
      {"=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=", "Grüße aus Köln"},
      {"=?windows-1252?Q?=80_5?=", "€ 5"},
      {"=?us-ascii?Q?caf=E9?=", "caf\xEF\xBF\xBD"},  // not ASCII: read as UTF-8, repaired
      {"kein =?wort", "kein =?wort"},
      {"=?x?a?=?UTF-8?Q?ja?=", "=?x?a?ja"},  // the scan goes on inside a word that does not match
      {"=?UTF-8?B?R3LDvMOfZQ?=", "Grüße"},   // padding left out
      {"=?UTF-8?B?!!!?=", ""},               // nothing decodes: lenient Base64 of nothing
      {"=?UTF-8?B?#?=", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MIMEHeader::decodeWords(c.text), c.expected) << c.text;
}

TEST(MIMEHeaderTest, HugeEncodedWordIsLinear) {
  // 204,800 letters are 51,200 groups of four, which decode to 153,600 bytes, the 150 * 1024
  // expected below. Then come 5 characters for " and ", and the unclosed word unchanged: 10 for
  // its opening and the payload itself.
  std::string payload(200 * 1024, 'A');
  std::string text = "=?UTF-8?B?" + payload + "?= and =?UTF-8?B?" + payload;  // the second never closes
  std::string decoded = MIMEHeader::decodeWords(text);
  EXPECT_EQ(decoded.size(), 150u * 1024 + 5 + 10 + payload.size());
}

// The bytes decide as well as the name: text that is valid UTF-8 is read as such even when
// labelled windows-1252. A charset the reader does not decode, here koi8-r, is read as UTF-8 with
// U+FFFD for each bad byte.
TEST(MIMEHeaderTest, Charsets) {
  struct Case {
    std::string_view bytes, charset, text;
  };
  // One literal is split after \xDF because the letter e that follows would be taken as a further
  // hex digit of the escape.
  for (const Case& c : {
           Case{"\xE4\xA4", "iso-8859-1", "ä¤"},
           Case{"\x80\x96\x93", "cp1252", "€–“"},
           Case{"\x81", "windows-1252", "\xEF\xBF\xBD"},      // undefined in the code page
           Case{"\xC5\x90 \xC3\x9D", "windows-1252", "Ő Ý"},  // UTF-8 under the wrong name
           // An undefined byte costs only itself, not the umlauts around it.
           Case{"Gr\xFC\x81\xDF"
                "e \x8D\x8F\x90\x9D \x80",
                "windows-1252", "Grü\xEF\xBF\xBDße \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD €"},
           // ISO 8859-15: ISO 8859-1 with eight other characters.
           Case{"\xE4\xF6\xFC\xA4\xA6\xA8\xB4\xB8\xBC\xBD\xBE\xA3", "iso-8859-15", "äöü€ŠšŽžŒœŸ£"},
           Case{"\xA4", "latin9", "€"},
           Case{"\xA4", "iso8859-15", "€"},
           Case{"ok", "ascii", "ok"},
           Case{"\xC3\xA4\xFF", "koi8-r", "ä\xEF\xBF\xBD"},
       })
    EXPECT_EQ(MIMEHeader::string(c.bytes, c.charset), c.text) << c.charset;
}

TEST(MIMEAddressTest, Lists) {
  // Copies the parsed entries into MIMEMessage::Address, so whole lists can be compared with one
  // expectation.
  auto parse = [](const char* text) {
    std::vector<Address> out;
    for (auto& a : MIMEAddress::parse(text)) out.push_back({a.name, a.email});
    return out;
  };
  // A comma inside quotes belongs to the name and does not separate entries. An address without a
  // name gets an empty one.
  EXPECT_EQ(parse("\"Bäcker, Anna\" <anna@x.de>, ben@x.de; <c@x.de>"),
            (std::vector<Address>{{"Bäcker, Anna", "anna@x.de"}, {"", "ben@x.de"}, {"", "c@x.de"}}));
  // Angle brackets make an entry even when they are empty, so "Nur Name <>" stays with an empty
  // address. "nobody" has neither brackets nor an at sign and is dropped.
  EXPECT_EQ(parse("Nur Name <>, nobody, =?UTF-8?Q?J=C3=BCrgen?= <j@x>"),
            (std::vector<Address>{{"Nur Name", ""}, {"Jürgen", "j@x"}}));
  EXPECT_EQ(parse(""), std::vector<Address>{});
  // A group's name goes and its members stay: "Team: Anna <a@x>, b@x; c@x" gives three addresses,
  // with the semicolon ending the group like a comma. Comments in parentheses are skipped, nested
  // ones too, and one in the middle of a name leaves a space. A colon inside quotes starts no
  // group, and a quoted local part keeps its quotes.
  const struct {
    const char* list;
    std::vector<Address> addresses;
  } cases[] = {
      {R"("Smith \"Jr, Bob\"" <bob@x>, c@x)", {{"Smith \"Jr, Bob\"", "bob@x"}, {"", "c@x"}}},
      {R"("a\\b" <ab@x>)", {{"a\\b", "ab@x"}}},
      {"Undisclosed: a@x;", {{"", "a@x"}}},
      {"Undisclosed recipients:;", {}},
      {"Undisclosed recipients:; d@x", {{"", "d@x"}}},
      {"Team: Anna <a@x>, b@x; c@x", {{"Anna", "a@x"}, {"", "b@x"}, {"", "c@x"}}},
      {"a@x (Smith, Bob), Bob (the (nested) boss) <b@x>", {{"", "a@x"}, {"Bob", "b@x"}}},
      {"Bob(comment)Smith <b@x>", {{"Bob Smith", "b@x"}}},
      {R"("john doe"@x)", {{"", R"("john doe"@x)"}}},
      {"\"x:y\" <q@x>", {{"x:y", "q@x"}}},
      {"(no address), plain", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.list), c.addresses) << c.list;
  // Reading stops after the first address beyond the limit.
  EXPECT_EQ(MIMEAddress::parse("a@x, nobody, b@x, c@x, d@x", 2).size(), 3u);
  // With a limit of 2, the list above stops at c@x and gives 3, while this one gives 2 because
  // "nobody" is not counted. A caller can thus tell a full list from one that is too long without
  // reading all of it.
  EXPECT_EQ(MIMEAddress::parse("a@x, nobody, b@x", 2).size(), 2u);
}

TEST(MIMEMessageTest, RecipientsAndPartsAreBounded) {
  using Limit = MIMEMessage::BeyondLimits::Limit;
  // list(3) is "r0@x, r1@x, r2@x": distinct addresses without names.
  auto list = [](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? ", r" : "r") + std::to_string(i) + "@x";
    return out;
  };
  // Each leaf carries a Content-ID because an image with neither that nor a name nor a disposition
  // is dropped. With it, the number of attachments equals the number of leaves.
  auto multipart = [](std::size_t leaves) {
    std::string out = "Content-Type: multipart/mixed; boundary=b\n\n";
    for (std::size_t i = 0; i < leaves; ++i) out += "--b\nContent-Type: image/png\nContent-ID: <c>\n\n\n";
    return out + "--b--\n";
  };
  auto headers = [](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += ":\n";  // the cheapest header to write
    return out;
  };
  // The rest after two thirds goes to Bcc, so the three lists add up to the limit even when it
  // does not divide by three: a limit of 100 would give 33, 33 and 34.
  const std::size_t most = MIMEMessage::maxRecipients, third = most / 3;
  // Accepted cases sit exactly on a bound, refused ones beyond it. Recipients are added up over
  // To, Cc and Bcc. A multipart counts as a part itself, so maxParts - 1 leaves just fit, and
  // wrapping them in one more multipart is one too many. The To line uses up one header, so
  // maxHeaders - 1 more are allowed.
  const struct {
    std::string message;
    std::optional<Limit> refused;
  } cases[] = {
      {"To: " + list(most) + "\n\nx", std::nullopt},
      {"To: " + list(third) + "\nCc: " + list(third) + "\nBcc: " + list(most - 2 * third) + "\n\nx", std::nullopt},
      {"To: " + list(third) + "\nCc: " + list(third) + "\nBcc: " + list(most - 2 * third + 1) + "\n\nx",
       Limit::recipients},
      {"To: " + list(most + 1) + "\n\nx", Limit::recipients},
      {"Cc: " + list(10 * most) + "\n\nx", Limit::recipients},
      {multipart(MIMEMessage::maxParts - 1), std::nullopt},  // and the multipart itself
      {multipart(MIMEMessage::maxParts), Limit::parts},
      {"Content-Type: multipart/mixed; boundary=a\n\n--a\n" + multipart(MIMEMessage::maxParts - 1) + "--a--\n",
       Limit::parts},  // nested multiparts count too
      {"To: " + list(most) + "\n" + headers(MIMEPart::maxHeaders - 1) + "\nx", std::nullopt},
      {"To: r@x\n" + headers(MIMEPart::maxHeaders) + "\nx", Limit::headers},
      {"Content-Type: multipart/mixed; boundary=b\n\n--b\n" + headers(10 * MIMEPart::maxHeaders) + "\nx\n--b--\n",
       Limit::headers},  // in a part as well
  };
  for (const auto& c : cases) {
    // Names the failing case by its first 60 characters; the messages themselves are far too long
    // to print.
    SCOPED_TRACE(c.message.substr(0, 60));
    if (c.refused) {
      try {
        MIMEMessage::parse(c.message);
        ADD_FAILURE() << "not refused";
      } catch (const MIMEMessage::BeyondLimits& beyond) {
        EXPECT_EQ(beyond.limit, *c.refused);
      }
      continue;
    }
    MIMEMessage m = MIMEMessage::parse(c.message);
    // Every accepted case is built to reach one of the two bounds, so this shows that nothing was
    // cut off silently on the way.
    EXPECT_TRUE(m.recipientCount() == most || m.attachments.size() == MIMEMessage::maxParts - 1);
  }
}

TEST(MIMEMessageTest, BlankMessageAndDefaultValue) {
  MIMEMessage parsed = MIMEMessage::parse("");
  EXPECT_EQ(parsed.subject, "");
  // plain is optional, so this also says that it is set: a parsed message without content has an
  // empty body, not a missing one.
  EXPECT_EQ(parsed.plain, "");
  EXPECT_FALSE(parsed.html);
  EXPECT_TRUE(parsed.to.empty() && parsed.attachments.empty());
  EXPECT_EQ(parsed.importance, "Normal");
  // Built field by field, a message starts with no bodies at all.
  MIMEMessage built;
  EXPECT_FALSE(built.plain);
  EXPECT_FALSE(built.html);
}

TEST(MIMEMessageTest, HeadersOfTheMessage) {
  // The subject is folded after an encoded word. The lines are joined first and the word decoded
  // then, which keeps the space before "aus".
  MIMEMessage m = MIMEMessage::parse(
      "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n aus Berlin\r\nTo: a@x, \"B, C\" <b@x>\r\nCc: c@x\r\n"
      "Bcc: d@x\r\nX-Priority: 1 (Highest)\r\nImportance: normal\r\n\r\nText\r\n");
  EXPECT_EQ(m.subject, "Grüße aus Berlin");
  EXPECT_EQ(m.to, (std::vector<Address>{{"", "a@x"}, {"B, C", "b@x"}}));
  EXPECT_EQ(m.cc, (std::vector<Address>{{"", "c@x"}}));
  EXPECT_EQ(m.bcc, (std::vector<Address>{{"", "d@x"}}));
  EXPECT_EQ(m.importance, "Normal");  // Importance wins over X-Priority
  EXPECT_EQ(m.plain, "Text\r\n");     // a single part keeps everything after the blank line

  struct Case {
    const char* headers;
    const char* importance;
  };
  // X-Priority is used when there is no Importance: 2 gives High, 3 Normal and 5 Low. A value
  // without a number gives Normal, and the words of Importance are read in any case.
  const Case cases[] = {{"Importance: HIGH", "High"}, {"Importance: Low", "Low"}, {"X-Priority: 5", "Low"},
                        {"X-Priority: 2", "High"},    {"X-Priority: ", "Normal"}, {"X-Priority: 3", "Normal"}};
  for (const auto& c : cases)
    EXPECT_EQ(MIMEMessage::parse(std::string(c.headers) + "\n\nx").importance, c.importance) << c.headers;
}

TEST(MIMEMessageTest, BodiesAndAttachments) {
  // One message holds the cases that decide between body, attachment and nothing. The first
  // text/plain and the first text/html become the bodies. Text marked as an attachment does not
  // compete for them. A second plain text, the image without a name or ID, the multipart without a
  // boundary and whatever follows the closing delimiter leave no trace.
  const std::string message =
      "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
      "preamble\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Gr=FC=DFe\r\nZeile 2\r\n"
      "--inner\r\nContent-Type: text/html\r\n\r\n<p>Hallo</p>\r\n"
      "--inner\r\nContent-Type: text/plain\r\n\r\nzweiter Text, verworfen\r\n"
      "--inner--\r\n"
      "--outer\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=notiz.txt\r\n\r\nNotiz\r\n"
      "--outer\r\nContent-Type: application/pdf; name=\"bericht.pdf\"\r\nContent-Transfer-Encoding: BASE64 \r\n\r\n"
      "JVBE\r\nRi0x\r\n"
      "--outer\r\nContent-Type: application/pdf; name=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "QUJD\r\nQQ\r\n"  // the last group without its padding
      "--outer\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Disposition: inline\r\n\r\npng\r\n"
      "--outer\r\nContent-Type: image/gif\r\nContent-ID: <g@x>\r\n\r\ngif\r\n"
      "--outer\r\nContent-Type: image/jpeg\r\n\r\ndropped\r\n"
      "--outer\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nx\r\n"
      "--outer\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nbin\r\n"
      "--outer\r\nContent-Type: multipart/mixed\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\nno boundary\r\n--x--\r\n"
      "--outer--\r\nepilogue\r\n--outer\r\nContent-Type: text/plain\r\n\r\nafter the end\r\n";
  MIMEMessage m = MIMEMessage::parse(message);
  // The CR LF before a delimiter belongs to the delimiter, so the body ends with "2" and not with
  // a line end.
  EXPECT_EQ(m.plain, "Grüße\r\nZeile 2");
  EXPECT_EQ(m.html, "<p>Hallo</p>");
  struct Expected {
    const char* name;
    const char* type;
    std::optional<std::string> contentID;
    bool isInline;
    const char* data;
  };
  // A name comes from the disposition or from the content type; failing both, it is built from the
  // type, as in "Bild.png" or "Anhang.octet-stream". Content IDs lose their angle brackets. Having
  // one does not make a part inline: the GIF has an ID but no inline disposition.
  const Expected expected[] = {
      {"notiz.txt", "text/plain", std::nullopt, false, "Notiz"},
      {"bericht.pdf", "application/pdf", std::nullopt, false, "%PDF-1"},
      {"a.pdf", "application/pdf", std::nullopt, false, "ABCA"},
      {"Bild.png", "image/png", "logo@x", true, "png"},
      {"Bild.gif", "image/gif", "g@x", false, "gif"},
      {"Nachricht.eml", "message/rfc822", std::nullopt, false, "Subject: inner\r\n\r\nx"},
      {"Anhang.octet-stream", "application/octet-stream", std::nullopt, false, "bin"},
  };
  // Must stop the test on a mismatch, because the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(m.attachments.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& a = m.attachments[i];
    EXPECT_EQ(a.name, expected[i].name);
    EXPECT_EQ(a.contentType, expected[i].type);
    EXPECT_EQ(a.contentID, expected[i].contentID) << a.name;
    EXPECT_EQ(a.isInline, expected[i].isInline) << a.name;
    EXPECT_EQ(a.data, expected[i].data) << a.name;
  }
}

TEST(MIMEMessageTest, MultipartEdges) {
  // Without a closing delimiter the last part is lost; a part of one line loses the CR before
  // the delimiter; a part without header fields reads its first lines as headers.
  MIMEMessage open = MIMEMessage::parse(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nerster\r\n--b\n"
      "Content-Type: text/html\n\nverloren\n");
  EXPECT_EQ(open.plain, "erster");
  EXPECT_FALSE(open.html);
  MIMEMessage headerless = MIMEMessage::parse("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nnur Text\n--b--\n");
  // The part still counts as a text body, so plain is set and empty.
  EXPECT_EQ(headerless.plain, "");
  // Delimiter lines may carry transport padding (blanks) before their end; nothing else.
  struct Delimiters {
    const char* between;  // the line between the two parts
    const char* closing;
    const char* plain;
    bool html;
  };
  // In the third case "--b x" is no delimiter, so the first part runs on to the closing line and
  // swallows the second part's header as text. In the fourth, "--b --" closes nothing, so the
  // second part is lost and html stays unset. The second case closes at the end of the input,
  // without a line end.
  const Delimiters delimiters[] = {
      {"--b \r\n", "--b-- \r\n", "erster", true},
      {"--b\t \n", "--b--\t", "erster", true},
      {"--b x\n", "--b--\n", "erster\n--b x\nContent-Type: text/html\n\nzweiter", false},
      {"--b\n", "--b --\n", "erster", false},  // not closing: the second part stays open
  };
  for (const auto& d : delimiters) {
    MIMEMessage m = MIMEMessage::parse(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b  \n") +
                                       "Content-Type: text/plain\n\nerster\n" + d.between +
                                       "Content-Type: text/html\n\nzweiter\n" + d.closing);
    EXPECT_EQ(m.plain, d.plain) << d.between << d.closing;
    EXPECT_EQ(m.html.has_value(), d.html) << d.between << d.closing;
  }
  // Undecodable Base64 stays as it is.
  MIMEMessage raw = MIMEMessage::parse("Content-Transfer-Encoding: base64\n\nnicht=base64");
  EXPECT_EQ(raw.plain, "nicht=base64");
}

TEST(MIMEMessageTest, EightBitPartsAreNotCorrupted) {
  // An ISO-8859-1 part sent as 8bit inside a multipart: the bytes reach the charset decoding
  // as they were, not through UTF-8 with replacement.
  using namespace std::string_literals;
  // The s suffix is needed because the attachment holds a zero byte: as a plain C string the
  // message would end there.
  MIMEMessage m = MIMEMessage::parse(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; charset=iso-8859-1\n"
      "Content-Transfer-Encoding: 8bit\n\nGr\xFC\xDF"
      "e\n--b\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename=x.bin\n\n\xFF\x00\xFE\n--b--\n"s);
  EXPECT_EQ(m.plain, "Grüße");
  ASSERT_EQ(m.attachments.size(), 1u);
  // The length is given for the same reason: without it, the expected value would be one byte
  // long.
  EXPECT_EQ(m.attachments[0].data, std::string("\xFF\x00\xFE", 3));
}

TEST(MIMEMessageTest, DeepNestingIsBounded) {
  std::string message;
  // Each level holds one multipart with its own boundary, and the closing lines follow from the
  // innermost outwards, so the message is well formed. Reading it by plain recursion would take
  // 10,000 nested calls.
  const int levels = 10000;
  for (int i = 0; i < levels; ++i)
    message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  message += "Content-Type: text/plain\n\ninnen\n";
  for (int i = levels - 1; i >= 0; --i) message += "--b" + std::to_string(i) + "--\n";
  MIMEMessage m = MIMEMessage::parse(message);
  // Too much nesting is no error: the parse returns, and the inner text is simply not found.
  EXPECT_FALSE(m.plain);  // below the nesting bound: not looked into

  // Two levels, as ordinary mail has them, must still be read down to the text.
  std::string shallow =
      "Content-Type: multipart/mixed; boundary=a\n\n--a\n"
      "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\ninnen\n--b--\n--a--\n";
  EXPECT_EQ(MIMEMessage::parse(shallow).plain, "innen");
}

}  // namespace
}  // namespace kw
