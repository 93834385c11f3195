#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <optional>
#include <random>
#include <string>

namespace kw {
namespace {

TEST(Text, PrintableLinesHoldNoControlCharacters) {
  // clang-format off
  const std::pair<std::string, std::string> cases[] = {
      {"Anmeldung abgelehnt", "Anmeldung abgelehnt"},
      {"M\xC3\xBCller\n00042 POST / -> 200 Forged", "M\xC3\xBCller\\n00042 POST / -> 200 Forged"},
      {"a\rb\tc\x01" "d\x7F", "a\\rb\\tc\\x01d\\x7F"},
      {"c1 \xC2\x85 ls \xE2\x80\xA8 ps \xE2\x80\xA9", "c1 \\x85 ls \\u2028 ps \\u2029"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"domain\\user", "domain\\user"},
  };
  // clang-format on
  for (const auto& [text, printable] : cases) EXPECT_EQ(printableLine(text), printable) << text;
}

TEST(Text, ValidatesUTF8LikeUnicodeDoes) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // clang-format off
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Gr\xC3\xBC\xC3\x9F" "e", true},        // Grüße
      {"\xF0\x9F\x98\x80", true},               // U+1F600
      {"\xEF\xBF\xBF", true},                   // U+FFFF is well-formed UTF-8
      {"ab\xC3", false},                        // cut-off sequence
      {"\xC0\xAF", false},                      // overlong "/"
      {"\xED\xA0\x80", false},                  // surrogate
      {"\xF4\x90\x80\x80", false},              // above U+10FFFF
      {"\x80", false},                          // stray continuation byte
      {"12345678\xFF", false},                  // after the eight-byte fast path
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, RepairReplacesEachMaximalInvalidPart) {
  struct Case {
    std::string bytes;
    std::string repaired;
  };
  // clang-format off
  const Case cases[] = {
      {"", ""},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // one cut-off sequence, one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong: each byte on its own
      {"x\xED\xA0\x80y", "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDy"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(repairUTF8(c.bytes), c.repaired) << c.bytes;
    EXPECT_TRUE(isValidUTF8(repairUTF8(c.bytes)));
  }
}

TEST(Text, Base64EncodesAndDecodesTheStandardVectors) {
  // clang-format off
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  // clang-format on
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64Encode(plain), encoded);
    EXPECT_EQ(base64Decode(encoded), plain) << encoded;
    EXPECT_EQ(base64DecodeLenient(encoded), plain) << encoded;
  }
}

TEST(Text, Base64RoundTripsLargeBinaryData) {
  // Larger than the pieces handed to OpenSSL, and not a multiple of three.
  std::mt19937 random(7);
  std::string data(7 * 1024 * 1024 + 1, '\0');
  for (char& c : data) c = static_cast<char>(random());
  auto decoded = base64Decode(base64Encode(data));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == data);
}

TEST(Text, StrictBase64RefusesWhatLenientBase64Skips) {
  struct Case {
    std::string text;
    std::optional<std::string> lenient;
    std::optional<std::string> unpadded;  // with Base64Padding::optional
  };
  const Case cases[] = {
      {"Zm9v\nYmFy", "foobar", "foobar"},
      {" Zm9v ", "foo", "foo"},
      {"Z m 9 v", "foo", "foo"},
      {"Zm9v*", "foo", "foo"},
      {"Zm9", std::nullopt, "fo"},  // not a whole group
      {"QQ", std::nullopt, "A"},
      {"QUI", std::nullopt, "AB"},
      {"QUJDRA", std::nullopt, "ABCD"},
      {"QQ=", std::nullopt, "A"},                // padding short by one
      {"QUJDR", std::nullopt, "ABC"},            // a lone last character: not even one byte
      {"Zm=v", std::nullopt, std::nullopt},      // padding inside
      {"Zm9v====", std::nullopt, std::nullopt},  // padding beyond a group
      {"Zm9-", std::nullopt, "fo"},              // URL alphabet: "-" is skipped, leaving three
      {"=", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.text), std::nullopt) << c.text;
    EXPECT_EQ(base64DecodeLenient(c.text), c.lenient) << c.text;
    EXPECT_EQ(base64DecodeLenient(c.text, Base64Padding::optional), c.unpadded) << c.text;
  }
}

// A text for the Base64 readers: in even rounds the Base64 of random bytes, broken by `lineBreak`
// at random places; in odd rounds random characters of `characters`.
std::string randomBase64Text(std::mt19937& random, int round, std::string_view characters, std::string_view lineBreak) {
  std::string text;
  if (round % 2 == 0) {
    std::string data(random() % 200, '\0');
    for (char& c : data) c = static_cast<char>(random());
    text = base64Encode(data);
    for (std::size_t at = random() % 80 + 1; at < text.size(); at += random() % 80 + 1) text.insert(at, lineBreak);
  } else {
    for (int i = random() % 24; i > 0; --i) text += characters[random() % characters.size()];
  }
  return text;
}

TEST(Text, LenientBase64DecodesWhatTheKeptCharactersDecodeStrictly) {
  // Lenient decoding reads the text in place; it must agree with the strict decoding of the
  // characters it keeps, on wrapped mail bodies and on random junk alike.
  std::mt19937 random(11);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n -*";
  for (int round = 0; round < 2000; ++round) {
    const std::string text = randomBase64Text(random, round, alphabet, "\r\n");
    std::string kept;
    for (char c : text)
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') kept += c;
    EXPECT_EQ(base64DecodeLenient(text), base64Decode(kept)) << text;
    // Padding that is there and right reads the same when it could have been left out.
    if (auto decoded = base64Decode(kept)) {
      EXPECT_EQ(base64DecodeLenient(text, Base64Padding::optional), decoded) << text;
    }
  }
}

TEST(Text, Base64AsXMLCarriesItAllowsWhiteSpaceAndNothingElse) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\r\n", "foobar"},  // lines of a mail program
      {"Zm9v\nYmFy", "foobar"},
      {" Zm9v\tYm Fy ", "foobar"},  // blanks and tabs anywhere, inside a group too
      {"Zm9vYg==", "foob"},
      {"Zm9vYg=\r\n=", "foob"},  // white space inside the padding
      {"Zm9vYmE=\n", "fooba"},
      {"", ""},
      {"\r\n", ""},
      {"Zm9vYg", std::nullopt},  // padding is required
      {"Zm9vY", std::nullopt},
      {"Zm9v*YmFy", std::nullopt},         // any other character refuses the text
      {"Zm9v-YmFy", std::nullopt},         // the URL alphabet included
      {"Zm9v\vYmFy", std::nullopt},        // not XML white space
      {"Zm9v\xC2\xA0YmFy", std::nullopt},  // nor is a no-break space
      {std::string("Zm9v\0YmFy", 9), std::nullopt},
      {"Zm=v", std::nullopt},      // padding inside
      {"QQ==QUJD", std::nullopt},  // data after padding
      {"Zm9v====", std::nullopt},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(base64DecodeWhiteSpaced(text), decoded) << text;
}

TEST(Text, Base64AsXMLCarriesItReadsWhatTheLenientReadingOfItsCharactersReads) {
  // What a MimeContent was taken for before its one-pass reading: refused for a character outside
  // the alphabet, the padding and XML's white space, else read leniently.
  std::mt19937 random(13);
  const std::string characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n\t -*";
  for (int round = 0; round < 2000; ++round) {
    const std::string text = randomBase64Text(random, round, characters, round % 4 == 0 ? "\r\n" : " ");
    std::optional<std::string> before;
    if (text.find_first_not_of(characters.substr(0, characters.size() - 2)) == std::string::npos)
      before = base64DecodeLenient(text);
    EXPECT_EQ(base64DecodeWhiteSpaced(text), before) << text;
  }
}

TEST(Text, TrimsTheTwoSetsOfWhiteSpace) {
  struct Case {
    std::string text;
    std::string whitespace;
    std::string andNewlines;
  };
  // clang-format off
  const Case cases[] = {
      {" \t a b \t ", "a b", "a b"},
      {"\xC2\xA0" "a" "\xE3\x80\x80", "a", "a"},  // no-break space, ideographic space (Zs)
      {"\na\r\n", "\na\r\n", "a"},
      {"\xC2\x85\xE2\x80\xA8" "a\xE2\x80\xA9\v\f", "\xC2\x85\xE2\x80\xA8" "a\xE2\x80\xA9\v\f", "a"},
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero width space is not Zs
      {"   ", "", ""},
      {"", "", ""},
      {"\xFF a \xFF", "\xFF a \xFF", "\xFF a \xFF"},  // invalid bytes are not white space
      {" \xC3", "\xC3", "\xC3"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(trimWhitespace(c.text), c.whitespace) << c.text;
    EXPECT_EQ(trimWhitespaceAndNewlines(c.text), c.andNewlines) << c.text;
  }
}

TEST(Text, LowerCasesAsciiOrFullUnicode) {
  // clang-format off
  EXPECT_EQ(asciiLower("GR\xC3\x9C\xC3\x9F" "E Mit AE"), "gr\xC3\x9C\xC3\x9F" "e mit ae");
  struct Case {
    std::string text;
    std::string lowered;
  };
  const Case cases[] = {
      {"", ""},
      {"Max.Mustermann@Example.DE", "max.mustermann@example.de"},
      {"GR\xC3\x9C\xC3\x9F" "E", "gr\xC3\xBC\xC3\x9F" "e"},  // GRÜßE
      {"\xC4\xB0", "i\xCC\x87"},                             // İ: root rules, not Turkish
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},              // ΟΣ: final sigma
      {"A\xFF", "a\xFF"},                                    // invalid bytes are kept
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(unicodeLower(c.text), c.lowered) << c.text;
}

TEST(Text, ComparesIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(equalsIgnoringASCIICase("Authorization", "AUTHORIZATION"));
  EXPECT_TRUE(equalsIgnoringASCIICase("", ""));
  EXPECT_FALSE(equalsIgnoringASCIICase("cookie", "cookies"));
  EXPECT_FALSE(equalsIgnoringASCIICase("\xC3\x84", "\xC3\xA4"));  // Ä, ä
  EXPECT_FALSE(equalsIgnoringASCIICase("[", "{"));                // differ by the case bit
}

TEST(Text, CutsAtUserPerceivedCharacters) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string first;
  };
  const Case cases[] = {
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"abc", 0, ""},
      {"e\xCC\x81x", 1, "e\xCC\x81"},  // e + combining acute
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xA6\xF0\x9F\x87\xB9", 1,
       "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"},  // two flags
      {"\r\nx", 1, "\r\n"},                  // CR LF is one character
      {"\xC3\xA4\xC3\xB6\xC3\xBC", 2, "\xC3\xA4\xC3\xB6"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstCharacters(c.text, c.count), c.first) << c.text;

  std::string umlauts;
  for (int i = 0; i < 600000; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(firstCharacters(umlauts, 524288).size(), 2u * 524288);
}

}  // namespace
}  // namespace kw
