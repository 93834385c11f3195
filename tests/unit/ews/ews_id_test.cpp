/*
 * Pins the text form of the ids: a kind, a colon and a value, joined and written as standard
 * Base64. Encoding is compared with literal results, decoding runs through a table of accepted and
 * malformed texts, and a second form of decode takes an XML element and reads its Id attribute. A
 * last loop feeds what encode returns back into decode, so the two must stay exact inverses.
 */
#include "ews/ews_id.hpp"

#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kw {
namespace {

TEST(EWSId, EncodesKindColonValueAsStandardBase64) {
  EXPECT_EQ(EWSId::encode("R", "root"), "Ujpyb290");
  EXPECT_EQ(EWSId::encode("R", "root"), EWSId::rootID);
  // Three bytes, F:x, fill one Base64 group of four characters; the four bytes of F:ab on the next
  // line need two groups, the second padded with two equals signs.
  EXPECT_EQ(EWSId::encode("F", "x"), "Rjp4");       // no padding needed
  EXPECT_EQ(EWSId::encode("F", "ab"), "RjphYg==");  // padded
  EXPECT_EQ(EWSId::encode("I", "Entwürfe"), base64Encode("I:Entwürfe"));
  // A long value never gets line breaks.
  EXPECT_EQ(EWSId::encode("I", std::string(300, 'a')).find('\n'), std::string::npos);
}

TEST(EWSId, ChangeKeyIsTheFixedThirtyByteStamp) {
  // The length must be given, because a string built from the bare literal would end at the first
  // NUL byte. Thirty bytes make ten groups of three, hence the forty characters without padding
  // checked below.
  const std::string bytes(
      "\x01\x00\x00\x00\x16\x00\x00\x00"
      "\x6a\x1f\x0d\x1e\x9c\x1b\x4b\x39\x9b\x7e\x6f\x9b\x8a\x6f\x00\x01"
      "\x00\x00\x00\x00\x00\x01",
      30);
  EXPECT_EQ(EWSId::changeKey, base64Encode(bytes));
  EXPECT_EQ(EWSId::changeKey.size(), 40u);
}

struct DecodeCase {
  const char* label;
  std::string text;
  std::optional<EWSId::Decoded> expected;  // none: malformed
};

TEST(EWSId, DecodesByTheOneRule) {
  using D = EWSId::Decoded;
  // Decoding is strict: nothing is trimmed or repaired, and both the Base64 and the UTF-8 under it
  // must be well formed. It does not judge the kind, so f and FF come back as they stand and
  // callers must compare the kind themselves. The overlong colon literal is split in two because a
  // hex escape would otherwise swallow the letters abc.
  const DecodeCase cases[] = {
      {"virtual root", "Ujpyb290", D{"R", "root"}},
      {"split at the first colon only", base64Encode("F:kestrowin-virtual:junkmail"),
       D{"F", "kestrowin-virtual:junkmail"}},
      {"empty value", base64Encode("I:"), D{"I", ""}},
      {"value kept untrimmed", base64Encode("A: x \n"), D{"A", " x \n"}},
      {"contact pair", base64Encode("K:book|contact"), D{"K", "book|contact"}},
      {"lower-case kind is read but is no kind", base64Encode("f:abc"), D{"f", "abc"}},
      {"longer kind text", base64Encode("FF:abc"), D{"FF", "abc"}},
      {"non-ASCII value", base64Encode("F:Entwürfe"), D{"F", "Entwürfe"}},
      {"no colon", base64Encode("Fabc"), std::nullopt},
      {"empty text", "", std::nullopt},
      {"line break inside", "Ujpy\nb290", std::nullopt},
      {"blank inside", "Ujpy b290", std::nullopt},
      {"leading blank", " Ujpyb290", std::nullopt},
      {"trailing line break", "Ujpyb290\r\n", std::nullopt},
      {"padding missing", "RjphYg", std::nullopt},
      {"padding too much", "Ujpyb290====", std::nullopt},
      {"URL-safe alphabet", "-_-_", std::nullopt},
      {"not Base64 at all", "<script>", std::nullopt},
      {"invalid UTF-8", base64Encode("F:\xff\xfe"), std::nullopt},
      {"overlong UTF-8 colon",
       base64Encode("F\xc0\xba"
                    "abc"),
       std::nullopt},
      {"UTF-16 surrogate", base64Encode("F:\xed\xa0\x80"), std::nullopt},
      {"NUL bytes are text", base64Encode(std::string("F:a\0b", 5)), D{"F", std::string("a\0b", 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EWSId::decode(c.text), c.expected);
  }
}

TEST(EWSId, DecodesTheIdAttributeOfAnElement) {
  auto document = XMLNode::parse(
      "<r xmlns:t='urn:t'><t:FolderId Id='Ujpyb290' ChangeKey='x'/><t:ItemId ChangeKey='x'/>"
      "<t:FolderId t:Id='" +
      EWSId::encode("F", "7@1") + "'/></r>");
  // The third element carries its Id under a prefix, so the attribute is found by its local name.
  auto ids = document->children;
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(EWSId::decode(*ids[0]), (EWSId::Decoded{"R", "root"}));
  EXPECT_EQ(EWSId::decode(*ids[1]), std::nullopt);  // no Id attribute
  EXPECT_EQ(EWSId::decode(*ids[2]), (EWSId::Decoded{"F", "7@1"}));
}

TEST(EWSId, EveryEncodedIdDecodesToItsParts) {
  for (const char* kind : {"R", "F", "I", "C", "K", "A"})
    for (const char* value : {"", "root", "a:b:c", "kestrowin-book:42", "Ü|ß", "  "}) {
      SCOPED_TRACE(std::string(kind) + value);
      EXPECT_EQ(EWSId::decode(EWSId::encode(kind, value)), (EWSId::Decoded{kind, value}));
    }
}

}  // namespace
}  // namespace kw
