// Autodiscover's documents: the address read from a request, and the settings document
// written for Outlook. No network here, so the reader can be tried on its own.
#include "ews/endpoint/autodiscover.hpp"

#include "platform/text.hpp"

namespace kw {

// Plain text search, not an XML parse: an opening tag with attributes or a namespace prefix is not
// found, and entities in the text stay as written. When the first opening tag has no closing tag
// after it, the result is none.
std::optional<std::string> Autodiscover::value(std::string_view tag, std::string_view text) {
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  // Searching from behind the opening tag keeps end at or above start, so the length below cannot
  // wrap. For "<EMailAddress> x </EMailAddress>" start is 14 and end 17, and the three characters
  // between are trimmed to "x".
  auto end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trimWhitespaceAndNewlines(text.substr(start, end - start)));
}

// The arguments go into the markup verbatim, so the address must arrive escaped, as pox passes it.
// The service URLs are joined to publicURL_ by plain concatenation, which therefore should not end
// in a slash.
std::string Autodiscover::settingsDocument(const std::string& e, const std::string& s) const {
  const std::string u = ewsURL();
  const std::string m = publicURL_ + "/EWS/UM2007Legacy.asmx";
  const std::string v(serverVersionHex);
  std::string d;
  d.reserve(2048);
  d += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  d += "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006\">\n";
  // This default namespace replaces the outer one for Response and everything inside it; only the
  // root element stays in the first.
  d += "  <Response xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a\">\n";
  d += "    <User>\n";
  d += "      <DisplayName>" + e + "</DisplayName>\n";
  d += "      <EMailAddress>" + e + "</EMailAddress>\n";
  d += "      <AutoDiscoverSMTPAddress>" + e + "</AutoDiscoverSMTPAddress>\n";
  d += "      <DeploymentId>6a1f0d1e-9c1b-4b39-9b7e-6f9b8a6f0001</DeploymentId>\n";
  d += "    </User>\n";
  d += "    <Account>\n";
  d += "      <AccountType>email</AccountType>\n";
  d += "      <Action>settings</Action>\n";
  d += "      <MicrosoftOnline>False</MicrosoftOnline>\n";
  // EXCH and EXPR name the same server and EWS URL; only EXCH carries the UM URL, and only EXPR
  // the SSL and ServerExclusiveConnect settings.
  d += "      <Protocol>\n";
  d += "        <Type>EXCH</Type>\n";
  d += "        <Server>" + s + "</Server>\n";
  d += "        <ServerVersion>" + v + "</ServerVersion>\n";
  d += "        <AuthPackage>Basic</AuthPackage>\n";
  d += "        <ASUrl>" + u + "</ASUrl>\n";
  d += "        <EwsUrl>" + u + "</EwsUrl>\n";
  d += "        <EmwsUrl>" + u + "</EmwsUrl>\n";
  d += "        <OOFUrl>" + u + "</OOFUrl>\n";
  d += "        <UMUrl>" + m + "</UMUrl>\n";
  d += "      </Protocol>\n";
  d += "      <Protocol>\n";
  d += "        <Type>EXPR</Type>\n";
  d += "        <Server>" + s + "</Server>\n";
  d += "        <SSL>On</SSL>\n";
  d += "        <AuthPackage>Basic</AuthPackage>\n";
  d += "        <ASUrl>" + u + "</ASUrl>\n";
  d += "        <EwsUrl>" + u + "</EwsUrl>\n";
  d += "        <EmwsUrl>" + u + "</EmwsUrl>\n";
  d += "        <OOFUrl>" + u + "</OOFUrl>\n";
  d += "        <ServerExclusiveConnect>On</ServerExclusiveConnect>\n";
  d += "      </Protocol>\n";
  // The WEB block nests a second Protocol inside Internal, so its URL belongs to that inner
  // element.
  d += "      <Protocol>\n";
  d += "        <Type>WEB</Type>\n";
  d += "        <Internal>\n";
  d += "          <Protocol>\n";
  d += "            <Type>EXCH</Type>\n";
  d += "            <ASUrl>" + u + "</ASUrl>\n";
  d += "          </Protocol>\n";
  d += "        </Internal>\n";
  d += "      </Protocol>\n";
  d += "    </Account>\n";
  d += "  </Response>\n";
  d += "</Autodiscover>";
  return d;
}

}  // namespace kw
