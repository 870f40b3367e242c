/*
 * Matches request paths to endpoints through a tree with one level per path segment. Registration
 * checks a path, walks the tree to look for conflicts and only then adds nodes; several methods on
 * one path share an Endpoint. Lookup splits the path, walks the same tree and pairs the captured
 * text with the endpoint's capture names. The method is chosen afterwards on the Endpoint, so a
 * caller can tell an unknown path from a known path without that method. The tree only points at
 * endpoints; the router's list owns them.
 */
#include "tabrix-api/routes/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <span>

#include "tabrix-api/http/params/form.hpp"

namespace tabrix::api {
namespace {

// The order must match the values of Method, since method_name uses the enum as an index and
// parse_method turns an index back into the enum. Names compare case-sensitively, so "get" is not
// a method.
constexpr std::array<std::string_view, 6> kMethodNames = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

/// The segments of a path after its leading "/"; a path without one has none.
std::optional<std::vector<std::string_view>> split_segments(std::string_view path) {
  // A trailing slash counts: "/" yields one empty segment and "/a/" yields "a" and "".
  // Registration refuses empty segments and lookup finds nothing for them. The views point into
  // path, which must outlive them.
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool is_capture(std::string_view segment) {
  // The size test leaves out "{}", which add_route then refuses as a stray brace.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

std::string_view method_name(Method method) noexcept { return kMethodNames[static_cast<std::size_t>(method)]; }

std::optional<Method> parse_method(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kMethodNames.size(); ++i)
    if (kMethodNames[i] == name) return static_cast<Method>(i);
  return std::nullopt;
}

const RegisteredRoute* Endpoint::route_for(std::string_view method) const {
  const auto wanted = parse_method(method);
  if (!wanted) return nullptr;
  // Remembers a GET route as the fallback for HEAD, while the loop runs on so that an explicit
  // HEAD route wins wherever it stands.
  const RegisteredRoute* get = nullptr;
  for (const RegisteredRoute& r : routes) {
    if (r.route.method == *wanted) return &r;
    if (r.route.method == Method::Get) get = &r;
  }
  return *wanted == Method::Head ? get : nullptr;
}

std::string Endpoint::allow() const {
  // Routes GET and POST give "GET,HEAD,POST". An explicit HEAD route suppresses the implied one,
  // so HEAD is not listed twice.
  const bool own_head = std::ranges::any_of(routes, [](const RegisteredRoute& r) { return r.route.method == Method::Head; });
  std::string out;
  auto append = [&](Method m) {
    if (!out.empty()) out += ',';
    out += method_name(m);
  };
  for (const RegisteredRoute& r : routes) {
    append(r.route.method);
    if (r.route.method == Method::Get && !own_head) append(Method::Head);
  }
  return out;
}

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> capture;
  Endpoint* endpoint = nullptr;
};

// These members are defined here because destroying a unique_ptr needs Node to be complete. A
// moved-from router has a null root_ and must be assigned again before use.
Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

std::expected<void, std::string> Router::add(std::string_view path, const CredentialPolicy& policy, MethodRoute route) {
  auto added = add_route(path, policy, std::move(route));
  if (!added) return std::unexpected(std::move(added.error()));
  return {};
}

std::expected<Endpoint*, std::string> Router::add_route(std::string_view path, const CredentialPolicy& policy,
                                                        MethodRoute route) {
  const auto segments = split_segments(path);
  auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("route path '{}' {}", path, why));
  };
  if (!segments) return invalid("does not start with '/'");
  if (!route.handler) return std::unexpected(fmt::format("{} {} has no handler", method_name(route.method), path));
  std::vector<std::string> names;
  for (std::string_view segment : *segments) {
    if (segment.empty()) return invalid("has an empty segment");
    if (is_capture(segment)) {
      const std::string_view name = segment.substr(1, segment.size() - 2);
      if (name.find_first_of("{}") != std::string_view::npos) return invalid("has a brace inside a capture");
      names.emplace_back(name);
    } else if (segment.find_first_of("{}") != std::string_view::npos) {
      return invalid("has a brace outside a capture");
    }
  }

  // Walk without building, so that a refusal leaves the router as it was.
  const Node* node = root_.get();
  for (std::string_view segment : *segments) {
    if (node == nullptr) break;
    if (is_capture(segment)) {
      node = node->capture.get();
    } else {
      auto it = node->literals.find(segment);
      node = it == node->literals.end() ? nullptr : it->second.get();
    }
  }
  if (node != nullptr && node->endpoint != nullptr) {
    const Endpoint& existing = *node->endpoint;
    if (existing.capture_names != names)
      return std::unexpected(fmt::format("route path '{}' differs from '{}' only in its capture names", path,
                                         existing.pattern));
    if (std::ranges::any_of(existing.routes, [&](const RegisteredRoute& r) { return r.route.method == route.method; }))
      return std::unexpected(fmt::format("{} {} is registered twice", method_name(route.method), path));
  }

  Node* at = root_.get();
  for (std::string_view segment : *segments) {
    std::unique_ptr<Node>* next = nullptr;
    if (is_capture(segment)) {
      next = &at->capture;
    } else {
      auto it = at->literals.find(segment);
      if (it == at->literals.end()) it = at->literals.emplace(std::string(segment), nullptr).first;
      next = &it->second;
    }
    if (!*next) *next = std::make_unique<Node>();
    at = next->get();
  }
  if (at->endpoint == nullptr) {
    endpoints_.push_back(std::make_unique<Endpoint>());
    // This pointer survives growth of endpoints_, because the vector moves the unique_ptr and not
    // the Endpoint.
    at->endpoint = endpoints_.back().get();
    at->endpoint->pattern = std::string(path);
    at->endpoint->capture_names = std::move(names);
  }
  at->endpoint->routes.push_back({std::move(route), &policy});
  return at->endpoint;
}

// Consumes inner and registers its routes again under the joined path, so the usual conflict
// checks apply. Prefix lengths add up: an inner prefix of 3 nested under "/api" becomes 4 + 3 = 7.
// A refusal part-way keeps the routes already added.
std::expected<void, std::string> Router::nest(std::string_view prefix, Router inner) {
  for (auto& endpoint : inner.endpoints_) {
    const std::string pattern = std::string(prefix) + endpoint->pattern;
    for (RegisteredRoute& r : endpoint->routes) {
      auto added = add_route(pattern, *r.policy, std::move(r.route));
      if (!added) return std::unexpected(std::move(added.error()));
      (*added)->prefix = prefix.size() + endpoint->prefix;
    }
  }
  return {};
}

std::optional<RouteMatch> Router::find(std::string_view path) const {
  const auto segments = split_segments(path);
  if (!segments) return std::nullopt;
  std::vector<std::string_view> captured;
  const Endpoint* endpoint = walk(*root_, *segments, 0, captured);
  if (endpoint == nullptr) return std::nullopt;
  RouteMatch out{endpoint, {}};
  out.captures.reserve(captured.size());
  // Captures and names both run left to right, so index i pairs them. Decoding comes after
  // splitting, so a decoded slash cannot create another segment.
  for (std::size_t i = 0; i < captured.size(); ++i)
    out.captures.push_back({endpoint->capture_names[i], percent_decoded(captured[i])});
  return out;
}

// Depth first, literal before capture, so the first whole match is the most literal one.
const Endpoint* Router::walk(const Node& node, std::span<const std::string_view> segments, std::size_t i,
                             std::vector<std::string_view>& captured) {
  if (i == segments.size()) return node.endpoint;
  const std::string_view segment = segments[i];
  // A literal branch that fails falls back to the capture: with "/reports/import" and
  // "/reports/{id}/meta", the path "/reports/import/meta" matches the second with id "import". The
  // pop_back below removes a failed branch's capture, keeping the list in step with the names.
  if (auto it = node.literals.find(segment); it != node.literals.end())
    if (const Endpoint* found = walk(*it->second, segments, i + 1, captured)) return found;
  if (node.capture && !segment.empty()) {
    captured.push_back(segment);
    if (const Endpoint* found = walk(*node.capture, segments, i + 1, captured)) return found;
    captured.pop_back();
  }
  return nullptr;
}

std::size_t Router::route_count() const {
  std::size_t n = 0;
  for (const auto& endpoint : endpoints_) n += endpoint->routes.size();
  return n;
}

std::expected<void, std::string> register_route(Router& router, std::string_view path,
                                                const CredentialPolicy& policy, MethodRoute route) {
  return router.add(path, policy, std::move(route));
}

}  // namespace tabrix::api

namespace tabrix::api {

std::optional<std::string_view> RouteRequest::capture(std::string_view name) const {
  // Names are stored without braces, so ask for "id", not "{id}".
  const auto found = std::ranges::find(captures, name, &PathCapture::name);
  if (found == captures.end()) return std::nullopt;
  return found->value;
}

}  // namespace tabrix::api
