#pragma once
// Choosing a request's route from its path, then its handler from its method.
//
// A route's path is "/"-separated segments, each either literal or a capture "{name}" that takes
// exactly one non-empty segment of the request path. The path alone chooses the route: at every
// segment a literal that matches wins over a capture in the same place, and a capture is tried
// only when no literal continues to a whole match (so /reports/5/versions reaches
// "/reports/{id}/versions", never "/reports/{id}/{report}"). Then the method: a path that has no
// handler for it answers 405 with "allow" listing the methods it has, and no other route is tried.
// A path with GET also answers HEAD with the same handler (the server sends no body then).
//
// Built once, then read-only: any number of requests may look routes up at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-api/routes/route_request.hpp"

namespace tabrix::api {

/// The methods a route can serve.
enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete };

/// "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE".
[[nodiscard]] std::string_view method_name(Method method) noexcept;
/// The method named exactly (methods are case-sensitive); nothing for any other text.
[[nodiscard]] std::optional<Method> parse_method(std::string_view name) noexcept;

/// One method of a path with its handler, as registered.
struct MethodRoute {
  Method method = Method::Get;
  /// The most bytes the body may be read whole; none: the ordinary limit.
  std::optional<std::uint64_t> body_limit;
  RouteHandler handler;
};

/// A method route with the policy it was registered under.
struct RegisteredRoute {
  MethodRoute route;
  const CredentialPolicy* policy = nullptr;
};

/// The routes registered at one path.
struct Endpoint {
  std::string pattern;  ///< the path as registered, with any nesting prefix
  std::size_t prefix = 0;  ///< bytes of the pattern's nesting prefix, hidden from its handlers
  std::vector<RegisteredRoute> routes;  ///< in registration order
  std::vector<std::string> capture_names;  ///< in path order

  /// The route serving `method` (GET's for HEAD when the path has no HEAD of its own); nothing
  /// when the path does not take it.
  [[nodiscard]] const RegisteredRoute* route_for(std::string_view method) const;
  /// The "allow" value of a 405: the methods in registration order, HEAD after GET, joined by ",".
  [[nodiscard]] std::string allow() const;
};

/// A path chosen for a request, with its captures (percent-decoded) in path order.
struct RouteMatch {
  const Endpoint* endpoint = nullptr;
  std::vector<PathCapture> captures;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  /// Adds one method at `path` with its policy. Refused, with the router unchanged: a path that is
  /// not "/" followed by non-empty segments (captures "{name}" with a non-empty name, no other
  /// braces), a route without a handler, or a method the path already has.
  std::expected<void, std::string> add(std::string_view path, const CredentialPolicy& policy, MethodRoute route);

  /// Adds every route of `inner` under `prefix` ("/v1"): a request for prefix + path reaches it,
  /// and its handler sees the path without the prefix. Refused like `add`.
  std::expected<void, std::string> nest(std::string_view prefix, Router inner);

  /// The path chosen for `path` (the request target without its query); nothing when no path
  /// matches.
  [[nodiscard]] std::optional<RouteMatch> find(std::string_view path) const;

  [[nodiscard]] std::size_t route_count() const;

 private:
  struct Node;
  std::expected<Endpoint*, std::string> add_route(std::string_view path, const CredentialPolicy& policy,
                                                  MethodRoute route);
  static const Endpoint* walk(const Node& node, std::span<const std::string_view> segments, std::size_t i,
                              std::vector<std::string_view>& captured);

  std::unique_ptr<Node> root_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
};

/// Registers one route of the table: `route` at `path` under `policy`. The same method twice on a
/// path is refused ("GET /reports/{id} is registered twice"): a table fault that stops the start.
std::expected<void, std::string> register_route(Router& router, std::string_view path,
                                                const CredentialPolicy& policy, MethodRoute route);

}  // namespace tabrix::api
