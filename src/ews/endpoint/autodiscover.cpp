/*
 * Answers both Autodiscover forms from the configured public URL. The JSON form builds its answer
 * from that URL without looking at credentials. The XML form first logs in through
 * EWSEndpoint::logInOnly with the pool and throttle held here, then reads the body and fills the
 * settings document. GroupWise supplies only the verdict on the login; the address in the answer
 * is the one the body names.
 */
#include "ews/endpoint/autodiscover.hpp"

#include "ews/endpoint/ews_endpoint.hpp"
#include "ews/endpoint/login_throttle.hpp"
#include "groupwise/groupwise_error.hpp"
#include "groupwise/session_pool.hpp"
#include "platform/text.hpp"
#include "platform/xml_tree.hpp"

#include <boost/url/parse.hpp>

namespace kw {

namespace {

// Stand-ins for the local host when the request names no address or the public URL no host.
constexpr std::string_view placeholderEmail = "user@localhost";
constexpr std::string_view placeholderHost = "localhost";

}  // namespace

Autodiscover::Autodiscover(std::string publicURL, std::shared_ptr<SessionPool> pool,
                           std::shared_ptr<LoginThrottle> throttle)
    : publicURL_(std::move(publicURL)),
      pool_(std::move(pool)),
      throttle_(throttle ? std::move(throttle) : std::make_shared<LoginThrottle>()) {}

std::string Autodiscover::serverName() const {
  auto url = boost::urls::parse_uri_reference(publicURL_);
  // parse_uri_reference also accepts relative references, so a URL without a scheme can parse and
  // still have no authority. The host comes without its port: host "mail" with port 8443 gives
  // "mail".
  if (!url || !url->has_authority() || url->host().empty()) return std::string(placeholderHost);
  return std::string(url->host());
}

asio::awaitable<http::Response> Autodiscover::json(http::Request& request) const {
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
  // The login comes before the body is read, so a refused request costs no body memory. A value
  // here is the finished refusal; none means go on.
  if (auto refused = co_await EWSEndpoint::logInOnly(request, *pool_, *throttle_)) co_return std::move(*refused);

  co_await request.readBody(poxBodyLimit);
  std::string text = repairUTF8(request.body());
  // Only a missing element gets the placeholder; an empty one yields an empty address.
  std::string email = value("EMailAddress", text).value_or(std::string(placeholderEmail));
  // Characters XML cannot carry (control characters) are left out, so that the document stays
  // well-formed whatever the request holds.
  co_return http::Response::text(200, "text/xml; charset=utf-8", settingsDocument(xmlEscape(email), serverName()));
}

}  // namespace kw
