// The EWS endpoint: the handler behind the four EWS paths. A POST carries one SOAP request:
// Basic credentials, the parsed body, the caller's pooled GroupWise session, then the operation
// (notifications or the dispatch table), wrapped in the EWS envelope. A GET is a probe that only
// checks the credentials against GroupWise.
#pragma once

#include "platform/http_message.hpp"
#include "xml_tree.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kw {

namespace asio = boost::asio;

class SessionPool;
class GroupWiseSession;
class RequestRecorder;

struct BasicCredentials {
  std::string username;
  std::string password;
};

class EWSEndpoint {
 public:
  EWSEndpoint(std::shared_ptr<SessionPool> pool, std::uint64_t syncWindow,
              std::shared_ptr<RequestRecorder> recorder);

  asio::awaitable<http::Response> handle(http::Request& request) const;
  asio::awaitable<http::Response> probe(http::Request& request) const;

  // The Basic credentials of a request: user name (a Windows domain prefix removed) and
  // password, or none when missing, malformed or incomplete.
  static std::optional<BasicCredentials> basicCredentials(const http::Request& request);
  // 401 with the Basic challenge.
  static http::Response unauthorized();

  // The Body content of the answer to one operation (every operation but the three
  // notification ones). Throws what the services throw.
  asio::awaitable<std::string> dispatch(const XMLNode& operation, std::string key,
                                        std::shared_ptr<GroupWiseSession> session) const;
  // The answer for an operation no service handles: ErrorInvalidOperation, named after it.
  static std::string invalidOperation(const std::string& name);

  static constexpr std::size_t bodyLimit = 33554432;
  // The body is parsed before GroupWise has checked the credentials, so its cost is bounded:
  // no real EWS request comes near this many elements, while 32 MiB of empty elements would
  // otherwise cost a gigabyte of memory. A body with more is answered like one that does not
  // parse.
  static constexpr std::size_t maxRequestElements = 250000;

 private:
  std::shared_ptr<SessionPool> pool_;
  std::uint64_t syncWindow_;
  std::shared_ptr<RequestRecorder> recorder_;
};

}  // namespace kw
