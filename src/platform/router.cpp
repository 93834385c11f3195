/*
 * Keeps all routes in one list and finds them by linear scan; find() points into that list, so a
 * later add may leave the pointer dangling.
 */
#include "platform/router.hpp"

namespace kw::http {

void Router::add(std::string method, std::string path, Handler handler, std::size_t bodyLimit) {
  routes_.push_back({std::move(method), std::move(path), false, bodyLimit, std::move(handler)});
}

void Router::addPrefix(std::string method, std::string path, Handler handler, std::size_t bodyLimit) {
  routes_.push_back({std::move(method), std::move(path), true, bodyLimit, std::move(handler)});
}

const Router::Route* Router::find(std::string_view method, std::string_view path) const {
  for (const auto& route : routes_)
    if (!route.prefix && route.method == method && route.path == path) return &route;
  // The first match wins, not the longest: with "/a" added before "/a/b", the path "/a/b/c" gets
  // "/a".
  for (const auto& route : routes_) {
    if (!route.prefix || route.method != method) continue;
    if (path == route.path) return &route;
    // The size test keeps the index below in range; the slash test lets "/a" take "/a/b" but not
    // "/ab".
    if (path.size() > route.path.size() && path.substr(0, route.path.size()) == route.path &&
        path[route.path.size()] == '/')
      return &route;
  }
  return nullptr;
}

}  // namespace kw::http
