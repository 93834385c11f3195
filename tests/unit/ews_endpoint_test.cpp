// What the EWS endpoint reads before GroupWise has seen anything: the Basic credentials and the
// request body, both from anyone who reaches the port.
#include "ews/ews_endpoint.hpp"

#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kw {
namespace {

std::optional<BasicCredentials> credentialsOf(const std::string& header) {
  http::Request request;
  request.headers.push_back({"Authorization", header});
  return EWSEndpoint::basicCredentials(request);
}

std::string basic(const std::string& pair) { return "Basic " + base64Encode(pair); }

TEST(EWSEndpoint, ReadsBasicCredentialsAndRefusesWhatTheLoginCannotCarry) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {basic("anna:geheim"), std::pair{"anna", "geheim"}},
      {"bAsIc \t" + base64Encode("DOM\\anna:a:b") + " ", std::pair{"anna", "a:b"}},
      {basic("anna@example.org:Gr\xC3\xBC\xC3\x9F" "e"), std::pair{"anna@example.org", "Gr\xC3\xBC\xC3\x9F" "e"}},
      {basic("anna:"), std::nullopt},
      {basic("anna"), std::nullopt},
      {basic("anna:\xFF"), std::nullopt},
      // The GroupWise login is XML text: these would be dropped or changed on the way, so
      // another password than the one given would be tried.
      {basic("anna:geh\x01" "eim"), std::nullopt},
      {basic("anna:geheim\n"), std::nullopt},
      {basic("anna:geh\reim"), std::nullopt},
      {basic("anna:\tgeheim"), std::nullopt},
      {basic("anna:geheim\x7F"), std::nullopt},
      {basic("an\x1Bna:geheim"), std::nullopt},
      {basic("anna:geheim\xEF\xBF\xBF"), std::nullopt},  // U+FFFF
      {basic("anna:geheim\xEF\xBF\xBD"), std::pair{"anna", "geheim\xEF\xBF\xBD"}},  // U+FFFD is fine
  };
  for (const auto& c : cases) {
    auto credentials = credentialsOf(c.header);
    ASSERT_EQ(credentials.has_value(), c.expected.has_value()) << c.header;
    if (credentials) {
      EXPECT_EQ(credentials->username, c.expected->first);
      EXPECT_EQ(credentials->password, c.expected->second);
    }
  }
}

TEST(EWSEndpoint, RequestBodiesAreBoundedBeforeAnyoneIsChecked) {
  auto envelope = [](const std::string& operation) {
    return "<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Body>" + operation +
           "</s:Body></s:Envelope>";
  };
  auto parsed = EWSEndpoint::parseRequest(envelope("<GetFolder a='1'/>"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->operation->name, "GetFolder");
  EXPECT_FALSE(EWSEndpoint::parseRequest(envelope("")));

  // Attributes are counted: per element, and together with the elements.
  std::string manyOnOne = "<GetFolder";
  for (std::size_t i = 0; i <= EWSEndpoint::maxRequestAttributes; ++i) manyOnOne += " a" + std::to_string(i) + "=''";
  EXPECT_FALSE(EWSEndpoint::parseRequest(envelope(manyOnOne + "/>")));
  std::string spread = "<GetFolder>";
  for (std::size_t i = 0; i < EWSEndpoint::maxRequestItems / 4; ++i) spread += "<e a='' b='' c=''/>";
  EXPECT_FALSE(EWSEndpoint::parseRequest(envelope(spread + "</GetFolder>")));

  // The attack of the largest body: one start tag with a million attributes. Refused once the
  // parser's own memory reaches the bound, long before the body's end.
  std::string flood = "<GetFolder";
  for (int i = 0; flood.size() < (30u << 20); ++i) flood += " a" + std::to_string(i) + "=\"\"";
  EXPECT_FALSE(EWSEndpoint::parseRequest(envelope(flood + "/>")));
}

}  // namespace
}  // namespace kw
