#include "platform/xml_tree.hpp"
#include "platform/xml_shared_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kw {
namespace {

std::vector<std::string> namesOf(const std::vector<const XMLNode*>& nodes) {
  std::vector<std::string> names;
  for (const XMLNode* node : nodes) names.push_back(node->name + "=" + node->text);
  return names;
}

TEST(XMLTree, KeepsOwnTextApartFromChildText) {
  auto root = XMLNode::parse("<r>\n  one <c>inner</c> two\n</r>");
  EXPECT_EQ(root->name, "r");
  EXPECT_EQ(root->text, "\n  one  two\n");
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children[0]->text, "inner");
}

TEST(XMLTree, JoinsTextReferencesAndCDATAInOrder) {
  auto root = XMLNode::parse("<a>x&lt;&#x41;&#66;<![CDATA[1 < 2]]>&amp;z</a>");
  EXPECT_EQ(root->text, "x<AB1 < 2&z");
}

TEST(XMLTree, TakesInvalidUTF8InCDATAAsReplacementCharacters) {
  auto root = XMLNode::parse("<a><b><![CDATA[1 \xFF< 2]]></b><c><![CDATA[ok \xC3\xA4]]></c></a>");
  EXPECT_EQ(root->at({"b"})->text, "1 \xEF\xBF\xBD< 2");
  EXPECT_EQ(root->at({"c"})->text, "ok \xC3\xA4");
  // Outside CDATA invalid UTF-8 is not well-formed.
  EXPECT_THROW(XMLNode::parse("<a>\xFF</a>"), XMLTreeError);
  // A declared single-byte encoding is honoured, not "repaired".
  EXPECT_EQ(XMLNode::parse("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE4</a>")->text, "\xC3\xA4");
}

TEST(XMLTree, FlattensNamespacesToLocalNames) {
  auto root = XMLNode::parse(
      "<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/' "
      "xmlns:m='urn:m' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>"
      "<s:Body><m:FindItem Traversal='Shallow' xsi:type='x:T'/><FindItem/></s:Body></s:Envelope>");
  EXPECT_EQ(root->name, "Envelope");
  EXPECT_EQ(root->child("s:Body"), nullptr);
  const XMLNode* body = root->child("Body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->all("FindItem").size(), 2u);
  const XMLNode* find = body->child("FindItem");
  ASSERT_NE(find->attribute("type"), nullptr);
  EXPECT_EQ(*find->attribute("type"), "x:T");
  EXPECT_EQ(*find->attribute("Traversal"), "Shallow");
  EXPECT_EQ(find->attribute("xsi:type"), nullptr);
  EXPECT_EQ(find->attribute("traversal"), nullptr);  // names are case-sensitive
  EXPECT_EQ(find->attributes.size(), 2u);            // namespace declarations are not attributes
}

TEST(XMLTree, KeepsOneValuePerAttributeKey) {
  auto root = XMLNode::parse("<a xmlns:x='urn:x' xmlns:y='urn:y' x:k='1' y:k='2' k='3' z='4'/>");
  ASSERT_NE(root->attribute("k"), nullptr);
  EXPECT_TRUE(*root->attribute("k") == "1" || *root->attribute("k") == "2" || *root->attribute("k") == "3");
  EXPECT_EQ(root->attributes.size(), 2u);
  EXPECT_EQ(*root->attribute("z"), "4");

  // Many attributes go through the other sort; every one must still be found.
  std::string doc = "<a";
  for (int i = 0; i < 40; ++i) doc += " a" + std::to_string(39 - i) + "='" + std::to_string(39 - i) + "'";
  doc += "/>";
  auto many = XMLNode::parse(doc);
  ASSERT_EQ(many->attributes.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    const std::string* value = many->attribute("a" + std::to_string(i));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, std::to_string(i));
  }
}

TEST(XMLTree, QueriesFollowPathsAndDocumentOrder) {
  auto root = XMLNode::parse("<r><i>outer<i>inner</i></i><x><i>under x</i></x><i>last</i></r>");
  EXPECT_EQ(root->at({}), root.get());
  EXPECT_EQ(root->at({"x", "i"})->text, "under x");
  EXPECT_EQ(root->at({"x", "Missing", "i"}), nullptr);
  EXPECT_EQ(root->child("i")->text, "outer");
  EXPECT_EQ(namesOf(root->all("i")), (std::vector<std::string>{"i=outer", "i=last"}));
  EXPECT_TRUE(root->all("nothing").empty());
  EXPECT_EQ(namesOf(root->descendants("i")), (std::vector<std::string>{"i=outer", "i=inner", "i=under x", "i=last"}));
  EXPECT_TRUE(root->descendants("r").empty());
}

TEST(XMLTree, RefusesWhatIsNotOneWellFormedDocument) {
  const char* cases[] = {
      "",
      "<?xml version=\"1.0\"?>",
      "<a/><b/>",
      "<a>",
      "<a></b>",
      "just text",
      "<a>&undeclared;</a>",
      "<x:a/>",  // an undeclared prefix is not namespace-well-formed
      "<a>\x01</a>",
      "<?xml version='1.0' encoding='x-unknown'?><a/>",
  };
  for (const char* doc : cases) EXPECT_THROW(XMLNode::parse(doc), XMLTreeError) << doc;
  EXPECT_STREQ(XMLTreeError().what(), "invalid");
}

TEST(XMLTree, SurvivesAMillionNestedElements) {
  constexpr int depth = 1000000;
  std::string doc;
  doc.reserve(7 * depth + 1);
  for (int i = 0; i < depth; ++i) doc += "<a>";
  doc += "x";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  {
    auto root = XMLNode::parse(doc);
    EXPECT_EQ(root->descendants("a").size(), static_cast<std::size_t>(depth - 1));
  }                // and is freed without recursion
  doc.pop_back();  // no longer well-formed
  EXPECT_THROW(XMLNode::parse(doc), XMLTreeError);
}

TEST(XMLTree, RefusesEntityExpansionBombs) {
  // Twelve levels of ten references each: 10^12 copies of "haha" if expanded.
  std::string doc = "<!DOCTYPE l [<!ENTITY l0 'haha'>";
  for (int i = 1; i <= 12; ++i) {
    doc += "<!ENTITY l" + std::to_string(i) + " '";
    for (int k = 0; k < 10; ++k) doc += "&l" + std::to_string(i - 1) + ";";
    doc += "'>";
  }
  doc += "]><l>&l12;</l>";
  EXPECT_THROW(XMLNode::parse(doc), XMLTreeError);
}

TEST(XMLTree, RefusesDocumentTypeDeclarationsAndNeverLoadsEntities) {
  // No document the gateway reads has a DTD; one that has is refused before anything in it is
  // expanded or fetched.
  for (const char* doc : {"<!DOCTYPE a [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><a>&e;</a>",
                          "<!DOCTYPE a [<!ENTITY % p SYSTEM 'file:///etc/passwd'> %p;]><a>x</a>",
                          "<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a>x</a>",
                          "<!DOCTYPE a [<!ENTITY e 'ee'>]><a>&e;</a>", "<!DOCTYPE a><a/>"}) {
    EXPECT_THROW(XMLNode::parse(doc), XMLTreeError) << doc;
  }
  // An undeclared entity without any DTD is an error too.
  EXPECT_THROW(XMLNode::parse("<a>&x;</a>"), XMLTreeError);
}

TEST(XMLTree, RefusesDocumentsWithMoreElementsThanAllowed) {
  std::string doc = "<r>";
  for (int i = 0; i < 999; ++i) doc += "<a/>";
  doc += "</r>";
  EXPECT_EQ(XMLNode::parse(doc, 1000)->children.size(), 999u);  // the root counts too
  EXPECT_THROW(XMLNode::parse(doc, 999), XMLTreeError);
}

TEST(XMLTree, AttributesCountAgainstTheLimits) {
  const std::string doc = "<r a='1' b='2'><c d='3'/></r>";  // two elements, three attributes
  EXPECT_NO_THROW(XMLNode::parse(doc, 5));
  EXPECT_THROW(XMLNode::parse(doc, 4), XMLTreeError);

  XMLLimits perElement;
  perElement.maxAttributesPerElement = 2;
  EXPECT_NO_THROW(XMLNode::parse(doc, perElement));
  perElement.maxAttributesPerElement = 1;
  EXPECT_THROW(XMLNode::parse(doc, perElement), XMLTreeError);
}

TEST(XMLTree, MemoryLimitHoldsForTheParserAndTheTree) {
  // One element with many distinct attribute names: the parser's own name table grows with
  // them before any element reaches the tree.
  std::string names = "<r";
  for (int i = 0; i < 100000; ++i) names += " a" + std::to_string(i) + "=''";
  names += "/>";
  XMLLimits limits;
  limits.maxMemory = names.size() + (1 << 20);
  EXPECT_THROW(XMLNode::parse(names, limits), XMLTreeError);

  // Text: the tree holds it besides the parser's copy of the input.
  const std::string text = "<r>" + std::string(1 << 20, 'x') + "</r>";
  limits.maxMemory = 3 * text.size() + (1 << 20);  // the parser rounds its buffer up
  std::size_t held = 0;
  EXPECT_EQ(XMLNode::parse(text, limits, &held)->text.size(), 1u << 20);
  EXPECT_GE(held, 1u << 20);  // the text, and no longer the parser's buffer
  EXPECT_LT(held, 2u << 20);
  limits.maxMemory = text.size() + 1024;
  EXPECT_THROW(XMLNode::parse(text, limits), XMLTreeError);

  // Too little even for the parser itself: refused, not a failed allocation. On a thread of its
  // own, which has no parser yet to reuse.
  limits.maxMemory = 100;
  std::thread([&] { EXPECT_THROW(XMLNode::parse("<a/>", limits), XMLTreeError); }).join();
}

// A long text (a mail's Base64) takes room for about its length, not the twice its length a
// doubling string ends with; one that ended short of the room it was given lets the rest go.
TEST(XMLTree, ALongTextTakesRoomForAboutItsLength) {
  const std::string part(3 << 20, 'x');
  for (const std::string& document :
       {"<r>" + part + part + part + "</r>", "<r><a>" + part + "</a><b>" + part + part + "</b></r>"}) {
    auto root = XMLNode::parse(document);
    std::vector<const XMLNode*> texts = {root.get()};
    if (root->text.empty()) texts = {root->child("a"), root->child("b")};
    for (const XMLNode* node : texts) {
      EXPECT_GE(node->text.size(), part.size());
      EXPECT_LE(node->text.capacity(), node->text.size() + node->text.size() / 8) << node->name;
    }
  }
}

// A long run of Base64 goes into the tree past expat where expat would have taken it as text
// unchanged; wherever else it stands (a comment, an attribute, outside the root element, next
// to what expat changes or refuses) the document reads as it always did.
TEST(XMLTree, ALongRunOfBase64ReadsAsExpatWouldReadIt) {
  auto utf16 = [](std::string_view ascii) {
    std::string wide;
    for (char c : ascii) wide += std::string{'\0', c};
    return wide;
  };
  auto repeated = [](std::string_view piece, std::size_t times) {
    std::string all;
    for (std::size_t i = 0; i < times; ++i) all += piece;
    return all;
  };
  std::string run;
  while (run.size() <= (1u << 20))
    run += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0+/=\n";
  std::string crlf = run;
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  std::string spaced = run;  // an attribute value's line feeds are blanks
  std::replace(spaced.begin(), spaced.end(), '\n', ' ');
  struct Case {
    std::string document;
    std::vector<std::string> path;  // the element whose text is expected
    std::string text;               // or, with an attribute name in `attribute`, its value
    bool pastExpat = false;         // the run costs its length once: expat never buffers it
    std::string attribute = {};
  };
  const Case cases[] = {
      {"<r>" + run + "</r>", {}, run, true},
      {"<r xmlns:t='u'><t:M C='x'>" + run + "</t:M></r>", {"M"}, run, true},
      {"<r>ab<c/>" + run + "<d>in</d>z</r>", {}, "ab" + run + "z", true},
      {"<r><a>" + run + "</a><b>" + run + run + "</b></r>", {"b"}, run + run},
      {"<r><![CDATA[x>" + run + "<y]]></r>", {}, "x>" + run + "<y", true},
      {"<r><!-- x>" + run + "<y --></r>", {}, ""},
      {"<r><?pi x>" + run + "<y?></r>", {}, ""},
      {"<r><s a='x>" + run + "'/><t/></r>", {"s"}, "x>" + spaced, false, "a"},
      {"<r>" + crlf + "</r>", {}, run},
      {"<r>" + run + "&amp;" + run + "</r>", {}, run + "&" + run},
      // UTF-16 (big-endian, no byte order mark): U+4141... U+413C, whose bytes between the '>'
      // and a '<' are Base64's.
      {utf16("<r>") + std::string(2 * run.size(), 'A') + "A<" + utf16("</r>"),
       {},
       repeated("\xE4\x85\x81", run.size()) + "\xE4\x84\xBC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.substr(0, 40));
    auto root = XMLNode::parse(c.document);
    const XMLNode* node = root->at({});
    for (const std::string& step : c.path) node = node->descendants(step).front();
    const std::string& got = c.attribute.empty() ? node->text : *node->attribute(c.attribute);
    EXPECT_EQ(got.size(), c.text.size());
    EXPECT_TRUE(got == c.text);
    if (c.pastExpat) {
      XMLLimits limits;
      limits.maxMemory = c.document.size() + c.document.size() / 4;
      EXPECT_NO_THROW(XMLNode::parse(c.document, limits));
    }
  }
  for (const std::string& refused : {"<?xml version='1.0'?>" + run + "<r/>", "<r/>" + run + "<s/>",
                                     "<r a='x>" + run + "<'/>", "<r>" + run + "</s>", "<r>" + run + "<"}) {
    SCOPED_TRACE(refused.substr(0, 40));
    EXPECT_THROW(XMLNode::parse(refused), XMLTreeError);
  }
  // The run counts against the memory limit as any text does.
  XMLLimits limits;
  limits.maxMemory = run.size() / 2;
  EXPECT_THROW(XMLNode::parse("<r>" + run + "</r>", limits), XMLTreeError);
}

// While a shared budget is set, a parse draws what it counts from it, in grains, and is refused
// when it has no more; a small document draws once, and nothing is drawn outside the scope.
TEST(XMLTree, AParseDrawsItsMemoryFromASharedBudget) {
  std::size_t drawn = 0, draws = 0, room = SIZE_MAX;
  std::size_t held = 0;
  {
    SharedParseBudget shared([&](std::size_t bytes) {
      if (bytes > room - drawn) return false;
      drawn += bytes;
      ++draws;
      return true;
    });
    XMLNode::parse("<a><b c='d'>text</b></a>", XMLLimits{}, &held);
    EXPECT_EQ(draws, 1u);
    EXPECT_GE(drawn, held);
    EXPECT_FALSE(shared.refused());

    const std::string text = "<r>" + std::string(4 << 20, 'x') + "</r>";
    drawn = 0;
    XMLNode::parse(text, XMLLimits{}, &held);
    EXPECT_GE(drawn, held);
    EXPECT_GE(held, 4u << 20);
    // The same text in lines arrives in thousands of pieces: they fill the room the text took
    // and count once, not again as they arrive.
    const std::size_t drawnForOnePiece = drawn;
    std::string lines = "<r>";
    while (lines.size() < (4u << 20)) lines += std::string(99, 'x') + "\n";
    lines += "</r>";
    drawn = 0;
    XMLNode::parse(lines, XMLLimits{}, &held);
    EXPECT_LT(drawn, drawnForOnePiece + drawnForOnePiece / 4);
    room = 2 << 20;
    drawn = 0;
    EXPECT_THROW(XMLNode::parse(text, XMLLimits{}), XMLTreeError);
    EXPECT_LE(drawn, room);
    EXPECT_TRUE(shared.refused());
  }
  draws = 0;
  XMLNode::parse("<a/>");
  EXPECT_EQ(draws, 0u);
}

// A thread reuses its parser from one document to the next: nothing of a document, a refusal
// or a limit may carry over to the next, in whatever order they come.
TEST(XMLTree, EachDocumentIsParsedAsIfFirst) {
  const std::string big = "<r>" + std::string(1 << 20, 'x') + "</r>";
  XMLLimits tight;
  tight.maxMemory = big.size() + 1024;
  struct Case {
    std::string doc;
    XMLLimits limits;
    const char* names;  // the root's children as "name=text", or null when refused
  };
  const std::vector<Case> cases = {
      {"<p:a xmlns:p='urn:x'><p:b>1</p:b><c xmlns='urn:y'>2</c></p:a>", {}, "b=1 c=2"},
      {"<a><b>", {}, nullptr},
      {"<!DOCTYPE a [<!ENTITY e 'ee'>]><a>&e;</a>", {}, nullptr},
      {"<x:a/>", {}, nullptr},
      {"<a><b>3</b></a>", XMLLimits{1}, nullptr},
      {big, tight, nullptr},
      {"<r>" + std::string(100000, 'y') + "</r>", {}, ""},
      {"<a><b>4</b></a>", {}, "b=4"},
  };
  auto run = [](const Case& c) {
    std::size_t held = 0;
    try {
      auto root = XMLNode::parse(c.doc, c.limits, &held);
      std::string names;
      for (const XMLNode* child : root->children) names += (names.empty() ? "" : " ") + child->name + "=" + child->text;
      return names + "|" + std::to_string(held);
    } catch (const XMLTreeError&) {
      return std::string("refused");
    }
  };
  std::vector<std::string> first;
  for (const Case& c : cases) first.push_back(run(c));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string expected = cases[i].names ? std::string(cases[i].names) : "refused";
    EXPECT_EQ(first[i].substr(0, first[i].find('|')), expected) << i;
  }
  for (std::size_t round = 0; round < 2; ++round)
    for (std::size_t k = 0; k < cases.size(); ++k) {
      std::size_t i = round == 0 ? cases.size() - 1 - k : (k * 3) % cases.size();
      EXPECT_EQ(run(cases[i]), first[i]) << "round " << round << ", case " << i;
    }
}

TEST(XMLTree, GarbageNeverCrashes) {
  std::mt19937 random(42);
  const std::string pieces[] = {"<",    ">", "</",          "/>",        "a",        "b:c", "=",   "'",  "\"",
                                "&",    ";", "<![CDATA[",   "]]>",       "<!--",     "-->", "<?",  "?>", "\xFF",
                                "\xC3", " ", "xmlns:b='u'", "<!DOCTYPE", "<!ENTITY", "%",   "#x41"};
  for (int round = 0; round < 2000; ++round) {
    std::string doc;
    int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      if (random() % 4 == 0) doc += static_cast<char>(random());
      else doc += pieces[random() % std::size(pieces)];
    }
    try {
      auto root = XMLNode::parse(doc);
      EXPECT_FALSE(root->name.empty());
    } catch (const XMLTreeError&) {
    }
  }
}

TEST(XMLEscape, EscapesMarkupAndKeepsTheApostrophe) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"<>&\"'", "&lt;&gt;&amp;&quot;'"},
      {"\x01\t\n\r\x1F", "\t\n\r"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \x7F",
       "Gr\xC3\xBC\xC3\x9F"
       "e \x7F"},
      {"a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},                   // bad bytes from elsewhere
      {"\xEF\xBF\xBEx\xEF\xBF\xBF", "x"},  // U+FFFE, U+FFFF
      {"\xF0\x9F\x98\x80 & \xEF\xBF\xBD", "\xF0\x9F\x98\x80 &amp; \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.text), c.escaped) << c.text;
  std::string into = "<t>";
  appendXMLEscaped(into, "a&b");
  EXPECT_EQ(into, "<t>a&amp;b");
}

TEST(XMLEscape, AnyBytesEscapedParseBackAsText) {
  std::mt19937 random(1);
  for (int round = 0; round < 500; ++round) {
    std::string bytes(random() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::string escaped = xmlEscape(bytes);
    EXPECT_NO_THROW(XMLNode::parse("<a v=\"" + escaped + "\">" + escaped + "</a>")) << escaped;
  }
}

}  // namespace
}  // namespace kw
