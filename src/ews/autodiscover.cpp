/*
 * Tells a mail client where the gateway's EWS address is, as a short JSON answer or as the longer
 * XML settings document. The JSON path looks only at the query and asks for no credentials. The
 * XML path first proves the credentials by opening a GroupWise session, then reads the body, picks
 * the mail address out of it and fills the document with that address, the host of the public URL
 * and the EWS address. Nothing is changed in the object along the way; both paths work from the
 * public URL given at construction.
 */
#include "ews/autodiscover.hpp"

#include "error_text.hpp"

#include "ews/ews_endpoint.hpp"
#include "output_line.hpp"
#include "groupwise/groupwise_error.hpp"
#include "groupwise/session_pool.hpp"
#include "platform/text.hpp"

#include <boost/url/parse.hpp>

namespace kw {

namespace {

// Stand-ins for the local host when the request names no address or the public URL no host.
constexpr std::string_view placeholderEmail = "user@localhost";
constexpr std::string_view placeholderHost = "localhost";

// Autodiscover's own escape: the four markup characters, control characters left in place.
std::string escapeAddress(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Autodiscover::Autodiscover(std::string publicURL, std::shared_ptr<SessionPool> pool)
    : publicURL_(std::move(publicURL)), pool_(std::move(pool)) {}

// Finds the first `<tag>` by plain text search, without parsing the XML: the tag must stand there
// exactly so, in the same case and without prefix or attributes. For the tag "a" in "<a> x </a>",
// start moves from 0 to 3, end is 6, and the three characters between are trimmed to "x". A
// missing opening or closing tag gives nullopt, an empty element an empty string.
std::optional<std::string> Autodiscover::value(std::string_view tag, std::string_view text) {
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  start += open.size();
  auto end = text.find(close, start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trimWhitespaceAndNewlines(text.substr(start, end - start)));
}

std::string Autodiscover::serverName() const {
  auto url = boost::urls::parse_uri_reference(publicURL_);
  // The order of the tests matters: the result may be read only once parsing has succeeded. A
  // relative reference parses too but has no authority, so it also ends at the placeholder.
  if (!url || !url->has_authority() || url->host().empty()) return std::string(placeholderHost);
  // The host comes without the port: host gw with port 8443 gives "gw".
  return std::string(url->host());
}

asio::awaitable<http::Response> Autodiscover::json(http::Request& request) const {
  // A request without the parameter is taken as one for EWS; the comparison ignores case, and any
  // other value gets the 400 below.
  std::string protocol = request.queryParameter("Protocol").value_or("EWS");
  if (asciiLower(protocol) == "ews") {
    co_return http::Response::text(200, "application/json; charset=utf-8",
                                   "{\"Protocol\":\"EWS\",\"Url\":\"" + ewsURL() + "\"}");
  }
  co_return http::Response::text(
      400, "application/json; charset=utf-8",
      "{\"ErrorCode\":\"ProtocolNotSupported\",\"ErrorMessage\":\"Nur EWS wird unterstützt.\"}");
}

asio::awaitable<http::Response> Autodiscover::pox(http::Request& request) const {
  auto credentials = EWSEndpoint::basicCredentials(request);
  if (!credentials) co_return EWSEndpoint::unauthorized();

  std::exception_ptr refused;
  try {
    // The session itself is not used here; opening it is the check of the user name and password.
    co_await pool_->session(credentials->username, credentials->password);
  } catch (...) {
    refused = std::current_exception();
  }
  // Whatever session() threw is logged and answered as unauthorized, before any of the body has
  // been read.
  if (refused) {
    printOutputLine("Anmeldung bei GroupWise abgelehnt: " + errorText(refused));
    co_return EWSEndpoint::unauthorized();
  }

  co_await request.readBody(poxBodyLimit);
  // The body's bytes come from the client, so they are repaired to UTF-8 before a part of them is
  // put into an answer declared as UTF-8.
  std::string text = repairUTF8(request.body());
  // The placeholder steps in only when the element is missing; an empty element stays an empty
  // address.
  std::string email = value("EMailAddress", text).value_or(std::string(placeholderEmail));
  co_return http::Response::text(200, "text/xml; charset=utf-8",
                                 settingsDocument(escapeAddress(email), serverName()));
}

// `e` and `s` go into the markup unchanged, so the caller must escape the address beforehand, as
// pox() does.
std::string Autodiscover::settingsDocument(const std::string& e, const std::string& s) const {
  const std::string u = ewsURL();
  const std::string m = publicURL_ + "/EWS/UM2007Legacy.asmx";
  const std::string v(serverVersionHex);
  std::string d;
  d.reserve(2048);
  d += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  d += "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006\">\n";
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
  // The EXPR block repeats the same EWS addresses as EXCH, but has the SSL and
  // ServerExclusiveConnect settings in place of the server version and the UMUrl.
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
