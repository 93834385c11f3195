// The GroupWise model readers on small answers, hostile ones included: nothing a POA sends may
// make a reader fail, only fall back to defaults or give no value.
#include "groupwise/item_writing.hpp"
#include "groupwise/models.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kw {
namespace {

using namespace std::chrono;

// Parses `xml` inside a root that binds the prefixes GroupWise uses; returns the first element.
std::shared_ptr<const XMLNode> element(const std::string& xml) {
  // The default namespace covers the unprefixed elements of the snippets, while the bound `types`
  // and `xsi` prefixes let a snippet use `xsi:type='types:Mail'` without declaring anything
  // itself.
  auto root = XMLNode::parse(
      "<r xmlns='http://schemas.novell.com/2005/01/GroupWise/methods' "
      "xmlns:types='http://schemas.novell.com/2005/01/GroupWise/types' "
      "xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>" +
      xml + "</r>");
  // Uses the aliasing constructor: the pointer leads to the first child but shares ownership of
  // the root, so the whole tree lives as long as the element is held. Without a child it points to
  // nothing, so a caller that dereferences the result must pass at least one element. In
  // `read(*element(...))` the tree is gone after that statement, so whatever the tests look at
  // later must be held by the model itself.
  return std::shared_ptr<const XMLNode>(root, root->children.empty() ? nullptr : root->children[0]);
}

// `sys_days` counts from midnight UTC, so no time zone enters here. The date is not checked, so
// callers pass valid ones.
TimePoint utc(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return TimePoint(sys_days(year(y) / month(m) / day(d))) + hours(h) + minutes(mi) + seconds(s);
}

// CTest runs this binary with TZ=Europe/Berlin.
class GroupWiseModels : public testing::Test {};

// Local midnight in Berlin of a summer day is 22:00 UTC the day before.
const TimePoint berlinMay1 = utc(2024, 4, 30, 22);

// A moment needs its own zone, either `Z` or an offset, because a text without one could only be
// read by guessing. That is why a plain day and both zoneless date-times are expected to give
// nothing.
TEST_F(GroupWiseModels, DateTimesReadInThreeFormsOnly) {
  struct Case {
    const char* text;
    std::optional<TimePoint> expected;
  };
  // An offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00. Digits after the point are a
  // decimal fraction and not a count of milliseconds, so `.5` is 500 ms and `.250` is 250 ms. A
  // point without digits spoils the whole text, and so do days, months, hours or offsets out of
  // range.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", utc(2024, 5, 1, 10)},
      {"2024-05-01T10:00:00+02:00", utc(2024, 5, 1, 8)},
      {"2024-05-01T10:00:00.250+02:00", utc(2024, 5, 1, 8) + milliseconds(250)},
      {"2024-05-01T10:00:00.5Z", utc(2024, 5, 1, 10) + milliseconds(500)},
      {"20240501T100000Z", utc(2024, 5, 1, 10)},
      {"2024-05-01", std::nullopt},
      {"20240501T100000", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {" 2024-05-01T10:00:00Z", std::nullopt},  // callers trim
      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00+25:00", std::nullopt},
      {"20241301T100000Z", std::nullopt},
      {"9999999999-05-01T10:00:00Z", std::nullopt},
      // Beyond what a moment can hold (about 1677 to 2262): no date rather than an overflow.
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"99991231T235959Z", std::nullopt},
      {"0001-01-01T00:00:00.5+01:00", std::nullopt},
      {"2262-04-08T23:59:59Z", utc(2262, 4, 8, 23, 59, 59)},
      {"", std::nullopt},
      {"gestern", std::nullopt},
  };
  // Two empty optionals compare equal, so one comparison covers accepted and refused texts alike.
  // The text is printed because many rows share the same empty expectation.
  for (const auto& c : cases) EXPECT_EQ(GWDate::parse(c.text), c.expected) << c.text;
}

// The reader cuts the text after ten characters and takes them as a calendar day, so a time and a
// `Z` behind the day have no influence. The expected moments hold only in Berlin's time zone.
TEST_F(GroupWiseModels, DaysAreLocalMidnightOfTheFirstTenCharacters) {
  struct Case {
    const char* text;
    std::optional<TimePoint> expected;
  };
  // The January row guards the change of offset: in winter Berlin is one hour ahead of UTC, so
  // midnight is 23:00 the day before, against 22:00 in May. `2024-5-1` lacks the leading zeros,
  // 2023 has no 29 February, and the years 9999 and 0 lie outside what a moment can hold.
  const Case cases[] = {
      {"2024-05-01", berlinMay1},
      {"2024-05-01T10:00:00Z", berlinMay1},
      {"2024-01-15", utc(2024, 1, 14, 23)},
      {"2024-5-1", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"9999-12-31", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"", std::nullopt},
      {"Mai", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GWAppointmentFields::day(c.text), c.expected) << c.text;
}

// A missing id, a blank one and an empty one count as the same thing. An item without id could not
// be asked for again, so the reader gives none at all instead of one with an empty id.
TEST_F(GroupWiseModels, ItemWithoutUsableIdGivesNoItem) {
  for (const char* xml : {"<item><subject>x</subject></item>", "<item><id> \n\t</id></item>", "<item><id/></item>"}) {
    EXPECT_FALSE(GWItem::read(*element(xml))) << xml;
    // Nor does the answer to a create name a created item.
    EXPECT_FALSE(gw::createdID(*element(xml))) << xml;
  }
  // The surrounding blanks are trimmed off, so the id can go back into a later request as it is.
  EXPECT_EQ(gw::createdID(*element("<item><id> a@b </id></item>")), "a@b");
}

// The attribute is split at its colons and the last piece that is not empty counts.
// `a::PhoneMessage:` has the pieces "a", "", "PhoneMessage" and "", which gives "PhoneMessage". A
// lone `:` has no usable piece and falls back to "Mail", as a missing attribute does.
TEST_F(GroupWiseModels, ItemTypeIsTheLastPieceOfXsiType) {
  struct Case {
    const char* attribute;
    const char* type;
  };
  const Case cases[] = {
      {"", "Mail"},
      {" xsi:type=''", "Mail"},
      {" xsi:type=':'", "Mail"},
      {" xsi:type='types:Appointment'", "Appointment"},
      {" xsi:type='Task'", "Task"},
      {" xsi:type='a::PhoneMessage:'", "PhoneMessage"},
  };
  for (const auto& c : cases) {
    // The attribute texts bring their own leading blank, so the empty one leaves a plain `<item>`.
    auto item = GWItem::read(*element(std::string("<item") + c.attribute + "><id>1</id></item>"));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->type, c.type) << c.attribute;
  }
}

// Good and broken fields stand side by side in one item, which shows that a field that cannot be
// read costs only itself and leaves its neighbours intact.
TEST_F(GroupWiseModels, ItemFieldsAndTheirDefaults) {
  auto item = GWItem::read(*element(R"(<item xsi:type="types:Mail">
      <id> 4711@Mailbox:1.abc </id>
      <subject>  Gruß  </subject>
      <delivered>2024-05-01T10:00:00Z</delivered>
      <created>kaputt</created>
      <distribution>
        <from><displayName>Anna Berg</displayName><email>anna@example.org</email></from>
        <to>Bob</to>
        <recipients>
          <recipient><displayName>Bob</displayName><email>bob@example.org</email></recipient>
          <recipient><email>carl@example.org</email><distType>CC</distType></recipient>
        </recipients>
      </distribution>
      <status><read>0</read><opened> TRUE </opened></status>
      <hasAttachment>1</hasAttachment>
      <size>12k</size>
    </item>)"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, "4711@Mailbox:1.abc");
  EXPECT_EQ(item->subject, "Gruß");
  EXPECT_EQ(item->delivered, utc(2024, 5, 1, 10));
  // `kaputt` is no date, so the field stays without a value and the item is still read.
  EXPECT_FALSE(item->created);
  EXPECT_EQ(item->fromName, "Anna Berg");
  EXPECT_EQ(item->fromEmail, "anna@example.org");
  EXPECT_EQ(item->toLine, "Bob");
  // `<read>0</read>` does not settle the matter: the item counts as read because `opened` is true.
  // The flag is recognised despite its blanks and capitals.
  EXPECT_TRUE(item->isRead);
  EXPECT_TRUE(item->hasAttachment);
  // The figure is taken whole or not at all: `12k` gives 0 and not 12.
  EXPECT_EQ(item->size, 0);
  EXPECT_EQ(item->priority, "Standard");
  ASSERT_EQ(item->recipients.size(), 2u);
  // A recipient without `distType` is a direct one.
  EXPECT_EQ(item->recipients[0].kind, "TO");
  // A missing display name stays empty. The address is not put in its place, so code that shows
  // recipients must handle an empty name.
  EXPECT_EQ(item->recipients[1].name, "");
  EXPECT_EQ(item->recipients[1].kind, "CC");
  EXPECT_FALSE(item->appointment);
  EXPECT_FALSE(item->task);
}

// Containers marked as deleted no longer count as places where the item is filed. With the
// calendar entry deleted and only the trash left, the item is in the trash, and so it is when no
// live container remains at all. A live container such as `anna.mailbox` keeps it out. An empty
// container element names no place and is passed over.
TEST_F(GroupWiseModels, AnItemLiesInTheTrashWhenFiledNowhereElse) {
  const struct {
    std::string containers;
    bool inTrash;
  } cases[] = {
      {"", false},  // GroupWise named no folder: nothing to go by
      {"<container>anna.calendar</container>", false},
      {"<container> anna.trash </container>", true},
      {"<container deleted=\"2025-03-01T10:00:00Z\">anna.calendar</container><container>anna.trash</container>", true},
      {"<container deleted=\"2025-03-01T10:00:00Z\">anna.calendar</container>", true},
      {"<container deleted=\"2025-03-01T10:00:00Z\">anna.calendar</container><container>anna.mailbox</container>",
       false},
      {"<container></container><container>anna.trash</container>", true},
  };
  for (const auto& c : cases) {
    auto item = GWItem::read(*element("<item><id>a1</id>" + c.containers + "</item>"));
    ASSERT_TRUE(item) << c.containers;
    // The trash folder's id comes from the caller, since the item knows only the ids of its
    // containers and not which of them is the trash.
    EXPECT_EQ(item->liesInTrash("anna.trash"), c.inTrash) << c.containers;
  }
}

// Sizes and counts go into EWS elements of 32-bit ints, which a negative or larger figure from
// the POA would make invalid.
TEST_F(GroupWiseModels, SizesAreDecimalWithSignClampedToWhatEWSShows) {
  // Text that is no plain decimal number gives 0, as do hexadecimal, an exponent and a double
  // sign. A readable number is then held between 0 and 2147483647.
  struct Case {
    const char* size;
    std::int64_t expected;
  };
  // clang-format off
  const Case cases[] = {{"42", 42},     {"+42", 42}, {" -7 ", 0},  {"12k", 0},   {"", 0}, {"+-1", 0},
                        {"0x10", 0},    {"1e3", 0},  {"99999999999999999999999", 0},
                        {"2147483647", INT32_MAX}, {"3000000000", INT32_MAX}, {"9223372036854775807", INT32_MAX}};
  // clang-format on
  for (const auto& c : cases) {
    auto item = GWItem::read(*element(std::string("<item><id>1</id><size>") + c.size + "</size></item>"));
    ASSERT_TRUE(item);
    // The two kinds of large number end differently. 9223372036854775807 still fits 64 bits, so it
    // is read and cut down to INT32_MAX. The long run of nines does not fit, counts as unreadable
    // and gives 0.
    EXPECT_EQ(item->size, c.expected) << c.size;
  }
}

// The same data can stand directly in the item and again under `distribution`. The item's own
// elements win, and `distribution` serves only where they are missing.
TEST_F(GroupWiseModels, ItemSenderAndToLinePreferTheItemsOwnElements) {
  auto item = GWItem::read(*element(
      "<item><id>1</id><from><displayName>Own</displayName></from><to>Direct</to>"
      "<distribution><from><displayName>Dist</displayName><email>d@x</email></from><to>Other</to></distribution></item>"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->fromName, "Own");
  // The own `from` has no address, and the one under `distribution` is not borrowed. Filling the
  // gap would join the name of one sender to the address of another.
  EXPECT_EQ(item->fromEmail, "");
  EXPECT_EQ(item->toLine, "Direct");
}

// The message has seven parts without children, and six are expected: `<part/>` has neither data
// nor id and is dropped. The multipart element gives no entry of its own but is replaced in place
// by its two children, so document order is kept. Text directly in the message belongs to no part.
TEST_F(GroupWiseModels, BodyPartsAreTheLeavesOfTheMessage) {
  auto item = GWItem::read(*element(R"(<item><id>1</id><message>
      ignored text
      <part contentType="text/plain">SGVsbG8gV2VsdA==</part>
      <part id="ref-1" contentType="text/html"/>
      <part/>
      <part>Hello</part>
      <part contentType="multipart/alternative">
        <part contentType="text/plain">YQ==</part>
        <part contentType="text/html">Yg==</part>
      </part>
      <part contentType="text/plain">  S G V s
        bG8=  </part>
    </message></item>)"));
  ASSERT_TRUE(item);
  const auto& parts = item->bodyParts;
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[0].data, "Hello Welt");
  EXPECT_FALSE(parts[0].reference);
  EXPECT_EQ(parts[1].data, "");
  // A part with an id and no content keeps the id as a reference, which tells later code that the
  // content has to be fetched separately. A part with data of its own has no reference.
  EXPECT_EQ(parts[1].reference, "ref-1");
  EXPECT_EQ(parts[1].contentType, "text/html");
  EXPECT_EQ(parts[2].data, "Hello");  // not Base64 of whole groups: its own bytes
  // The part named no content type, and plain text is assumed.
  EXPECT_EQ(parts[2].contentType, "text/plain");
  EXPECT_EQ(parts[3].data, "a");
  EXPECT_EQ(parts[4].data, "b");
  EXPECT_EQ(parts[5].data, "Hello");  // characters outside the alphabet are skipped
}

// A walk that called itself once per level would exhaust the stack at this depth. Parsing the
// text, reading the parts and freeing the tree all have to manage without such recursion for this
// test to pass.
TEST_F(GroupWiseModels, PartsNestedDeeperThanAnyStackAreRead) {
  const int depth = 300000;
  std::string xml = "<item><id>1</id><message>";
  for (int i = 0; i < depth; ++i) xml += "<part>";
  // This text lies in the innermost part, the only one of the chain without children, so 300000
  // levels give a single body part.
  xml += "YQ==";
  for (int i = 0; i < depth; ++i) xml += "</part>";
  // A sibling after the deep chain shows that the walk finds its way back to the top and goes on
  // there.
  xml += "<part>Yg==</part></message></item>";
  auto item = GWItem::read(*element(xml));
  ASSERT_TRUE(item);
  ASSERT_EQ(item->bodyParts.size(), 2u);
  EXPECT_EQ(item->bodyParts[0].data, "a");
  EXPECT_EQ(item->bodyParts[1].data, "b");
}

// The choice goes by content type and not by position: HTML wins wherever it stands, plain text
// comes second, and an empty part is treated as if it were absent.
TEST_F(GroupWiseModels, BodyPrefersNonEmptyHtmlThenPlain) {
  // Fills the parts directly, without XML, so that only the choice made by `body()` is tested. The
  // item ends with the call, so the body returned must not point into it.
  auto withParts = [](std::vector<GWBodyPart> parts) {
    GWItem item;
    item.bodyParts = std::move(parts);
    return item.body();
  };
  // The content type is compared without regard to case, and the parameter after the semicolon
  // does not stand in the way.
  auto html = withParts({{"text/plain", "plain", {}}, {"TEXT/HTML; charset=utf-8", "<b>x</b>", {}}});
  ASSERT_TRUE(html);
  EXPECT_TRUE(html->html);
  EXPECT_EQ(html->text, "<b>x</b>");

  auto plain = withParts({{"text/html", "", {}}, {"text/plain", "plain", {}}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->html);
  EXPECT_EQ(plain->text, "plain");

  // The declared charset is not used for converting. The bytes FC and DF are no valid UTF-8 here,
  // so each is replaced by U+FFFD, which is EF BF BD in UTF-8. Text leaving `body()` can then go
  // into XML.
  auto repaired = withParts({{"text/plain; charset=iso-8859-1", "Gr\xFC\xDF", {}}});
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->text, "Gr\xEF\xBF\xBD\xEF\xBF\xBD");

  // A PDF is no body and the plain part is empty, so there is no body at all, which differs from a
  // body with empty text.
  EXPECT_FALSE(withParts({{"application/pdf", "%PDF", {}}, {"text/plain", "", {}}}));
}

// Five elements give four attachments, because the one without id could not be fetched and is left
// out. The readers keep the hidden HTML copy in the list, and only `visibleAttachments()` filters
// it.
TEST_F(GroupWiseModels, AttachmentsAndTheHiddenHtmlCopy) {
  auto item = GWItem::read(*element(R"(<item><id>1</id><attachments>
      <attachment><id>a1</id><name>TEXT.HTM</name><contentType>text/html</contentType><size>10</size></attachment>
      <attachment><id>a2</id><name>text.htm</name><contentType>text/html</contentType><contentId>cid1</contentId></attachment>
      <attachment><name>no id</name></attachment>
      <attachment><id>a3</id><name></name><contentType/><length>77</length><hidden>true</hidden></attachment>
      <attachment><id>a4</id><size>x</size><length>5</length></attachment>
    </attachments></item>)"));
  ASSERT_TRUE(item);
  ASSERT_EQ(item->attachments.size(), 4u);
  // a3 is the fourth element with an id in the XML's numbering of five, but it sits at index 2
  // because the entry without id before it was dropped.
  const auto& a3 = item->attachments[2];
  EXPECT_EQ(a3.name, "Anhang");
  // A content type that is present but empty stays empty. Only a missing element brings the
  // default, as a4 shows.
  EXPECT_EQ(a3.contentType, "");
  // `length` stands in where `size` is missing altogether.
  EXPECT_EQ(a3.size, 77);
  EXPECT_TRUE(a3.hidden);
  const auto& a4 = item->attachments[3];
  EXPECT_EQ(a4.contentType, "application/octet-stream");
  EXPECT_EQ(a4.size, 0);  // "size" is there, so "length" is not looked at
  EXPECT_EQ(item->attachments[1].contentID, "cid1");

  // Only a1 drops out: it is an HTML file called text.htm in any case of letters, and it has no
  // content id. a2 has one and stays. a3 stays too, although its `hidden` flag is set.
  auto visible = item->visibleAttachments();
  ASSERT_EQ(visible.size(), 3u);
  EXPECT_EQ(visible[0].id, "a2");
}

TEST_F(GroupWiseModels, AppointmentDetails) {
  struct Case {
    const char* name;
    const char* fields;
    // Without a start there are no appointment details at all, and the end is then not looked at.
    std::optional<TimePoint> start, end;
  };
  // The start decides whether there is an appointment, and the end only adjusts to it. An all-day
  // one without end lasts 24 hours. A timed one whose end is missing, unreadable or before the
  // start ends when it starts: start 10:00 and end 09:00 give 10:00 for both, so no duration is
  // negative.
  const Case cases[] = {
      {"all-day without end", "<allDayEvent>1</allDayEvent><startDay>2024-05-01</startDay>", berlinMay1,
       berlinMay1 + hours(24)},
      {"all-day read only from days", "<allDayEvent>1</allDayEvent><startDate>2024-05-01T10:00:00Z</startDate>",
       std::nullopt, std::nullopt},
      {"timed, end before start", "<startDate>2024-05-01T10:00:00Z</startDate><endDate>2024-05-01T09:00:00Z</endDate>",
       utc(2024, 5, 1, 10), utc(2024, 5, 1, 10)},
      {"timed, end equal start", "<startDate>2024-05-01T10:00:00Z</startDate><endDate>2024-05-01T10:00:00Z</endDate>",
       utc(2024, 5, 1, 10), utc(2024, 5, 1, 10)},
      {"timed", "<startDate>20240501T100000Z</startDate><endDate>2024-05-01T11:30:00Z</endDate>", utc(2024, 5, 1, 10),
       utc(2024, 5, 1, 11, 30)},
      {"garbage start", "<startDate>2024-05-01 10:00</startDate>", std::nullopt, std::nullopt},
      {"garbage end", "<startDate>2024-05-01T10:00:00Z</startDate><endDate>nie</endDate>", utc(2024, 5, 1, 10),
       utc(2024, 5, 1, 10)},
  };
  for (const auto& c : cases) {
    auto item = GWItem::read(
        *element(std::string("<item xsi:type='types:Appointment'><id>1</id>") + c.fields + "</item>"));
    ASSERT_TRUE(item) << c.name;
    ASSERT_EQ(item->appointment.has_value(), c.start.has_value()) << c.name;
    // Skips the rows without details, where both the item's appointment and the expected moments
    // are empty and must not be dereferenced.
    if (!c.start) continue;
    EXPECT_EQ(item->appointment->start, *c.start) << c.name;
    EXPECT_EQ(item->appointment->end, *c.end) << c.name;
  }
}

TEST_F(GroupWiseModels, AppointmentTextFieldsAndFlags) {
  // Each call gets a readable start, since without one there would be no details to look at. An
  // item that could not be read and an item without details both come back empty, so one assertion
  // at the caller covers both.
  auto read = [](const std::string& fields) {
    auto item = GWItem::read(
        *element("<item xsi:type='types:Appointment'><id>1</id><startDate>2024-05-01T10:00:00Z"
                 "</startDate>" +
                 fields + "</item>"));
    return item ? item->appointment : std::nullopt;
  };
  auto defaults = read("");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->acceptLevel, "Busy");
  EXPECT_FALSE(defaults->recurrenceKey);
  EXPECT_FALSE(defaults->iCalID);
  EXPECT_FALSE(defaults->allDay);

  // Every field here is present but says little. An empty `acceptLevel` stays empty instead of
  // turning into "Busy", which stands only for a missing element. A recurrence key of 0 means no
  // recurrence, a blank iCal id means none, and `yes` is not accepted as true.
  auto set = read(
      "<acceptLevel/><recurrenceKey>0</recurrenceKey><iCalId> </iCalId><place> Raum 1 </place>"
      "<source>received</source><status><accepted>true</accepted><declined>yes</declined></status>");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->acceptLevel, "");
  EXPECT_FALSE(set->recurrenceKey);
  EXPECT_FALSE(set->iCalID);
  EXPECT_EQ(set->place, "Raum 1");
  EXPECT_EQ(set->source, "received");
  EXPECT_TRUE(set->accepted);
  EXPECT_FALSE(set->declined);

  auto recurring = read("<recurrenceKey>77</recurrenceKey><iCalId>uid-1</iCalId>");
  ASSERT_TRUE(recurring);
  EXPECT_EQ(recurring->recurrenceKey, "77");
  EXPECT_EQ(recurring->iCalID, "uid-1");

  // Case matters for the type that brings appointment details.
  auto lower = GWItem::read(
      *element("<item xsi:type='types:appointment'><id>1</id>"
               "<startDate>2024-05-01T10:00:00Z</startDate></item>"));
  // The item itself is read as usual, and only the details are missing.
  ASSERT_TRUE(lower);
  EXPECT_FALSE(lower->appointment);
}

// Each date is tried as a day first and as a moment second, so the form of the text decides
// whether the time of day survives.
TEST_F(GroupWiseModels, TaskDetails) {
  auto item = GWItem::read(*element(
      "<item xsi:type='types:Task'><id>1</id><startDate>2024-05-01T10:00:00Z</startDate>"
      "<dueDate>20240502T100000Z</dueDate><taskPriority> a1 </taskPriority><status><completed>1</completed></status></item>"));
  ASSERT_TRUE(item);
  ASSERT_TRUE(item->task);
  // The first ten characters are `2024-05-01`, a valid day, so 10:00 is lost and local midnight
  // remains.
  EXPECT_EQ(item->task->start, berlinMay1);  // the day reading wins
  // Here the first ten characters are `20240502T1`, which is no day, so the text is read as a
  // moment and keeps its 10:00.
  EXPECT_EQ(item->task->due, utc(2024, 5, 2, 10));
  EXPECT_EQ(item->task->priority, "a1");
  EXPECT_TRUE(item->task->completed);

  auto own = GWItem::read(
      *element("<item xsi:type='types:Task'><id>1</id><completed>0</completed>"
               "<status><completed>1</completed></status><dueDate>bald</dueDate></item>"));
  ASSERT_TRUE(own && own->task);
  // The task's own `completed` wins over the one in `status`, even though it says no. A rule that
  // took either flag would report the task as done.
  EXPECT_FALSE(own->task->completed);
  EXPECT_FALSE(own->task->due);
  EXPECT_FALSE(own->task->start);
}

// Only the first character counts, without regard to case: A is high, C is low, and anything else,
// no priority included, is normal.
TEST_F(GroupWiseModels, TaskImportanceFromThePrioritysFirstCharacter) {
  struct Case {
    const char* priority;
    const char* importance;
  };
  // The first character is a whole Unicode character and not a byte. Á is not A and stays normal.
  // The last row is U+1E9A, a single small letter whose full upper-case form starts with a plain
  // A, so it counts as high.
  const Case cases[] = {{"a1", "High"},   {"A", "High"},  {"C2", "Low"},    {"c", "Low"},
                        {"B1", "Normal"}, {"", "Normal"}, {"Á1", "Normal"}, {"\xE1\xBA\x9A", "High"}};
  for (const auto& c : cases) {
    GWTaskFields task;
    task.priority = c.priority;
    EXPECT_EQ(task.importance(), c.importance) << c.priority;
  }
}

// The folder type is compared without regard to case. A missing type, or one with no class of its
// own such as the trash, gives the class for mail.
TEST_F(GroupWiseModels, FoldersAndTheirClasses) {
  struct Case {
    const char* xml;
    const char* folderClass;
    bool calendar;
  };
  // In the second row the mere presence of `calendarAttribute`, though empty, makes a calendar of
  // a folder whose type says Mailbox.
  const Case cases[] = {
      {"<folder><id>1</id><folderType>Calendar</folderType></folder>", "IPF.Appointment", true},
      {"<folder><id>1</id><folderType>Mailbox</folderType><calendarAttribute/></folder>", "IPF.Appointment", true},
      {"<folder><id>1</id><folderType>trash</folderType></folder>", "IPF.Note", false},
      {"<folder><id>1</id><folderType>Contacts</folderType></folder>", "IPF.Contact", false},
      {"<folder><id>1</id><folderType>checklist</folderType></folder>", "IPF.Task", false},
      {"<folder><id>1</id><folderType>notes</folderType></folder>", "IPF.StickyNote", false},
      {"<folder><id>1</id><folderType>contactbook</folderType></folder>", "IPF.Contact", false},
      {"<folder><id>1</id></folder>", "IPF.Note", false},
  };
  for (const auto& c : cases) {
    auto folder = GWFolder::read(*element(c.xml));
    ASSERT_TRUE(folder) << c.xml;
    EXPECT_EQ(folder->ewsFolderClass(), c.folderClass) << c.xml;
    EXPECT_EQ(folder->isCalendar, c.calendar) << c.xml;
  }
}

TEST_F(GroupWiseModels, FolderFields) {
  auto folder = GWFolder::read(
      *element("<folder xsi:type='types:SystemFolder'><id> f1 </id><name>Posteingang</name><parent></parent>"
               "<count>n/a</count><unreadCount>+3</unreadCount></folder>"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->id, "f1");
  EXPECT_EQ(folder->objectType, "SystemFolder");
  EXPECT_FALSE(folder->parent);
  // An unreadable count gives no value, unlike an item's size, which falls back to 0. Callers can
  // thus tell an unknown count from an empty folder.
  EXPECT_FALSE(folder->count);
  EXPECT_EQ(folder->unreadCount, 3);

  auto plain = GWFolder::read(
      *element("<folder><id>f2</id><parent>f1</parent><count>99999999999999999999</count></folder>"));
  ASSERT_TRUE(plain);
  // The object type falls back to "Folder" when the element carries no `xsi:type`.
  EXPECT_EQ(plain->objectType, "Folder");
  EXPECT_EQ(plain->parent, "f1");
  // Too large for 64 bits, so it counts as unreadable and is not cut down.
  EXPECT_FALSE(plain->count);
  auto odd = GWFolder::read(
      *element("<folder><id>f3</id><count>-5</count><unreadCount>99999999999</unreadCount></folder>"));
  ASSERT_TRUE(odd);
  // A number that can be read is held within the range of 32-bit ints: -5 becomes 0 and
  // 99999999999 becomes 2147483647.
  EXPECT_EQ(odd->count, 0);
  EXPECT_EQ(odd->unreadCount, INT32_MAX);
  EXPECT_FALSE(GWFolder::read(*element("<folder><name>x</name></folder>")));
}

// These folders are built without asking the POA. The test refers to them by position, so adding
// or reordering one means changing the indexes here.
TEST_F(GroupWiseModels, VirtualFolders) {
  auto folders = GWFolder::virtualFolders("root");
  ASSERT_EQ(folders.size(), 8u);
  EXPECT_EQ(folders[0].id, "kestrowin-virtual:junkmail");
  EXPECT_EQ(folders[0].name, "Junk-Mail");
  EXPECT_EQ(folders[6].name, "Empfängercache");
  // This class comes from the folder type like the others, but is narrower than the plain contact
  // class.
  EXPECT_EQ(folders[6].ewsFolderClass(), "IPF.Contact.RecipientCache");
  EXPECT_EQ(folders[7].folderType, "archivemsgfolderroot");
  for (const auto& folder : folders) {
    EXPECT_EQ(folder.parent, "root");
    EXPECT_EQ(folder.objectType, "VirtualFolder");
    // The counts are a definite zero, not unknown as for a folder whose count could not be read.
    EXPECT_EQ(folder.count, 0);
    EXPECT_EQ(folder.unreadCount, 0);
  }
  EXPECT_EQ(folders[1].ewsFolderClass(), "IPF.Note");
}

TEST_F(GroupWiseModels, AddressBooks) {
  auto book = GWAddressBook::read(
      *element("<book><id>b1</id><name>Kontakte</name><isPersonal>true</isPersonal></book>"));
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->personal);
  // A flag that is missing reads as false.
  EXPECT_FALSE(book->frequent);
  EXPECT_FALSE(GWAddressBook::read(*element("<book><name>ohne</name></book>")));
}

// The display name is the first of these that is present: `displayName` inside `fullName`, then
// `name`, then first and last name joined. Present is enough: an empty `<displayName/>` hides
// "Team" and gives an empty name. The type must match exactly, so `types:contact` gives no
// contact.
TEST_F(GroupWiseModels, ContactTypesAndDisplayNames) {
  struct Case {
    const char* type;
    const char* inner;
    std::optional<std::string> display;  // none: no contact
  };
  const Case cases[] = {
      {"types:Contact", "<fullName><firstName>Anna</firstName><lastName>Berg</lastName></fullName>", "Anna Berg"},
      {"types:Contact", "<fullName><firstName>Anna</firstName><lastName>Berg</lastName></fullName><name>Team</name>",
       "Team"},
      {"types:Contact", "<fullName><displayName/></fullName><name>Team</name>", ""},
      {"types:Contact", "<fullName><lastName>Berg</lastName></fullName>", "Berg"},
      {"types:Group", "<name>Alle</name>", "Alle"},
      {"types:Resource", "", ""},
      {"types:Organization", "", ""},
      {"types:contact", "<name>x</name>", std::nullopt},
      {"types:DistributionList", "<name>x</name>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto contact = GWContact::read(
        *element(std::string("<item xsi:type='") + c.type + "'><id>c1</id>" + c.inner + "</item>"));
    // Stops on a mismatch, so the check below can rely on the expected name being there whenever a
    // contact is.
    ASSERT_EQ(contact.has_value(), c.display.has_value()) << c.type << c.inner;
    if (contact) {
      EXPECT_EQ(contact->displayName, *c.display) << c.inner;
    }
  }
  // The type alone is not enough: a contact without id is refused as well.
  EXPECT_FALSE(GWContact::read(*element("<item xsi:type='types:Contact'><name>ohne id</name></item>")));
}

TEST_F(GroupWiseModels, ContactAddressesOfficeAndPhones) {
  auto contact = GWContact::read(*element(R"(<item xsi:type="types:Contact"><id>c1</id>
      <email>ANNA@example.org</email>
      <emailList primary="Anna@Example.org"><email>anna@example.org</email><email> </email><email>a.berg@example.org</email></emailList>
      <officeInfo><organization name=" ACME "><name>ignored</name></organization><department>IT</department>
        <title>Chefin</title><location>Bonn</location></officeInfo>
      <phoneList default="1"><phone type="Office"> 0228 1 </phone><phone>2</phone><phone type="Fax"/></phoneList>
      <comment>Notiz</comment><userid>aberg</userid></item>)"));
  ASSERT_TRUE(contact);
  // The `primary` address comes first and in its own spelling. The two other forms of Anna's
  // address differ from it only in case and are dropped as duplicates, and the blank one is left
  // out.
  EXPECT_EQ(contact->emails, (std::vector<std::string>{"Anna@Example.org", "a.berg@example.org"}));
  // The `name` attribute is taken as it stands, blanks included, and comes before the child
  // element. Text from the child element is trimmed, as the contact read further down shows.
  EXPECT_EQ(contact->organization, " ACME ");
  EXPECT_EQ(contact->department, "IT");
  EXPECT_EQ(contact->title, "Chefin");
  EXPECT_EQ(contact->location, "Bonn");
  // A phone without type and a phone without number are both kept when reading. Blank numbers are
  // sorted out only when a contact is written.
  EXPECT_EQ(contact->phones, (std::vector<GWPhone>{{"Office", "0228 1"}, {"", "2"}, {"Fax", ""}}));
  EXPECT_EQ(contact->comment, "Notiz");
  EXPECT_EQ(contact->userID, "aberg");

  auto named = GWContact::read(
      *element("<item xsi:type='types:Contact'><id>c2</id><officeInfo><organization><name> ACME </name></organization>"
               "</officeInfo></item>"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->organization, "ACME");

  // The conversion renames two fields: `organization` becomes `company` and `comment` becomes
  // `notes`.
  ContactFields fields(*contact);
  EXPECT_EQ(fields.company, " ACME ");
  EXPECT_EQ(fields.notes, "Notiz");
  EXPECT_EQ(fields.emails, contact->emails);
}

// The name to write is the display name, else first and last name joined, else the first address.
// With none of them it stays empty, and the writer then leaves the name out.
TEST_F(GroupWiseModels, ContactNameForWriting) {
  struct Case {
    ContactFields fields;
    const char* name;
  };
  auto fields = [](std::string display, std::string first, std::string last, std::vector<std::string> emails) {
    ContactFields f;
    f.displayName = std::move(display);
    f.firstName = std::move(first);
    f.lastName = std::move(last);
    f.emails = std::move(emails);
    return f;
  };
  const Case cases[] = {
      {fields("Anna B.", "Anna", "Berg", {}), "Anna B."},
      {fields("", "Anna", "Berg", {}), "Anna Berg"},
      {fields("", "", "Berg", {"b@x"}), "Berg"},
      {fields("", "", "", {"b@x", "c@x"}), "b@x"},
      {fields("", "", "", {}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fields.name(), c.name);
}

TEST_F(GroupWiseModels, ContactXml) {
  // With only a last name set, the derived name "Berg" is expected both as `name` and as the
  // display name. The blank second address is left out, and the first one is named as primary.
  ContactFields berg;
  berg.lastName = "Berg";
  berg.emails = {"berg@example.org", "   "};
  EXPECT_EQ(berg.xml(std::nullopt),
            "<types:name>Berg</types:name><types:fullName><types:displayName>Berg</types:displayName>"
            "<types:lastName>Berg</types:lastName></types:fullName>"
            "<types:emailList primary=\"berg@example.org\"><types:email>berg@example.org</types:email>"
            "</types:emailList>");

  ContactFields full;
  full.displayName = " A & B ";
  full.notes = "x<y";
  // The blank office number is not written, so the mobile number becomes the default. It keeps its
  // outer blanks in both places, while name and company are trimmed, and its quotes are escaped.
  full.phones = {{"Office", " "}, {"Mobile", " 0170 \"1\" "}};
  full.title = "Dr.";
  full.company = " ACME ";  // the organization of officeInfo
  // The comparison covers the whole text, so the order of the elements is fixed too. The container
  // appears only when a book is given.
  EXPECT_EQ(full.xml(std::string("book&1")),
            "<types:name>A &amp; B</types:name><types:container>book&amp;1</types:container>"
            "<types:comment>x&lt;y</types:comment><types:fullName><types:displayName>A &amp; B</types:displayName>"
            "</types:fullName><types:phoneList default=\" 0170 &quot;1&quot; \"><types:phone type=\"Mobile\">"
            " 0170 &quot;1&quot; </types:phone></types:phoneList><types:officeInfo><types:organization>ACME"
            "</types:organization><types:title>Dr.</types:title></types:officeInfo>");

  // An empty contact still writes its `fullName` element but neither a name nor any of the lists.
  EXPECT_EQ(ContactFields().xml(std::nullopt), "<types:fullName></types:fullName>");
}

// `clearedXML` names, as empty elements, the values that were filled before and are empty now. A
// value that was merely replaced is not named, since the update itself overwrites it.
TEST_F(GroupWiseModels, ContactChangesNameWhatTheyCleared) {
  ContactFields stored;
  stored.displayName = "Anna Berg";
  stored.firstName = "Anna";
  stored.lastName = "Berg";
  stored.company = "ACME";
  stored.department = "IT";
  stored.title = "Chefin";
  stored.emails = {"anna@example.org"};
  stored.phones = {{"Office", "1"}};
  stored.notes = "Notiz";
  struct Case {
    const char* name;
    std::function<void(ContactFields&)> change;
    const char* cleared;
  };
  const Case cases[] = {
      {"nothing", [](ContactFields&) {}, ""},
      {"a value replaced", [](ContactFields& f) { f.title = "Leiterin"; }, ""},
      {"blanks count as empty", [](ContactFields& f) { f.department = " \n"; },
       "<types:officeInfo><types:department/></types:officeInfo>"},
      {"the last address and phone",
       [](ContactFields& f) {
         // An entry that holds only blanks counts as no entry, so both lists are empty now and are
         // cleared as a whole.
         f.emails = {" "};
         f.phones = {{"Office", ""}};
       },
       "<types:emailList/><types:phoneList/>"},
      {"one of two names", [](ContactFields& f) { f.firstName.clear(); },
       "<types:fullName><types:firstName/></types:fullName>"},
      {"every name: the name falls back to the address",
       [](ContactFields& f) {
         f.displayName.clear();
         f.firstName.clear();
         f.lastName.clear();
       },
       "<types:fullName><types:firstName/><types:lastName/></types:fullName>"},
      {"everything", [](ContactFields& f) { f = ContactFields(); },
       "<types:name/><types:comment/><types:fullName><types:displayName/><types:firstName/><types:lastName/>"
       "</types:fullName><types:emailList/><types:phoneList/><types:officeInfo><types:organization/>"
       "<types:department/><types:title/></types:officeInfo>"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so one change cannot leak into the next.
    ContactFields changed = stored;
    c.change(changed);
    // The new state is the object and the old one the argument. The other way round would name
    // what was added.
    EXPECT_EQ(changed.clearedXML(stored), c.cleared) << c.name;
  }
  // What was never there is never cleared.
  EXPECT_EQ(ContactFields().clearedXML(ContactFields()), "");
}

}  // namespace
}  // namespace kw
