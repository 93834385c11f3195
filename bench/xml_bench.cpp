// Reading GroupWise answers into trees and writing EWS answers: the two XML paths every
// request takes. The raw expat run with empty handlers is the limit the tree is measured against.
#include "ews/ews_xml.hpp"
#include "platform/xml_tree.hpp"

#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>
#include <vector>

namespace {

// A GroupWise getItemsResponse of about `bytes` bytes: mails with attributes, nested
// distribution lists, umlauts, entity references and a Base64 body part each.
std::string groupWiseAnswer(std::size_t bytes) {
  std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:gwm=\"http://schemas.novell.com/2005/01/GroupWise/methods\" "
      "xmlns:gwt=\"http://schemas.novell.com/2005/01/GroupWise/types\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<SOAP-ENV:Header><gwt:gwTrace>false</gwt:gwTrace></SOAP-ENV:Header>"
      "<SOAP-ENV:Body><gwm:getItemsResponse><gwm:items>\n";
  for (int n = 0; doc.size() < bytes; ++n) {
    std::string id = "4A1B2C3D.domain.po100.1" + std::to_string(n) + ".1.1.1@1";
    // clang-format off
    doc += "<gwt:item xsi:type=\"gwt:Mail\">"
           "<gwt:id>" + id + "</gwt:id><gwt:version>3</gwt:version>"
           "<gwt:modified>2026-12-15T06:50:11Z</gwt:modified>"
           "<gwt:container><gwt:id>7.domain.po100.100.1.1.1@13</gwt:id>"
           "<gwt:isPrimary>1</gwt:isPrimary></gwt:container>"
           "<gwt:subject>Besprechung \xC3\xBC" "ber \xC3\x84nderungen &amp; Gr\xC3\xBC\xC3\x9F" "e Nr. " +
           std::to_string(n) + "</gwt:subject>"
           "<gwt:distribution><gwt:from><gwt:displayName>J\xC3\xBCrgen M\xC3\xBCller</gwt:displayName>"
           "<gwt:email>juergen.mueller@example.de</gwt:email></gwt:from>"
           "<gwt:to>Anna Schr\xC3\xB6" "der; Bernd K\xC3\xB6nig</gwt:to>"
           "<gwt:recipients>"
           "<gwt:recipient><gwt:displayName>Anna Schr\xC3\xB6" "der</gwt:displayName>"
           "<gwt:email>anna.schroeder@example.de</gwt:email><gwt:distType>TO</gwt:distType></gwt:recipient>"
           "<gwt:recipient><gwt:displayName>Bernd K\xC3\xB6nig</gwt:displayName>"
           "<gwt:email>bernd.koenig@example.de</gwt:email><gwt:distType>CC</gwt:distType></gwt:recipient>"
           "</gwt:recipients></gwt:distribution>"
           "<gwt:status><gwt:read>1</gwt:read><gwt:opened>1</gwt:opened></gwt:status>"
           "<gwt:message><gwt:part contentType=\"text/plain\" length=\"96\">"
           "SGFsbG8genVzYW1tZW4sIGhpZXIgZGllIEFnZW5kYSBmw7xyIGRpZSBCZXNwcmVjaHVuZyBhbSBNb250YWcu"
           "IEdyw7zDn2UsIErDvHJnZW4=</gwt:part></gwt:message>"
           "<gwt:size>4711</gwt:size><gwt:hasAttachment>0</gwt:hasAttachment>"
           "</gwt:item>\n";
    // clang-format on
  }
  doc +=
      "</gwm:items><gwm:status><gwt:code>0</gwt:code></gwm:status>"
      "</gwm:getItemsResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return doc;
}

const std::string& answer() {
  static const std::string doc = groupWiseAnswer(1 << 20);
  return doc;
}

void parseTree(benchmark::State& state) {
  const std::string& doc = answer();
  for (auto _ : state) {
    auto root = kw::XMLNode::parse(doc);
    benchmark::DoNotOptimize(root.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(parseTree)->Unit(benchmark::kMillisecond);

void XMLCALL ignoreStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL ignoreEnd(void*, const XML_Char*) {}
void XMLCALL ignoreText(void*, const XML_Char*, int) {}

// The same parser settings as the tree, with handlers that do nothing, and a new parser per
// document (`reused`: one parser, reset between documents).
void parseWithExpatOnly(benchmark::State& state, const std::string& doc, bool reused) {
  XML_Parser kept = reused ? XML_ParserCreateNS(nullptr, '\x01') : nullptr;
  for (auto _ : state) {
    XML_Parser parser = kept ? kept : XML_ParserCreateNS(nullptr, '\x01');
    if (kept) XML_ParserReset(kept, nullptr);
    XML_SetElementHandler(parser, ignoreStart, ignoreEnd);
    XML_SetCharacterDataHandler(parser, ignoreText);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    bool ok = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
    if (!kept) XML_ParserFree(parser);
    if (!ok) state.SkipWithError("expat refused the document");
  }
  if (kept) XML_ParserFree(kept);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void parseExpatOnly(benchmark::State& state) { parseWithExpatOnly(state, answer(), false); }
BENCHMARK(parseExpatOnly)->Unit(benchmark::kMillisecond);

// A small EWS request as Outlook sends them many times a minute: the cost of a parse is then
// mostly what every parse pays once.
const std::string& smallRequest() {
  static const std::string doc =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
      "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><soap:Body>"
      "<m:GetFolder><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape>"
      "<m:FolderIds><t:DistinguishedFolderId Id=\"inbox\"/><t:DistinguishedFolderId Id=\"calendar\"/>"
      "<t:DistinguishedFolderId Id=\"contacts\"/><t:DistinguishedFolderId Id=\"sentitems\"/></m:FolderIds>"
      "</m:GetFolder></soap:Body></soap:Envelope>";
  return doc;
}

void parseSmallTree(benchmark::State& state) {
  const std::string& doc = smallRequest();
  for (auto _ : state) {
    auto root = kw::XMLNode::parse(doc, kw::XMLLimits{10000, 100, 1 << 20});
    benchmark::DoNotOptimize(root.get());
  }
}
BENCHMARK(parseSmallTree)->Unit(benchmark::kMicrosecond);

void parseSmallExpatOnly(benchmark::State& state) { parseWithExpatOnly(state, smallRequest(), false); }
BENCHMARK(parseSmallExpatOnly)->Unit(benchmark::kMicrosecond);

// What the tree's parser per thread saves against the one above.
void parseSmallExpatReused(benchmark::State& state) { parseWithExpatOnly(state, smallRequest(), true); }
BENCHMARK(parseSmallExpatReused)->Unit(benchmark::kMicrosecond);

// A FindItem answer for many mails, every value escaped, as the item writers build it.
void writeAnswer(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string items;
    for (int n = 0; n < 2000; ++n) {
      items += "<t:Message><t:ItemId Id=\"AAMkAGI2TG93AAA=" + std::to_string(n) + "\" ChangeKey=\"CQAAAA==\"/>";
      // clang-format off
      items += kw::EWSXML::element("Subject", "Besprechung \xC3\xBC" "ber \xC3\x84nderungen & <Gr\xC3\xBC\xC3\x9F" "e> Nr. " +
                                                  std::to_string(n));
      // clang-format on
      items += kw::EWSXML::element("DateTimeReceived", "2026-12-15T06:50:11Z");
      items += kw::EWSXML::element("Size", "4711");
      items += "<t:From>" + kw::EWSXML::mailbox("J\xC3\xBCrgen M\xC3\xBCller", "juergen.mueller@example.de") +
               "</t:From>";
      items += kw::EWSXML::element("Preview", std::string(200, 'x') + "\x01 \"zitiert\" \xC3\xA4");
      items += "</t:Message>";
    }
    std::string body = kw::EWSXML::response(
        "FindItem", {kw::EWSXML::success("FindItem", "<m:RootFolder><t:Items>" + items + "</t:Items></m:RootFolder>")});
    std::string document = kw::ewsEnvelope(body);
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(writeAnswer)->Unit(benchmark::kMillisecond);

// Escaping alone, over a long text with a few characters to replace.
void escapeText(benchmark::State& state) {
  std::string text;
  // clang-format off
  while (text.size() < (1 << 20)) text += "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen, bis Montag & sch\xC3\xB6nen Tag <3\n";
  // clang-format on
  for (auto _ : state) benchmark::DoNotOptimize(kw::xmlEscape(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(escapeText)->Unit(benchmark::kMicrosecond);

}  // namespace
