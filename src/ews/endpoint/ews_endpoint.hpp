// The EWS endpoint: the handler behind the four EWS paths. A POST carries one SOAP request:
// Basic credentials, the parsed body, the caller's pooled GroupWise session, then the operation
// (notifications or the dispatch table), wrapped in the EWS envelope. A GET is a probe that only
// checks the credentials against GroupWise.
#pragma once

#include "ews/answer_memory.hpp"
#include "ews/limits.hpp"
#include "ews/request_times.hpp"
#include "platform/http_message.hpp"
#include "platform/xml_tree.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

namespace asio = boost::asio;

class FolderTreeCache;
class SessionPool;
class Turns;
class GroupWiseSession;
class RequestRecorder;
class LoginThrottle;
class EWSNotifications;

struct BasicCredentials {
  std::string username;
  std::string password;
};

class EWSEndpoint {
 public:
  // Without a throttle of its own the endpoint makes one with the default settings.
  // `folderListMaxAge`: how old (in seconds) a cached folder list may be for an operation; 10
  // in service, 0 in the benchmark that measures one GroupWise call per request. `turns`: the
  // process's (keyed by account, across login forms); without them, and without `folderTrees`,
  // the endpoint makes its own.
  EWSEndpoint(std::shared_ptr<SessionPool> pool, std::uint64_t syncWindow, std::shared_ptr<RequestRecorder> recorder,
              std::shared_ptr<const EWSNotifications> notifications, std::shared_ptr<LoginThrottle> throttle = nullptr,
              double folderListMaxAge = 10.0, std::shared_ptr<http::AnswerBudget> answerBudget = nullptr,
              std::shared_ptr<Turns> turns = nullptr, std::shared_ptr<FolderTreeCache> folderTrees = nullptr);

  asio::awaitable<http::Response> handle(http::Request& request) const;
  asio::awaitable<http::Response> probe(http::Request& request) const;

  // The Basic credentials of a request: user name (a Windows domain prefix removed) and
  // password, or none when missing, malformed or incomplete, and none when either holds a
  // character the GroupWise login cannot carry unchanged (a control character, U+FFFE, U+FFFF):
  // the login would silently send other credentials than the ones given.
  static std::optional<BasicCredentials> basicCredentials(const http::Request& request);
  // 401 with the Basic challenge.
  static http::Response unauthorized();
  // A login turned away while too many logins of unknown credentials are under way: the client
  // is to try again shortly, without asking its user for the password again.
  static http::Response busy();
  // The login of a request that needs nothing more (the probe, Autodiscover): none when its
  // credentials are in (the request is then marked authenticated), else the answer to give: 401
  // when they are missing, held back by the throttle or refused by GroupWise, busy() when the
  // login was turned away.
  static asio::awaitable<std::optional<http::Response>> logInOnly(http::Request& request, SessionPool& pool,
                                                                  LoginThrottle& throttle);

  // The Body content of the answer to one operation (every operation but the three
  // notification ones), with the zone the SOAP header names for times without an offset; the
  // item answers count against the answer budget and keep their long parts in `answer`;
  // `changesAtStart` gets the
  // session's count of changes sent once the operation may begin (after its turn). Throws what
  // the services throw.
  asio::awaitable<std::string> dispatch(const XMLNode& operation, std::string key,
                                        std::shared_ptr<GroupWiseSession> session, RequestZone timeZone = std::nullopt,
                                        AnswerMemory* answer = nullptr, std::uint64_t* changesAtStart = nullptr) const;
  // A request's parsed tree and its operation element (the first element in the SOAP Body).
  struct ParsedRequest {
    std::shared_ptr<const XMLNode> root;
    const XMLNode* operation = nullptr;
    const XMLNode* header = nullptr;  // the SOAP Header, if any
    std::size_t memory = 0;           // what the tree holds
  };
  // None when the body is not such a document, or is beyond requestLimits.
  static std::optional<ParsedRequest> parseRequest(std::string_view body);

  static constexpr std::size_t bodyLimit = limits::ewsBody;
  // The bounds of the parse (ews/limits.hpp). Memory: the parser's buffer (a few MiB, it reads in
  // pieces) and name tables, plus the tree, whose texts are never longer than the body, plus the
  // overhead of at most maxRequestItems nodes. A body beyond them is answered like one that does
  // not parse.
  static constexpr std::size_t maxRequestItems = limits::requestItems;
  static constexpr std::size_t maxRequestAttributes = limits::requestAttributes;
  static constexpr std::size_t requestMemoryOverBody = limits::requestMemoryOverBody;
  static XMLLimits requestLimits(std::size_t bodySize) {
    return {maxRequestItems, maxRequestAttributes, bodySize + requestMemoryOverBody};
  }

 private:
  std::shared_ptr<SessionPool> pool_;
  std::uint64_t syncWindow_;
  std::shared_ptr<RequestRecorder> recorder_;
  std::shared_ptr<const EWSNotifications> notifications_;
  std::shared_ptr<LoginThrottle> throttle_;
  double folderListMaxAge_;
  std::shared_ptr<http::AnswerBudget> answerBudget_;  // none: answers are not counted
  std::shared_ptr<Turns> turns_;
  std::shared_ptr<FolderTreeCache> folderTrees_;
};

}  // namespace kw
