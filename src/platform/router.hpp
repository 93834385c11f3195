// Routes of the HTTPS servers: exact, case-sensitive paths per method, prefix routes ("this path
// and everything below it"), and one middleware slot that sees every routed request.
#pragma once

#include "platform/http_message.hpp"
#include "platform/limits.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kw::http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;
using Next = std::function<asio::awaitable<Response>()>;
// Runs around the routed handler; calls `next` to run it. Errors of `next` pass through it.
using Middleware = std::function<asio::awaitable<Response>(Request&, const Next& next)>;

class Router {
 public:
  struct Route {
    std::string method;
    std::string path;
    bool prefix = false;  // matches `path` and every path below it ("path/...")
    std::size_t bodyLimit = limits::defaultRouteBody;
    Handler handler;
  };

  void add(std::string method, std::string path, Handler handler, std::size_t bodyLimit = limits::defaultRouteBody);
  void addPrefix(std::string method, std::string path, Handler handler,
                 std::size_t bodyLimit = limits::defaultRouteBody);
  void setMiddleware(Middleware middleware) { middleware_ = std::move(middleware); }

  // The route for a method and path: exact routes first, then prefix routes in the order added.
  // Methods are not mapped (no HEAD for GET).
  const Route* find(std::string_view method, std::string_view path) const;
  const Middleware& middleware() const { return middleware_; }

 private:
  std::vector<Route> routes_;
  Middleware middleware_;
};

}  // namespace kw::http
