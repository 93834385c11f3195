// The mail item writer as a table over shapes and items, and the item sync state's text form.
#include "ews/ews_id.hpp"
#include "ews/ews_shape.hpp"
#include "ews/item_elements.hpp"
#include "ews/mail/ews_mail.hpp"
#include "ews/mail/mail_sync_state.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <gtest/gtest.h>

namespace kw {
namespace {

// Lets a test write just the inner elements of a shape; the ItemShape root is added here. Tests of
// the default shape use EWSShape() instead and parse nothing.
EWSShape shape(const std::string& xml) {
  auto doc = XMLNode::parse("<ItemShape>" + xml + "</ItemShape>");
  return EWSShape(doc.get());
}

// The first argument is null and the folder tree empty because the tests call just messageXML,
// with the item, folder id and shape passed in. The owner matters for items without a sender,
// which are written as coming from the owner.
EWSMail service(GWIdentity owner = {"Anna Berg", "anna@example.org"}) {
  return EWSMail(nullptr, FolderTree(std::vector<GWFolder>{}), 300, owner);
}

// The item the writer tests share, built anew on each call so that a test may change its own. The
// order of its lists is part of the contract: EdgesOfItems erases the first recipient and cuts the
// attachments to the first one or two.
GWItem item() {
  GWItem item;
  item.id = "m1:box";
  item.subject = "Betreff <1>";
  // Delivered and created differ on purpose, so a writer that mixed up the received and the sent
  // time would fail.
  item.delivered = *GWDate::parse("2024-05-01T08:30:00Z");
  item.created = *GWDate::parse("2024-04-30T07:00:00Z");
  item.fromName = "Ben";
  item.fromEmail = "ben@x";
  item.toLine = "Anna";
  item.isRead = true;
  item.hasAttachment = true;
  item.size = 1234;
  item.priority = "High";
  // Covers a named recipient, one with an address only and a lower-case kind, and a blind copy
  // that must not show up.
  item.recipients = {{"Anna", "a@x", "TO"}, {"", "c@x", "cc"}, {"Geheim", "b@x", "BC"}};
  item.bodyParts = {{"text/html", "<p>Hallo &amp; tsch&uuml;s</p>", std::nullopt}};
  // In order: the HTML copy of the body, which is not listed; a hidden picture with a content id,
  // which is listed as inline; and a visible file.
  item.attachments = {{"a1", "Text.htm", "text/html", 5, true, std::nullopt},
                      {"a2", "logo.png", "image/png", 10, true, std::string("logo@x")},
                      {"a3", "bericht.pdf", "application/pdf", 20, false, std::nullopt}};
  return item;
}

bool has(const std::string& xml, const std::string& piece) { return xml.find(piece) != std::string::npos; }

// With IdOnly neither the folder id nor the detailed flag adds anything, so both calls give the
// same bytes. IncludeMimeContent still adds the MIME text on top of it.
TEST(EWSMessageWriter, IdOnlyIsJustTheId) {
  std::string id = "<t:ItemId Id=\"" + EWSId::encode("I", "m1:box") + "\" ChangeKey=\"" +
                   std::string(EWSId::changeKey) + "\"/>";
  auto writer = service();
  EXPECT_EQ(writer.messageXML(item(), std::string("box"), shape("<BaseShape>IdOnly</BaseShape>"), false),
            "<t:Message>" + id + "</t:Message>");
  EXPECT_EQ(writer.messageXML(item(), std::nullopt, shape("<BaseShape>IdOnly</BaseShape>"), true),
            "<t:Message>" + id + "</t:Message>");
  std::string mime = writer.messageXML(
      item(), std::nullopt, shape("<BaseShape>IdOnly</BaseShape><IncludeMimeContent>true</IncludeMimeContent>"), true);
  EXPECT_TRUE(mime.starts_with("<t:Message><t:MimeContent CharacterSet=\"UTF-8\">"));
  // The opening Message tag is 11 characters long and ends at index 10. Searching from 12
  // therefore skips it and finds the end of the MimeContent tag, after which the base64 text
  // begins.
  auto base64 = mime.substr(mime.find('>', 12) + 1);
  base64 = base64.substr(0, base64.find('<'));
  auto bytes = base64Decode(base64);
  // An assertion that stops the test, since the next line dereferences the result.
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->starts_with("From: Ben <ben@x>\r\n"));
}

TEST(EWSMessageWriter, DefaultShortAndDetailedForms) {
  auto writer = service();
  // Compared as a whole, so the order of the elements is fixed too. Sent and created both come
  // from the item's created date, received from delivered. The short form has no body, recipients
  // or attachment list.
  std::string brief = writer.messageXML(item(), std::string("box"), EWSShape(), false);
  EXPECT_EQ(brief, "<t:Message><t:ItemId Id=\"" + EWSId::encode("I", "m1:box") + "\" ChangeKey=\"" +
                       std::string(EWSId::changeKey) + "\"/><t:ParentFolderId Id=\"" + EWSId::encode("F", "box") +
                       "\" ChangeKey=\"" + std::string(EWSId::changeKey) +
                       "\"/><t:ItemClass>IPM.Note</t:ItemClass><t:Subject>Betreff &lt;1&gt;</t:Subject>"
                       "<t:DateTimeReceived>2024-05-01T08:30:00Z</t:DateTimeReceived><t:Size>1234</t:Size>"
                       "<t:Importance>High</t:Importance><t:DateTimeSent>2024-04-30T07:00:00Z</t:DateTimeSent>"
                       "<t:DateTimeCreated>2024-04-30T07:00:00Z</t:DateTimeCreated><t:DisplayTo>Anna</t:DisplayTo>"
                       "<t:HasAttachments>true</t:HasAttachments><t:Sender><t:Mailbox><t:Name>Ben</t:Name>"
                       "<t:EmailAddress>ben@x</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType><t:MailboxType>OneOff"
                       "</t:MailboxType></t:Mailbox></t:Sender><t:From><t:Mailbox><t:Name>Ben</t:Name><t:EmailAddress>"
                       "ben@x</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType><t:MailboxType>OneOff</t:MailboxType>"
                       "</t:Mailbox></t:From><t:IsRead>true</t:IsRead></t:Message>");

  // No folder id means no ParentFolderId. IsDraft needs AllProperties and MimeContent has to be
  // asked for, so the default shape has neither even in the detailed form.
  std::string full = writer.messageXML(item(), std::nullopt, EWSShape(), true);
  EXPECT_FALSE(has(full, "ParentFolderId"));
  EXPECT_FALSE(has(full, "IsDraft"));
  EXPECT_FALSE(has(full, "MimeContent"));
  // The HTML source is escaped once more as text, so its own &amp; becomes &amp;amp; and a client
  // gets the markup back by unescaping once.
  EXPECT_TRUE(has(full, "<t:Body BodyType=\"HTML\">&lt;p&gt;Hallo &amp;amp; tsch&amp;uuml;s&lt;/p&gt;</t:Body>"));
  // The HTML copy is not listed; the hidden logo is inline; only it and the PDF are there.
  EXPECT_TRUE(has(full, "<t:Attachments><t:FileAttachment><t:AttachmentId Id=\"" + EWSId::encode("A", "a2") +
                            "\"/><t:Name>logo.png</t:Name><t:ContentType>image/png</t:ContentType><t:ContentId>logo@x"
                            "</t:ContentId><t:Size>10</t:Size><t:IsInline>true</t:IsInline></t:FileAttachment>"
                            "<t:FileAttachment><t:AttachmentId Id=\"" +
                            EWSId::encode("A", "a3") +
                            "\"/><t:Name>bericht.pdf</t:Name><t:ContentType>application/pdf</t:ContentType>"
                            "<t:Size>20</t:Size><t:IsInline>false</t:IsInline></t:FileAttachment></t:Attachments>"));
  EXPECT_TRUE(has(full, "<t:DisplayTo>Anna</t:DisplayTo><t:HasAttachments>true</t:HasAttachments>"));
  EXPECT_TRUE(has(full, "<t:ToRecipients><t:Mailbox><t:Name>Anna</t:Name><t:EmailAddress>a@x</t:EmailAddress>"));
  // Without a name the address stands in for it.
  EXPECT_TRUE(has(full, "<t:CcRecipients><t:Mailbox><t:Name>c@x</t:Name>"));
  EXPECT_FALSE(has(full, "b@x"));  // Bcc is never written

  // Asking for Text turns the HTML body into plain text: the tags go, &uuml; becomes ü, and &amp;
  // becomes a bare ampersand that is then escaped again for the XML.
  std::string all = writer.messageXML(item(), std::nullopt,
                                      shape("<BaseShape>AllProperties</BaseShape><BodyType>Text</BodyType>"), true);
  EXPECT_TRUE(has(all, "<t:IsDraft>false</t:IsDraft>"));
  EXPECT_TRUE(has(all, "<t:Body BodyType=\"Text\">Hallo &amp; tschüs</t:Body>"));  // references decoded
  // The value is compared exactly, so text in lower case is not the Text type and the HTML body is
  // written as it is.
  std::string lower = writer.messageXML(item(), std::nullopt, shape("<BodyType>text</BodyType>"), true);
  EXPECT_TRUE(has(lower, "BodyType=\"HTML\""));
}

// Each row changes one thing in the shared item and lists pieces that must or must not appear. The
// item's hasAttachment stays true throughout, so the rows expecting false show that the detailed
// form goes by the visible attachments. DisplayTo is joined from the TO recipients, as in x@y;
// Zed, and falls back to the item's To line when there are none.
TEST(EWSMessageWriter, EdgesOfItems) {
  struct Case {
    const char* name;
    std::function<void(GWItem&)> change;
    GWIdentity owner;
    std::vector<std::string> present, absent;
  };
  // Rows pass an owner explicitly because one needs an empty one: without sender and owner, Sender
  // and From are left out altogether.
  const GWIdentity anna{"Anna Berg", "anna@example.org"};
  // clang-format off
  const Case cases[] = {
      {"no dates: the epoch", [](GWItem& i) { i.delivered.reset(), i.created.reset(); }, anna,
       {"<t:DateTimeReceived>1970-01-01T00:00:00Z</t:DateTimeReceived>", "<t:DateTimeSent>1970-01-01T00:00:00Z"}, {}},
      {"sender with a name only", [](GWItem& i) { i.fromEmail.clear(); }, anna,
       {"<t:Sender><t:Mailbox><t:Name>Ben</t:Name><t:EmailAddress></t:EmailAddress>"}, {}},
      {"no sender: the owner", [](GWItem& i) { i.fromEmail.clear(), i.fromName.clear(); }, anna,
       {"<t:From><t:Mailbox><t:Name>Anna Berg</t:Name><t:EmailAddress>anna@example.org"}, {}},
      {"no sender, no owner", [](GWItem& i) { i.fromEmail.clear(), i.fromName.clear(); }, GWIdentity{},
       {}, {"<t:Sender>", "<t:From>"}},
      {"no body: empty Text body", [](GWItem& i) { i.bodyParts.clear(); }, anna, {"<t:Body BodyType=\"Text\"></t:Body>"}, {}},
      {"only the HTML copy: no attachments", [](GWItem& i) { i.attachments.resize(1); }, anna,
       {"<t:HasAttachments>false</t:HasAttachments>"}, {"<t:Attachments>"}},
      {"only hidden attachments: listed, HasAttachments false", [](GWItem& i) { i.attachments.resize(2); }, anna,
       {"<t:HasAttachments>false</t:HasAttachments>", "<t:Attachments>"}, {}},
      {"no TO recipients: the To line", [](GWItem& i) { i.recipients.erase(i.recipients.begin()); }, anna,
       {"<t:DisplayTo>Anna</t:DisplayTo>"}, {"<t:ToRecipients>"}},
      {"lower-case kind counts", [](GWItem& i) { i.recipients = {{"", "x@y", "to"}, {"Zed", "z@y", "TO"}}; }, anna,
       {"<t:DisplayTo>x@y; Zed</t:DisplayTo>"}, {}},
      {"standard priority", [](GWItem& i) { i.priority = "Standard"; }, anna, {"<t:Importance>Normal</t:Importance>"}, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // A new item for each row, so changes do not carry over to the next.
    GWItem changed = item();
    c.change(changed);
    std::string xml = service(c.owner).messageXML(changed, std::nullopt, EWSShape(), true);
    for (const auto& piece : c.present) EXPECT_TRUE(has(xml, piece)) << c.name << ": " << piece << "\n" << xml;
    for (const auto& piece : c.absent) EXPECT_FALSE(has(xml, piece)) << c.name << ": " << piece;
  }
}

// With content given, Size is the length of the content, here 0, and not the 99 the attachment
// claims. Empty content still writes an empty Content element.
TEST(EWSMessageWriter, AttachmentWithContent) {
  GWAttachment attachment{"a9", "leer.txt", "text/plain", 99, false, std::nullopt};
  std::string content;
  EXPECT_EQ(attachmentXML(attachment, &content),
            "<t:FileAttachment><t:AttachmentId Id=\"" + EWSId::encode("A", "a9") +
                "\"/><t:Name>leer.txt</t:Name><t:ContentType>text/plain</t:ContentType><t:Size>0</t:Size>"
                "<t:IsInline>false</t:IsInline><t:Content></t:Content></t:FileAttachment>");
}

// A state must survive encode and decode unchanged. Damaged parts are dropped one by one where the
// rest is usable, and a text that cannot be used at all reads as a default state.
TEST(ItemSyncStateTest, TextForms) {
  ItemSyncState state;
  state.items = {{"a:1", true}, {"b:1", false}};
  state.backfilled = {"c:1"};
  state.backfillBefore = *GWDate::parse("2024-05-01T08:30:00Z");
  EXPECT_EQ(ItemSyncState::decode(state.encode()), state);
  auto json = base64Decode(state.encode());
  ASSERT_TRUE(json);
  // The cursor is written as seconds since the start of 2001: 1714552200 in Unix time less
  // 978307200 gives 736245000.
  EXPECT_TRUE(has(*json, "\"backfillBefore\":7.36245E8")) << *json;  // 2024-05-01T08:30:00Z

  // Every cursor a mail date can give comes back, up to both ends of what a TimePoint holds, and
  // the writer never writes one the reader refuses.
  for (const char* date :
       {"1677-09-23T00:00:00Z", "1700-01-01T00:00:00Z", "2250-01-01T12:00:00Z", "2262-04-09T23:59:59Z"}) {
    ItemSyncState far = state;
    far.backfillBefore = GWDate::parse(date);
    // Without this check a date that failed to parse would leave both sides without a cursor, and
    // the comparison would pass for nothing.
    ASSERT_TRUE(far.backfillBefore) << date;
    EXPECT_EQ(ItemSyncState::decode(far.encode()), far) << date;
  }
  // At the very ends just the presence of the cursor is required, not the exact value.
  for (TimePoint end : {TimePoint::min(), TimePoint::max()}) {
    ItemSyncState far = state;
    far.backfillBefore = end;
    EXPECT_TRUE(ItemSyncState::decode(far.encode()).backfillBefore);
  }
  // A cursor that is no date reads as none; the rest of the state stays.
  ItemSyncState noCursor = state;
  noCursor.backfillBefore.reset();
  // The two middle numbers lie just outside what 64-bit nanoseconds around 1970 can hold, about
  // -1.02e10 to 8.2e9 in seconds since 2001. The others are far too large, a string and a null.
  for (const char* before : {"1e300", "-1.1e10", "9.3e9", "\"gestern\"", "null"}) {
    std::string json = R"({"items":{"a:1":true,"b:1":false},"backfilled":["c:1"],"backfillDone":false,)"
                       R"("backfillBefore":)" +
                       std::string(before) + "}";
    EXPECT_EQ(ItemSyncState::decode(base64Encode(json)), noCursor) << before;
  }

  // The floor and the stop with their ties come back; a state written before they were kept
  // reads without them (see noCursor above), and so does one whose dates are no dates.
  ItemSyncState gap = state;
  // The beginning is an ordinary value to the text form and must not come back as a missing floor.
  gap.floor = ItemSyncState::beginning();
  gap.floorTies = {"d:1"};
  gap.stop = *GWDate::parse("2024-04-01T00:00:00Z");
  gap.stopTies = {"e:1", "f:1"};
  EXPECT_EQ(ItemSyncState::decode(gap.encode()), gap);
  // A floor without ties is valid and must not be dropped along with its empty list.
  gap.floorTies.clear();
  EXPECT_EQ(ItemSyncState::decode(gap.encode()), gap);
  // Ties mean nothing without their date: when floor or stop cannot be read, its list goes too,
  // which is why the result equals noCursor.
  std::string noDates = R"({"items":{"a:1":true,"b:1":false},"backfilled":["c:1"],"backfillDone":false,)"
                        R"("floor":"gestern","floorTies":["d:1"],"stop":null,"stopTies":["e:1"]})";
  EXPECT_EQ(ItemSyncState::decode(base64Encode(noDates)), noCursor);

  // The older form is a bare object of id to flag, without an items member around it.
  ItemSyncState older;
  older.items = {{"x", true}};
  EXPECT_EQ(ItemSyncState::decode(base64Encode("{\"x\":true}")), older);

  // Decoding is strict: even a leading space or a trailing newline makes the text unusable. None
  // of these may throw.
  const char* fresh[] = {"", "not base64!", " e30=", "e30=\n", "bnVsbA==" /* null */};
  for (const char* text : fresh) EXPECT_EQ(ItemSyncState::decode(std::string_view(text)), ItemSyncState()) << text;
  EXPECT_EQ(ItemSyncState::decode(std::nullopt), ItemSyncState());
}

// Each limit is tested on both sides where it can be: exactly at the bound the state is kept, one
// more and the whole state is given up, not cut down to size.
TEST(ItemSyncStateTest, ForgedStatesBeyondTheBoundsReadAsFresh) {
  // `count` ids as a JSON list, or as an object of id to false.
  const auto ids = [](std::size_t count, bool asObject) {
    // A count of 2 gives ["0","1"] or {"0":false,"1":false}. The ids are distinct, so an object
    // really has count members.
    std::string out(asObject ? "{" : "[");
    for (std::size_t i = 0; i < count; ++i)
      out += (i ? ",\"" : "\"") + std::to_string(i) + (asObject ? "\":false" : "\"");
    return out + (asObject ? "}" : "]");
  };
  // Floor and stop are always set, because ties without their date would be dropped and their
  // bound not tested. The dates also keep an accepted state with no items from equalling a default
  // one.
  const auto state = [](const std::string& items, const std::string& tieKey, const std::string& ties) {
    std::string json = R"({"items":)" + items + R"(,"backfilled":[],"backfillDone":false,"backfillBefore":7.3E8,)" +
                       R"("floor":7.3E8,"stop":7.2E8)";
    if (!tieKey.empty()) json += ",\"" + tieKey + "\":" + ties;
    return base64Encode(json + "}");
  };
  // Taken from the class, so the rows follow when a bound changes.
  const std::size_t items = ItemSyncState::maxItems, ties = ItemSyncState::maxTies;
  struct Case {
    std::string what;
    std::string text;
    bool fresh;
  };
  // The row with all lists full shows that the bounds on text length and number of values leave
  // room for the largest permitted state.
  std::vector<Case> cases = {
      {"known mails at the bound", state(ids(items, true), "", ""), false},
      {"known mails beyond it", state(ids(items + 1, true), "", ""), true},
      {"the older form beyond it", base64Encode(ids(items + 1, true)), true},
      {"a text beyond the bound", state("{\"" + std::string(ItemSyncState::maxText, 'x') + "\":true}", "", ""), true},
      {"every list at its bound",
       base64Encode(R"({"items":)" + ids(items, true) + R"(,"backfilled":)" + ids(ties, false) +
                    R"(,"backfillDone":false,"backfillBefore":7.3E8,"floor":7.3E8,"floorTies":)" + ids(ties, false) +
                    R"(,"stop":7.2E8,"stopTies":)" + ids(ties, false) + "}"),
       false},
      // Refused before it is parsed: more values than a state within the bounds can hold.
      {"a member not read with more values than that", state("{}", "padding", ids(items + 3 * ties + 16, false)), true},
  };
  // Gives each of the three lists its own pair of rows, so a bound missing on just one of them is
  // noticed.
  for (const char* key : {"backfilled", "floorTies", "stopTies"}) {
    cases.push_back({std::string(key) + " at the bound", state("{}", key, ids(ties, false)), false});
    cases.push_back({std::string(key) + " beyond it", state("{}", key, ids(ties + 1, false)), true});
  }
  // Fresh means equal to a default state, so a row expecting false needs something in it that
  // differs from the default.
  for (const Case& c : cases) EXPECT_EQ(ItemSyncState::decode(c.text) == ItemSyncState(), c.fresh) << c.what;
}

}  // namespace
}  // namespace kw
