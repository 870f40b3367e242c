#include "tabrix-api/routes/route_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "tabrix-api/http/error_response.hpp"

namespace tabrix::api {
namespace {

constexpr RouteSpec kRoutes[] = {
    {Method::Get, "/desktop/connections", &DEFAULT_POLICY, {}},
    {Method::Put, "/desktop/connections/{id}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/desktop/connections/{id}", &DEFAULT_POLICY, {}},
    {Method::Get, "/desktop/connections/{id}/approvals", &DEFAULT_POLICY, {}},
    {Method::Put, "/desktop/connections/{id}/approvals", &DEFAULT_POLICY, {}},
    {Method::Get, "/workspace", &DEFAULT_POLICY, {}},
    {Method::Put, "/workspace/grant-rule", &DEFAULT_POLICY, {}},
    {Method::Put, "/folders/{id}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/folders/{id}", &DEFAULT_POLICY, {}},
    {Method::Get, "/folders/{id}/permissions", &DEFAULT_POLICY, {}},
    {Method::Put, "/folders/{id}/permissions/{grantee}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/folders/{id}/permissions/{grantee}", &DEFAULT_POLICY, {}},
    {Method::Put, "/folders/{id}/group-permissions/{group}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/folders/{id}/group-permissions/{group}", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}", &REPORT_READERS, {}},
    {Method::Put, "/reports/{id}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/reports/{id}", &DEFAULT_POLICY, {}},
    {Method::Post, "/reports/import", &DEFAULT_POLICY, 268'435'456},
    {Method::Get, "/reports/{id}/export", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}/meta", &REPORT_READERS, {}},
    {Method::Put, "/reports/{id}/meta", &DEFAULT_POLICY, {}},
    {Method::Put, "/reports/{id}/public", &DEFAULT_POLICY, {}},
    {Method::Put, "/reports/{id}/embed", &DEFAULT_POLICY, {}},
    {Method::Put, "/reports/{id}/keep", &DEFAULT_POLICY, {}},
    {Method::Put, "/reports/{id}/live-share/{dataset}", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}/{report}", &LINK_READERS, {}},
    {Method::Get, "/reports/{id}/versions", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}/versions/{version}", &DEFAULT_POLICY, {}},
    {Method::Post, "/reports/{id}/versions/{version}/restore", &DEFAULT_POLICY, {}},
    {Method::Post, "/reports/{id}/lock", &DEFAULT_POLICY, {}},
    {Method::Delete, "/reports/{id}/lock", &DEFAULT_POLICY, {}},
    {Method::Post, "/reports/{id}/saved-versions", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}/saved-versions", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}/saved-versions/{vid}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/reports/{id}/saved-versions/{vid}", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}/link", &DEFAULT_POLICY, {}},
    {Method::Post, "/reports/{id}/link/reset", &DEFAULT_POLICY, {}},
    {Method::Put, "/reports/{id}/link/expiry", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}/link/recipients", &DEFAULT_POLICY, {}},
    {Method::Post, "/reports/{id}/link/recipients", &DEFAULT_POLICY, {}},
    {Method::Put, "/reports/{id}/link/recipients/{tag}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/reports/{id}/link/recipients/{tag}", &DEFAULT_POLICY, {}},
    {Method::Get, "/favorites", &DEFAULT_POLICY, {}},
    {Method::Put, "/favorites/order", &DEFAULT_POLICY, {}},
    {Method::Put, "/favorites/{tenant}/{report}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/favorites/{tenant}/{report}", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}/deliveries/{did}", &DEFAULT_POLICY, {}},
    {Method::Get, "/reports/{id}/deliveries/{did}/copies/{copy}/files/{format}", &DEFAULT_POLICY, {}},
    {Method::Get, "/deliveries/files/{token}", &SELF_AUTHENTICATED, {}},
    {Method::Get, "/reports/{id}/permissions", &DEFAULT_POLICY, {}},
    {Method::Put, "/reports/{id}/permissions/{grantee}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/reports/{id}/permissions/{grantee}", &DEFAULT_POLICY, {}},
    {Method::Put, "/reports/{id}/group-permissions/{group}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/reports/{id}/group-permissions/{group}", &DEFAULT_POLICY, {}},
    {Method::Get, "/permissions", &DEFAULT_POLICY, {}},
    {Method::Delete, "/permissions/{grantee}", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets", &DEFAULT_POLICY, {}},
    {Method::Get, "/storage", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/datasets/{id}", &DEFAULT_POLICY, {}},
    {Method::Post, "/datasets/{id}/import", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}/manifest", &REPORT_READERS, {}},
    {Method::Get, "/datasets/{id}/records", &REPORT_READERS, {}},
    {Method::Get, "/datasets/{id}/distinct", &DATA_READERS, {}},
    {Method::Get, "/datasets/{id}/live-access", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}/profile", &QUERY_CALLERS, {}},
    {Method::Post, "/datasets/{id}/commit", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}/history", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}/export", &REPORT_READERS, {}},
    {Method::Put, "/datasets/{id}/binding", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/replay", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/rows-policy", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/display", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/ask", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}/refresh", &DEFAULT_POLICY, {}},
    {Method::Get, "/runs", &LINK_READERS, {}},
    {Method::Put, "/datasets/{id}/folder", &DEFAULT_POLICY, {}},
    {Method::Post, "/datasets/{id}/copy", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/keep", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}/snapshots", &LINK_READERS, {}},
    {Method::Delete, "/datasets/{id}/snapshots/{key}", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}/row-access", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/row-access", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/row-access/values", &DEFAULT_POLICY, {}},
    {Method::Post, "/datasets/{id}/row-access/count", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}/indexes", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/indexes", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/writeback", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/writeback/external", &WRITEBACK_SERVICE, {}},
    {Method::Post, "/datasets/{id}/writeback/run", &WRITEBACK_DELEGATION, 16'777'216},
    {Method::Get, "/datasets/{id}/writeback/audit", &DEFAULT_POLICY, {}},
    {Method::Post, "/datasets/{id}/writeback/audit", &WRITEBACK_SERVICE, 16'777'216},
    {Method::Get, "/groups", &DEFAULT_POLICY, {}},
    {Method::Put, "/groups/{id}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/groups/{id}", &DEFAULT_POLICY, {}},
    {Method::Put, "/groups/{id}/members/{user}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/groups/{id}/members/{user}", &DEFAULT_POLICY, {}},
    {Method::Get, "/connections", &DEFAULT_POLICY, {}},
    {Method::Put, "/connections/{id}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/connections/{id}", &DEFAULT_POLICY, {}},
    {Method::Get, "/summary-calculations", &DEFAULT_POLICY, {}},
    {Method::Put, "/summary-calculations/{id}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/summary-calculations/{id}", &DEFAULT_POLICY, {}},
    {Method::Post, "/support-copies", &DEFAULT_POLICY, {}},
    {Method::Get, "/workspace/export", &DEFAULT_POLICY, {}},
    {Method::Get, "/datasets/{id}/query-editors", &DEFAULT_POLICY, {}},
    {Method::Put, "/datasets/{id}/query-editors", &DEFAULT_POLICY, {}},
    {Method::Get, "/query/catalog", &QUERY_CALLERS, {}},
    {Method::Post, "/query/sessions", &QUERY_CALLERS, {}},
    {Method::Delete, "/query/sessions/{id}", &QUERY_CALLERS, {}},
    {Method::Post, "/query/sessions/{id}/ping", &DEFAULT_POLICY, {}},
    {Method::Post, "/query/sessions/{id}/closing", &DEFAULT_POLICY, {}},
    {Method::Get, "/query/sessions/{id}/temps", &DEFAULT_POLICY, {}},
    {Method::Post, "/query/sessions/{id}/cancel", &DEFAULT_POLICY, {}},
    {Method::Post, "/query", &QUERY_CALLERS, {}},
    {Method::Get, "/saved-queries", &DEFAULT_POLICY, {}},
    {Method::Get, "/saved-queries/{id}", &DEFAULT_POLICY, {}},
    {Method::Put, "/saved-queries/{id}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/saved-queries/{id}", &DEFAULT_POLICY, {}},
    {Method::Get, "/replay-queries", &DEFAULT_POLICY, {}},
    {Method::Get, "/replay-queries/{id}", &DEFAULT_POLICY, {}},
    {Method::Delete, "/replay-queries/{id}", &DEFAULT_POLICY, {}},
    {Method::Post, "/query-datasets", &DEFAULT_POLICY, 67'108'864},
    {Method::Put, "/query-datasets/{id}", &DEFAULT_POLICY, {}},
    {Method::Post, "/query-datasets/{id}/refresh", &DEFAULT_POLICY, {}},
    {Method::Post, "/query-datasets/{id}/take-over", &DEFAULT_POLICY, {}},
    {Method::Get, "/zororuds", &DEFAULT_POLICY, {}},
    {Method::Get, "/zororuds/{id}", &DEFAULT_POLICY, {}},
    {Method::Patch, "/zororuds/{id}", &DEFAULT_POLICY, 3'145'728},
    {Method::Get, "/zororuds/{id}/answer.md", &DEFAULT_POLICY, {}},
    {Method::Post, "/session", &SELF_AUTHENTICATED, {}},
    {Method::Delete, "/session", &SELF_AUTHENTICATED, {}},
    {Method::Get, "/ws", &SELF_AUTHENTICATED, {}},
};


constexpr RouteLimits kHeavy{.request_permit = true};

constexpr LimitedRoute kLimitedRoutes[] = {
    {Method::Get, "/workspace/export", kHeavy},
    {Method::Post, "/reports/import", kHeavy},
    {Method::Get, "/reports/{id}/export", kHeavy},
    {Method::Get, "/reports/{id}", kHeavy},
    {Method::Put, "/reports/{id}", kHeavy},
    {Method::Get, "/reports/{id}/{report}", kHeavy},
    {Method::Put, "/datasets/{id}/replay", kHeavy},
    {Method::Post, "/query-datasets", kHeavy},
    {Method::Put, "/query-datasets/{id}", kHeavy},
    {Method::Post, "/query-datasets/{id}/refresh", kHeavy},
    {Method::Put, "/datasets/{id}/binding", kHeavy},
    {Method::Post, "/datasets/{id}/import", {.request_permit = true, .byte_permits = true}},
    {Method::Post, "/datasets/{id}/writeback/run", kHeavy},
    {Method::Post, "/support-copies", kHeavy},
    {Method::Delete, "/datasets/{id}/snapshots/{key}", kHeavy},
    {Method::Put, "/datasets/{id}/rows-policy", kHeavy},
    {Method::Post, "/datasets/{id}/row-access/count", kHeavy},
    {Method::Post, "/datasets/{id}/copy", kHeavy},
    {Method::Post, "/datasets/{id}/commit", {.request_permit = true, .commit_token = true}},
    {Method::Get, "/datasets/{id}/records", kHeavy},
    // A Workbench script spends one token per commit of the data it changes.
    {Method::Post, "/query", {.commit_token = true}},
};

/// A client told "not available yet" can tell a route still to come from a path that will never
/// exist (404) or a credential the route will never take (its policy's refusal, given first).
RouteHandler unmounted_route(const RouteSpec& entry) {
  auto answer = std::make_shared<const ApiError>(ApiError{
      501, "notImplemented",
      fmt::format("{} /v1{} is not available on this server yet", method_name(entry.method), entry.path), {}});
  return [answer](RouteRequest&) -> boost::asio::awaitable<http::Response> { co_return api_error_response(*answer); };
}

}  // namespace

std::span<const RouteSpec> route_table() noexcept { return kRoutes; }

std::expected<Router, std::string> build_router(std::span<const RouteSpec> table, const RouteHandlers& handlers,
                                                std::uint64_t ordinary_body_limit) {
  Router router;
  std::size_t mounted = 0;
  for (const RouteSpec& entry : table) {
    auto handler = handlers.find(RouteKey{entry.method, std::string(entry.path)});
    const bool given = handler != handlers.end();
    if (given) ++mounted;
    MethodRoute route{entry.method, entry.body_limit.value_or(ordinary_body_limit),
                      given ? handler->second : unmounted_route(entry)};
    if (auto added = register_route(router, entry.path, *entry.policy, std::move(route)); !added)
      return std::unexpected(std::move(added.error()));
  }
  if (mounted < handlers.size()) {
    for (const auto& [key, handler] : handlers) {
      const bool listed = std::ranges::any_of(
          table, [&](const RouteSpec& entry) { return entry.method == key.first && entry.path == key.second; });
      if (!listed) return std::unexpected(fmt::format("no route {} {} in the route table", method_name(key.first), key.second));
    }
  }
  return router;
}

std::expected<Router, std::string> build_route_table(const RouteHandlers& handlers, std::uint64_t ordinary_body_limit) {
  return build_router(kRoutes, handlers, ordinary_body_limit);
}

std::span<const LimitedRoute> limited_routes() noexcept { return kLimitedRoutes; }

RouteLimits route_limits(Method method, std::string_view path) noexcept {
  for (const LimitedRoute& route : kLimitedRoutes)
    if (route.method == method && route.path == path) return route.limits;
  return {};
}

}  // namespace tabrix::api
