/*
 * Checks the XML text that answers are built from and the reading of the shape a request sends.
 * Builders nest from the inside out: elements go into a success or error message, messages into a
 * response, and the response into the SOAP envelope; one test parses such a nest again to show
 * that it reads back. The shape tests go the other way, from parsed XML to an EWSShape, and then
 * ask it which properties are to be written. Builder results are compared character by character,
 * so a change in element order or spacing fails here.
 */
#include "ews/ews_shape.hpp"
#include "ews/ews_xml.hpp"
#include "platform/xml_tree.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kw {
namespace {

// Both envelope checks share this header, so a change to the announced server version has to be
// made here as well as in the builder.
const std::string versionHeader =
    "<s:Header><h:ServerVersionInfo MajorVersion=\"15\" MinorVersion=\"1\" MajorBuildNumber=\"2507\" "
    "MinorBuildNumber=\"6\" Version=\"V2017_07_11\" "
    "xmlns:h=\"http://schemas.microsoft.com/exchange/services/2006/types\" "
    "xmlns=\"http://schemas.microsoft.com/exchange/services/2006/types\"/></s:Header>";

TEST(EWSEnvelope, WrapsTheBodyWithTheServerVersion) {
  EXPECT_EQ(ewsEnvelope("<x/>"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
                versionHeader + "<s:Body><x/></s:Body></s:Envelope>");
  // Without content the body is still written as an opening and a closing tag, not as a
  // self-closing one.
  EXPECT_EQ(ewsEmptyEnvelope(),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
                versionHeader + "<s:Body></s:Body></s:Envelope>");
}

TEST(EWSXML, BuildsResponseAndMessages) {
  const std::string open =
      "<m:FindItemResponse xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
      "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><m:ResponseMessages>";
  // An empty message list still gives the ResponseMessages element. The messages are finished XML
  // and go in unescaped, in the order given.
  EXPECT_EQ(EWSXML::response("FindItem", {}), open + "</m:ResponseMessages></m:FindItemResponse>");
  EXPECT_EQ(EWSXML::response("FindItem", {"<a/>", "<b/>"}),
            open + "<a/><b/></m:ResponseMessages></m:FindItemResponse>");
  EXPECT_EQ(EWSXML::success("GetItem", "<m:Items/>"),
            "<m:GetItemResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError"
            "</m:ResponseCode><m:Items/></m:GetItemResponseMessage>");
  // Message text is plain text, unlike the content given to success, so it is escaped here. The
  // control character 0x01 is dropped since XML 1.0 cannot carry it even as a reference, while the
  // tab is legal and stays.
  EXPECT_EQ(EWSXML::error("GetItem", "ErrorItemNotFound", "A & B\x01\t"),
            "<m:GetItemResponseMessage ResponseClass=\"Error\"><m:MessageText>A &amp; B\t"
            "</m:MessageText><m:ResponseCode>ErrorItemNotFound</m:ResponseCode>"
            "<m:DescriptiveLinkKey>0</m:DescriptiveLinkKey></m:GetItemResponseMessage>");
}

TEST(EWSXML, WritesElementsAndMailboxes) {
  // No value writes nothing at all, whereas an empty string writes an empty element; callers
  // choose between absent and empty this way.
  EXPECT_EQ(EWSXML::element("Subject", std::nullopt), "");
  EXPECT_EQ(EWSXML::element("Subject", ""), "<t:Subject></t:Subject>");
  EXPECT_EQ(EWSXML::element("Subject", "a<b"), "<t:Subject>a&lt;b</t:Subject>");
  const std::string tail =
      "</t:EmailAddress><t:RoutingType>SMTP</t:RoutingType><t:MailboxType>OneOff</t:MailboxType>"
      "</t:Mailbox>";
  // A mailbox without a name shows its address as the name, so the Name element is not left empty.
  EXPECT_EQ(EWSXML::mailbox("", "a@b.de"), "<t:Mailbox><t:Name>a@b.de</t:Name><t:EmailAddress>a@b.de" + tail);
  EXPECT_EQ(EWSXML::mailbox("M\xC3\xBCller & <Co>", "x&y@b.de"),
            "<t:Mailbox><t:Name>M\xC3\xBCller &amp; &lt;Co&gt;</t:Name><t:EmailAddress>x&amp;y@b.de" + tail);
}

TEST(EWSXML, AnAnswerReadsBackByLocalNames) {
  std::string answer = ewsEnvelope(
      EWSXML::response("GetFolder", {EWSXML::success("GetFolder", EWSXML::element("DisplayName", "Posteingang & Co")),
                                     EWSXML::error("GetFolder", "ErrorFolderNotFound", "Ordner fehlt")}));
  auto root = XMLNode::parse(answer);
  // The parsed root is the Envelope itself, so the path starts one level below it, at Body. The
  // names carry no prefix although the text was written with s, m and t.
  const XMLNode* messages = root->at({"Body", "GetFolderResponse", "ResponseMessages"});
  ASSERT_NE(messages, nullptr);
  ASSERT_EQ(messages->children.size(), 2u);
  EXPECT_EQ(messages->children[0]->child("DisplayName")->text, "Posteingang & Co");
  EXPECT_EQ(*messages->children[1]->attribute("ResponseClass"), "Error");
  EXPECT_EQ(root->at({"Header", "ServerVersionInfo"})->attribute("Version")->substr(0, 5), "V2017");
}

// The caller has to hold the returned pointer while a shape is read from it, since the tests hand
// EWSShape only the raw node.
std::shared_ptr<const XMLNode> shapeDocument(const std::string& inner) {
  return XMLNode::parse("<m:ItemShape xmlns:m='urn:m' xmlns:t='urn:t'>" + inner + "</m:ItemShape>");
}

TEST(EWSShape, DefaultsWithoutShape) {
  EWSShape shape(nullptr);
  EXPECT_EQ(shape.base, "Default");
  EXPECT_TRUE(shape.fields.empty());
  EXPECT_FALSE(shape.includeMime);
  EXPECT_EQ(shape.bodyType, "Best");
  EXPECT_TRUE(shape.extended.empty());
}

TEST(EWSShape, ReadsTrimmedBaseAndBodyType) {
  auto doc = shapeDocument("<t:BaseShape>  IdOnly \n</t:BaseShape>");
  EWSShape shape(doc.get());
  EXPECT_EQ(shape.base, "IdOnly");
  EXPECT_TRUE(shape.fields.empty());
  EXPECT_FALSE(shape.includeMime);
  EXPECT_EQ(shape.bodyType, "Best");

  // A BaseShape that is present but empty overrides the default with an empty string, which is not
  // the same as leaving it out: an empty base wants no property by itself.
  auto other = shapeDocument("<t:BaseShape/><t:BodyType> Text </t:BodyType>");
  EWSShape second(other.get());
  EXPECT_EQ(second.base, "");
  EXPECT_EQ(second.bodyType, "Text");
}

TEST(EWSShape, ReadsIncludeMimeWithTheBooleanRule) {
  // After trimming, only the word true in any case or the digit 1 counts; other text, an empty
  // element and a missing one all mean false.
  const std::pair<std::string, bool> cases[] = {
      {"<t:IncludeMimeContent> TRUE </t:IncludeMimeContent>", true},
      {"<t:IncludeMimeContent>1</t:IncludeMimeContent>", true},
      {"<t:IncludeMimeContent>\n true\n</t:IncludeMimeContent>", true},
      {"<t:IncludeMimeContent>yes</t:IncludeMimeContent>", false},
      {"<t:IncludeMimeContent/>", false},
      {"", false},
  };
  for (const auto& [inner, expected] : cases) {
    auto doc = shapeDocument(inner);
    EXPECT_EQ(EWSShape(doc.get()).includeMime, expected) << inner;
  }
  // Trimming covers the no-break space too, written here as its two UTF-8 bytes. The whole
  // remaining text must match, so true1 is not true.
  EXPECT_TRUE(ewsBoolean("\xC2\xA0True\t"));
  EXPECT_FALSE(ewsBoolean("true1"));
}

TEST(EWSShape, ReadsRequestedAndExtendedProperties) {
  // Only the first AdditionalProperties block is read. Field names are kept untrimmed, and an
  // indexed field is noted by its FieldURI without the index. Of the four extended entries two
  // survive: one has no PropertyTag, and 0x1080 is not among the tags that are kept. A missing
  // PropertyType becomes an empty string.
  auto doc = shapeDocument(
      "<t:AdditionalProperties>"
      "<t:FieldURI FieldURI='item:Subject'/>"
      "<t:IndexedFieldURI FieldURI='contacts:EmailAddress' FieldIndex='EmailAddress1'/>"
      "<t:FieldURI FieldURI=' item:Body'/>"
      "<t:ExtendedFieldURI PropertyTag='0x10F6' PropertyType='Integer'/>"
      "<t:ExtendedFieldURI PropertyTag='0x1080'/>"
      "<t:ExtendedFieldURI PropertySetId='abc' PropertyName='x' PropertyType='String'/>"
      "<t:ExtendedFieldURI PropertyTag='0x10f4'/>"
      "</t:AdditionalProperties>"
      "<t:AdditionalProperties><t:FieldURI FieldURI='item:Ignored'/></t:AdditionalProperties>");
  EWSShape shape(doc.get());
  EXPECT_EQ(shape.fields, (std::set<std::string, std::less<>>{"item:Subject", "contacts:EmailAddress", " item:Body"}));
  ASSERT_EQ(shape.extended.size(), 2u);
  EXPECT_EQ(shape.extended[0].tag, "0x10F6");
  EXPECT_EQ(shape.extended[0].type, "Integer");
  EXPECT_EQ(shape.extended[1].tag, "0x10f4");
  EXPECT_EQ(shape.extended[1].type, "");
}

// Every folder written goes through the extended properties of the shape: a tag no answer writes
// is not kept, and one named again (in any case) is kept once, or a small request of thousands
// of tags would cost each folder that much.
TEST(EWSShape, KeepsAnsweredExtendedPropertiesEachOnce) {
  std::string many;
  // The counter is appended in decimal, giving 0x0 to 0x4999, so none of these can spell 0x10f4,
  // whose tag contains a letter.
  for (int i = 0; i < 5000; ++i) many += "<t:ExtendedFieldURI PropertyTag='0x" + std::to_string(i) + "'/>";
  auto doc = shapeDocument(
      "<t:AdditionalProperties>"
      "<t:ExtendedFieldURI PropertyTag='0x10f4' PropertyType='Boolean'/>"
      "<t:ExtendedFieldURI PropertyTag='0x10F4' PropertyType='Boolean'/>"
      "<t:ExtendedFieldURI PropertyTag='0x10f4'/>" +
      many + "</t:AdditionalProperties>");
  EWSShape shape(doc.get());
  // The first mention wins with its spelling and its type; the later one without a type does not
  // clear Boolean.
  ASSERT_EQ(shape.extended.size(), 1u);
  EXPECT_EQ(shape.extended[0].tag, "0x10f4");
  EXPECT_EQ(shape.extended[0].type, "Boolean");
}

TEST(EWSShape, DecidesWhichPropertiesAreWritten) {
  struct Case {
    std::string base;
    bool requested;
    bool wants;
    bool wantsExplicitly;
  };
  // Base names are compared with exact case, so default in lower case wants nothing. Default wants
  // a property without wanting it explicitly, AllProperties does both, and a property named in the
  // request counts as both under IdOnly and Default.
  const Case cases[] = {
      {"Default", false, true, false},
      {"AllProperties", false, true, true},
      {"IdOnly", false, false, false},
      {"IdOnly", true, true, true},
      {"", false, false, false},
      {"default", false, false, false},
      {"allproperties", false, false, false},
      {"Default", true, true, true},
  };
  for (const auto& c : cases) {
    EWSShape shape;
    shape.base = c.base;
    if (c.requested) shape.fields.insert("item:Subject");
    EXPECT_EQ(shape.wants("item:Subject"), c.wants) << c.base << c.requested;
    EXPECT_EQ(shape.wantsExplicitly("item:Subject"), c.wantsExplicitly) << c.base << c.requested;
  }
  // The blank kept when the shape was read matters here: a padded name does not match the
  // property, so it requests nothing.
  EWSShape padded;
  padded.base = "IdOnly";
  padded.fields.insert(" item:Subject");
  EXPECT_FALSE(padded.wants("item:Subject"));
}

}  // namespace
}  // namespace kw
