// The TLS settings of every connection to the POA, made once at start-up: without a pin the
// system's trust store and a host name check; with a pin, exactly the POA whose own certificate
// has that SHA-256 is accepted and every other connection is cut before anything is sent.
#pragma once

#include "platform/tls.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

class GroupWiseTLS {
 public:
  // `pinnedSHA256` as normalisePin gave it; none: no pin.
  explicit GroupWiseTLS(std::optional<std::string> pinnedSHA256)
      : config_(std::make_shared<const net::TlsClientConfig>(std::move(pinnedSHA256))) {}

  // The form a configured pin is compared in: every ":" removed, lower-cased (nothing else, so an
  // empty option stays an empty pin, which no certificate matches).
  static std::string normalisePin(std::string_view pin);

  const std::optional<std::string>& pinnedSHA256() const { return config_->pin(); }
  const std::shared_ptr<const net::TlsClientConfig>& config() const { return config_; }

 private:
  std::shared_ptr<const net::TlsClientConfig> config_;
};

}  // namespace kw
