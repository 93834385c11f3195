// Autodiscover: how Outlook finds the EWS endpoint. The XML form (POST, Basic credentials checked
// against GroupWise) answers an Outlook settings document; the JSON form (GET, no credentials)
// answers the EWS URL.
#pragma once

#include "ews/limits.hpp"
#include "platform/http_message.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

namespace asio = boost::asio;

class SessionPool;
class LoginThrottle;

class Autodiscover {
 public:
  // Without a throttle of its own it makes one with the default settings.
  Autodiscover(std::string publicURL, std::shared_ptr<SessionPool> pool,
               std::shared_ptr<LoginThrottle> throttle = nullptr);

  asio::awaitable<http::Response> pox(http::Request& request) const;
  asio::awaitable<http::Response> json(http::Request& request) const;

  // The trimmed text between the first "<tag>" and the next "</tag>" (exact, case-sensitive).
  static std::optional<std::string> value(std::string_view tag, std::string_view text);
  // The settings document for an (already escaped) address and server name.
  std::string settingsDocument(const std::string& escapedEmail, const std::string& server) const;

  static constexpr std::string_view serverVersionHex = "73C189CB";
  static constexpr std::size_t poxBodyLimit = limits::autodiscoverBody;

 private:
  std::string ewsURL() const { return publicURL_ + "/EWS/Exchange.asmx"; }
  std::string serverName() const;

  std::string publicURL_;
  std::shared_ptr<SessionPool> pool_;
  std::shared_ptr<LoginThrottle> throttle_;
};

}  // namespace kw
