/*
 * Gives handlers a request's headers, path, query and body, and builds their answers. The body is
 * fetched lazily: attachBodyReader must come before the first readBody, which fills the body
 * through that reader and sets a flag so that later calls reuse it.
 */
#include "platform/http_message.hpp"

#include "platform/text.hpp"

#include <boost/url/parse.hpp>

namespace kw::http {

const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalsIgnoringASCIICase(h.name, name)) return &h.value;
  return nullptr;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a "?" find gives npos and substr keeps the whole target; "/a?b=1" gives "/a". The view
  // points into target and is invalid once that changes.
  return t.substr(0, t.find('?'));
}

std::optional<std::string> Request::queryParameter(std::string_view name) const {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  for (auto param : url->params()) {
    // The first match wins; "?a" yields an empty string, not none.
    if (param.key == name) return std::string(param.has_value ? param.value : std::string());
  }
  return std::nullopt;
}

void Request::holdMemory(std::size_t bytes) {
  if (holder_ && !holder_(bytes)) throw BodyBudgetExhausted();
}

void Request::attachBodyReader(BodyReader reader, std::size_t routeLimit) {
  reader_ = std::move(reader);
  routeLimit_ = routeLimit;
}

asio::awaitable<void> Request::readBody(std::optional<std::size_t> limit) {
  std::size_t effective = limit.value_or(routeLimit_);
  if (!bodyRead_) {
    if (reader_) co_await reader_(body_, effective);
    // Set only after the reader returns, so a throw leaves it false; releaseBody does not reset
    // it.
    bodyRead_ = true;
  }
  // Checked on cached bodies too: 10 bytes read under a limit of 100 still fail a later call with
  // 5.
  if (body_.size() > effective) throw BodyTooLarge();
}

Response Response::text(int status, std::string contentType, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", std::move(contentType)});
  r.body = std::move(body);
  return r;
}

Response& Response::header(std::string name, std::string value) {
  // Appends without replacing: after a repeated name, findHeader still returns the earlier value.
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

}  // namespace kw::http
