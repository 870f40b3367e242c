/*
 * Holds the server's HTTP routes as one constant table and turns that table into a Router. For
 * each entry the builder looks up a handler by method and path text, falls back to a generated 501
 * answer where none was supplied, and registers the result under the entry's policy and body
 * limit. Afterwards it refuses supplied handlers that match no entry, so the table stays the one
 * list of what can be served. The per-route limits are only data here: they can be read through
 * the exposed table but are not passed on to the router.
 */
#include "tabrix-api/routes/route_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "routes/route_handlers.hpp"
#include "http/error_response.hpp"

namespace tabrix::api {
namespace {

// Fields not named in these constants keep the defaults of RouteLimits, so each constant states
// only what it switches on. C++ requires designated initialisers to follow declaration order, so
// reordering the members of RouteLimits can stop these lines compiling. An entry whose limits
// column is {} takes all the defaults: GET /reports/{id} carries kHeavy, while GET
// /reports/{id}/meta has {} and so asks for nothing extra.
constexpr RouteLimits kHeavy{.request_permit = true};
// Used by POST /datasets/{id}/import alone. That entry leaves its body limit empty, so
// build_router gives it the ordinary limit; the byte permits are a separate setting and do not
// raise it.
constexpr RouteLimits kHeavyAndBytes{.request_permit = true, .byte_permits = true};
// Used by POST /datasets/{id}/commit, which asks for both a request permit and a commit token.
// POST /query takes kCommits instead and so asks for the token without naming the permit; swapping
// one constant for the other changes which settings apply.
constexpr RouteLimits kHeavyAndCommits{.request_permit = true, .commit_token = true};
// A Workbench script spends one token per commit of the data it changes.
constexpr RouteLimits kCommits{.commit_token = true};

// Method, path, policy, body limit, limits, handler.
constexpr RouteSpec kRoutes[] = {
    {Method::Get, "/desktop/connections", &DEFAULT_POLICY, {}, {}, &handler::get_desktop_connections},
    {Method::Put, "/desktop/connections/{id}", &DEFAULT_POLICY, {}, {}, &handler::put_desktop_connection},
    {Method::Delete, "/desktop/connections/{id}", &DEFAULT_POLICY, {}, {}, &handler::delete_desktop_connection},
    {Method::Get, "/desktop/connections/{id}/approvals", &DEFAULT_POLICY, {}, {}, &handler::get_desktop_connection_approvals},
    {Method::Put, "/desktop/connections/{id}/approvals", &DEFAULT_POLICY, {}, {}, &handler::put_desktop_connection_approvals},
    {Method::Get, "/workspace", &DEFAULT_POLICY, {}, {}, &handler::get_workspace},
    {Method::Put, "/workspace/grant-rule", &DEFAULT_POLICY, {}, {}, &handler::put_workspace_grant_rule},
    {Method::Put, "/folders/{id}", &DEFAULT_POLICY, {}, {}, &handler::put_folder},
    {Method::Delete, "/folders/{id}", &DEFAULT_POLICY, {}, {}, &handler::delete_folder},
    {Method::Get, "/folders/{id}/permissions", &DEFAULT_POLICY, {}, {}, &handler::get_folder_permissions},
    {Method::Put, "/folders/{id}/permissions/{grantee}", &DEFAULT_POLICY, {}, {}, &handler::put_folder_permission},
    {Method::Delete, "/folders/{id}/permissions/{grantee}", &DEFAULT_POLICY, {}, {}, &handler::delete_folder_permission},
    {Method::Put, "/folders/{id}/group-permissions/{group}", &DEFAULT_POLICY, {}, {}, &handler::put_folder_group_permission},
    {Method::Delete, "/folders/{id}/group-permissions/{group}", &DEFAULT_POLICY, {}, {}, &handler::delete_folder_group_permission},
    {Method::Get, "/reports", &DEFAULT_POLICY, {}, {}, &handler::get_reports},
    {Method::Get, "/reports/{id}", &REPORT_READERS, {}, kHeavy, &handler::get_report},
    {Method::Put, "/reports/{id}", &DEFAULT_POLICY, {}, kHeavy, &handler::put_report},
    {Method::Delete, "/reports/{id}", &DEFAULT_POLICY, {}, {}, &handler::delete_report},
    {Method::Post, "/reports/import", &DEFAULT_POLICY, 268'435'456, kHeavy, &handler::post_reports_import},
    {Method::Get, "/reports/{id}/export", &DEFAULT_POLICY, {}, kHeavy, &handler::get_report_export},
    {Method::Get, "/reports/{id}/meta", &REPORT_READERS, {}, {}, &handler::get_report_meta},
    {Method::Put, "/reports/{id}/meta", &DEFAULT_POLICY, {}, {}, &handler::put_report_meta},
    {Method::Put, "/reports/{id}/public", &DEFAULT_POLICY, {}, {}, &handler::put_report_public},
    {Method::Put, "/reports/{id}/embed", &DEFAULT_POLICY, {}, {}, &handler::put_report_embed},
    {Method::Put, "/reports/{id}/keep", &DEFAULT_POLICY, {}, {}, &handler::put_report_keep},
    {Method::Put, "/reports/{id}/live-share/{dataset}", &DEFAULT_POLICY, {}, {}, &handler::put_report_live_share},
    {Method::Get, "/reports/{id}/{report}", &LINK_READERS, {}, kHeavy, &handler::get_workspace_report},
    {Method::Get, "/reports/{id}/versions", &DEFAULT_POLICY, {}, {}, &handler::get_report_versions},
    {Method::Get, "/reports/{id}/versions/{version}", &DEFAULT_POLICY, {}, {}, &handler::get_report_version},
    {Method::Post, "/reports/{id}/versions/{version}/restore", &DEFAULT_POLICY, {}, {}, &handler::post_report_version_restore},
    {Method::Post, "/reports/{id}/lock", &DEFAULT_POLICY, {}, {}, &handler::post_report_lock},
    {Method::Delete, "/reports/{id}/lock", &DEFAULT_POLICY, {}, {}, &handler::delete_report_lock},
    {Method::Post, "/reports/{id}/saved-versions", &DEFAULT_POLICY, {}, {}, &handler::post_report_saved_versions},
    {Method::Get, "/reports/{id}/saved-versions", &DEFAULT_POLICY, {}, {}, &handler::get_report_saved_versions},
    {Method::Get, "/reports/{id}/saved-versions/{vid}", &DEFAULT_POLICY, {}, {}, &handler::get_report_saved_version},
    {Method::Delete, "/reports/{id}/saved-versions/{vid}", &DEFAULT_POLICY, {}, {}, &handler::delete_report_saved_version},
    {Method::Get, "/reports/{id}/link", &DEFAULT_POLICY, {}, {}, &handler::get_report_link},
    {Method::Post, "/reports/{id}/link/reset", &DEFAULT_POLICY, {}, {}, &handler::post_report_link_reset},
    {Method::Put, "/reports/{id}/link/expiry", &DEFAULT_POLICY, {}, {}, &handler::put_report_link_expiry},
    {Method::Get, "/reports/{id}/link/recipients", &DEFAULT_POLICY, {}, {}, &handler::get_report_link_recipients},
    {Method::Post, "/reports/{id}/link/recipients", &DEFAULT_POLICY, {}, {}, &handler::post_report_link_recipients},
    {Method::Put, "/reports/{id}/link/recipients/{tag}", &DEFAULT_POLICY, {}, {}, &handler::put_report_link_recipient},
    {Method::Delete, "/reports/{id}/link/recipients/{tag}", &DEFAULT_POLICY, {}, {}, &handler::delete_report_link_recipient},
    {Method::Get, "/favorites", &DEFAULT_POLICY, {}, {}, &handler::get_favorites},
    {Method::Put, "/favorites/order", &DEFAULT_POLICY, {}, {}, &handler::put_favorites_order},
    {Method::Put, "/favorites/{tenant}/{report}", &DEFAULT_POLICY, {}, {}, &handler::put_favorite},
    {Method::Delete, "/favorites/{tenant}/{report}", &DEFAULT_POLICY, {}, {}, &handler::delete_favorite},
    {Method::Get, "/reports/{id}/deliveries/{did}", &DEFAULT_POLICY, {}, {}, &handler::get_report_delivery},
    {Method::Get, "/reports/{id}/deliveries/{did}/copies/{copy}/files/{format}", &DEFAULT_POLICY, {}, {}, &handler::get_delivery_copy_file},
    {Method::Get, "/deliveries/files/{token}", &SELF_AUTHENTICATED, {}, {}, &handler::get_delivery_file},
    {Method::Get, "/reports/{id}/permissions", &DEFAULT_POLICY, {}, {}, &handler::get_report_permissions},
    {Method::Put, "/reports/{id}/permissions/{grantee}", &DEFAULT_POLICY, {}, {}, &handler::put_report_permission},
    {Method::Delete, "/reports/{id}/permissions/{grantee}", &DEFAULT_POLICY, {}, {}, &handler::delete_report_permission},
    {Method::Put, "/reports/{id}/group-permissions/{group}", &DEFAULT_POLICY, {}, {}, &handler::put_report_group_permission},
    {Method::Delete, "/reports/{id}/group-permissions/{group}", &DEFAULT_POLICY, {}, {}, &handler::delete_report_group_permission},
    {Method::Get, "/permissions", &DEFAULT_POLICY, {}, {}, &handler::get_permissions},
    {Method::Delete, "/permissions/{grantee}", &DEFAULT_POLICY, {}, {}, &handler::delete_permission},
    {Method::Get, "/datasets", &DEFAULT_POLICY, {}, {}, &handler::get_datasets},
    {Method::Get, "/storage", &DEFAULT_POLICY, {}, {}, &handler::get_storage},
    {Method::Get, "/datasets/{id}", &DEFAULT_POLICY, {}, {}, &handler::get_dataset},
    {Method::Put, "/datasets/{id}", &DEFAULT_POLICY, {}, {}, &handler::put_dataset},
    {Method::Delete, "/datasets/{id}", &DEFAULT_POLICY, {}, {}, &handler::delete_dataset},
    {Method::Post, "/datasets/{id}/import", &DEFAULT_POLICY, {}, kHeavyAndBytes, &handler::post_dataset_import},
    {Method::Get, "/datasets/{id}/manifest", &REPORT_READERS, {}, {}, &handler::get_dataset_manifest},
    {Method::Get, "/datasets/{id}/records", &REPORT_READERS, {}, kHeavy, &handler::get_dataset_records},
    {Method::Get, "/datasets/{id}/distinct", &DATA_READERS, {}, {}, &handler::get_dataset_distinct},
    {Method::Get, "/datasets/{id}/live-access", &DEFAULT_POLICY, {}, {}, &handler::get_dataset_live_access},
    {Method::Get, "/datasets/{id}/profile", &QUERY_CALLERS, {}, {}, &handler::get_dataset_profile},
    {Method::Post, "/datasets/{id}/commit", &DEFAULT_POLICY, {}, kHeavyAndCommits, &handler::post_dataset_commit},
    {Method::Get, "/datasets/{id}/history", &DEFAULT_POLICY, {}, {}, &handler::get_dataset_history},
    {Method::Get, "/datasets/{id}/export", &REPORT_READERS, {}, {}, &handler::get_dataset_export},
    {Method::Put, "/datasets/{id}/binding", &DEFAULT_POLICY, {}, kHeavy, &handler::put_dataset_binding},
    {Method::Put, "/datasets/{id}/replay", &DEFAULT_POLICY, {}, kHeavy, &handler::put_dataset_replay},
    {Method::Put, "/datasets/{id}/rows-policy", &DEFAULT_POLICY, {}, kHeavy, &handler::put_dataset_rows_policy},
    {Method::Put, "/datasets/{id}/display", &DEFAULT_POLICY, {}, {}, &handler::put_dataset_display},
    {Method::Put, "/datasets/{id}/ask", &DEFAULT_POLICY, {}, {}, &handler::put_dataset_ask},
    {Method::Get, "/datasets/{id}/refresh", &DEFAULT_POLICY, {}, {}, &handler::get_dataset_refresh},
    {Method::Get, "/runs", &LINK_READERS, {}, {}, &handler::get_runs},
    {Method::Put, "/datasets/{id}/folder", &DEFAULT_POLICY, {}, {}, &handler::put_dataset_folder},
    {Method::Post, "/datasets/{id}/copy", &DEFAULT_POLICY, {}, kHeavy, &handler::post_dataset_copy},
    {Method::Put, "/datasets/{id}/keep", &DEFAULT_POLICY, {}, {}, &handler::put_dataset_keep},
    {Method::Get, "/datasets/{id}/snapshots", &LINK_READERS, {}, {}, &handler::get_dataset_snapshots},
    {Method::Delete, "/datasets/{id}/snapshots/{key}", &DEFAULT_POLICY, {}, kHeavy, &handler::delete_dataset_snapshot},
    {Method::Get, "/datasets/{id}/row-access", &DEFAULT_POLICY, {}, {}, &handler::get_dataset_row_access},
    {Method::Put, "/datasets/{id}/row-access", &DEFAULT_POLICY, {}, {}, &handler::put_dataset_row_access},
    {Method::Put, "/datasets/{id}/row-access/values", &DEFAULT_POLICY, {}, {}, &handler::put_dataset_row_access_values},
    {Method::Post, "/datasets/{id}/row-access/count", &DEFAULT_POLICY, {}, kHeavy, &handler::post_dataset_row_access_count},
    {Method::Get, "/datasets/{id}/indexes", &DEFAULT_POLICY, {}, {}, &handler::get_dataset_indexes},
    {Method::Put, "/datasets/{id}/indexes", &DEFAULT_POLICY, {}, {}, &handler::put_dataset_indexes},
    {Method::Put, "/datasets/{id}/writeback", &DEFAULT_POLICY, {}, {}, &handler::put_dataset_writeback},
    {Method::Put, "/datasets/{id}/writeback/external", &WRITEBACK_SERVICE, {}, {}, &handler::put_dataset_writeback_external},
    {Method::Post, "/datasets/{id}/writeback/run", &WRITEBACK_DELEGATION, 16'777'216, kHeavy, &handler::post_dataset_writeback_run},
    {Method::Get, "/datasets/{id}/writeback/audit", &DEFAULT_POLICY, {}, {}, &handler::get_dataset_writeback_audit},
    {Method::Post, "/datasets/{id}/writeback/audit", &WRITEBACK_SERVICE, 16'777'216, {}, &handler::post_dataset_writeback_audit},
    {Method::Get, "/groups", &DEFAULT_POLICY, {}, {}, &handler::get_groups},
    {Method::Put, "/groups/{id}", &DEFAULT_POLICY, {}, {}, &handler::put_group},
    {Method::Delete, "/groups/{id}", &DEFAULT_POLICY, {}, {}, &handler::delete_group},
    {Method::Put, "/groups/{id}/members/{user}", &DEFAULT_POLICY, {}, {}, &handler::put_group_member},
    {Method::Delete, "/groups/{id}/members/{user}", &DEFAULT_POLICY, {}, {}, &handler::delete_group_member},
    {Method::Get, "/connections", &DEFAULT_POLICY, {}, {}, &handler::get_connections},
    {Method::Put, "/connections/{id}", &DEFAULT_POLICY, {}, {}, &handler::put_connection},
    {Method::Delete, "/connections/{id}", &DEFAULT_POLICY, {}, {}, &handler::delete_connection},
    {Method::Get, "/summary-calculations", &DEFAULT_POLICY, {}, {}, &handler::get_summary_calculations},
    {Method::Put, "/summary-calculations/{id}", &DEFAULT_POLICY, {}, {}, &handler::put_summary_calculation},
    {Method::Delete, "/summary-calculations/{id}", &DEFAULT_POLICY, {}, {}, &handler::delete_summary_calculation},
    {Method::Post, "/support-copies", &DEFAULT_POLICY, {}, kHeavy, &handler::post_support_copies},
    {Method::Get, "/workspace/export", &DEFAULT_POLICY, {}, kHeavy, &handler::get_workspace_export},
    {Method::Get, "/datasets/{id}/query-editors", &DEFAULT_POLICY, {}, {}, &handler::get_dataset_query_editors},
    {Method::Put, "/datasets/{id}/query-editors", &DEFAULT_POLICY, {}, {}, &handler::put_dataset_query_editors},
    {Method::Get, "/query/catalog", &QUERY_CALLERS, {}, {}, &handler::get_query_catalog},
    {Method::Post, "/query/sessions", &QUERY_CALLERS, {}, {}, &handler::post_query_sessions},
    {Method::Delete, "/query/sessions/{id}", &QUERY_CALLERS, {}, {}, &handler::delete_query_session},
    {Method::Post, "/query/sessions/{id}/ping", &DEFAULT_POLICY, {}, {}, &handler::post_query_session_ping},
    {Method::Post, "/query/sessions/{id}/closing", &DEFAULT_POLICY, {}, {}, &handler::post_query_session_closing},
    {Method::Get, "/query/sessions/{id}/temps", &DEFAULT_POLICY, {}, {}, &handler::get_query_session_temps},
    {Method::Post, "/query/sessions/{id}/cancel", &DEFAULT_POLICY, {}, {}, &handler::post_query_session_cancel},
    {Method::Post, "/query", &QUERY_CALLERS, {}, kCommits, &handler::post_query},
    {Method::Get, "/saved-queries", &DEFAULT_POLICY, {}, {}, &handler::get_saved_queries},
    {Method::Get, "/saved-queries/{id}", &DEFAULT_POLICY, {}, {}, &handler::get_saved_query},
    {Method::Put, "/saved-queries/{id}", &DEFAULT_POLICY, {}, {}, &handler::put_saved_query},
    {Method::Delete, "/saved-queries/{id}", &DEFAULT_POLICY, {}, {}, &handler::delete_saved_query},
    {Method::Get, "/replay-queries", &DEFAULT_POLICY, {}, {}, &handler::get_replay_queries},
    {Method::Get, "/replay-queries/{id}", &DEFAULT_POLICY, {}, {}, &handler::get_replay_query},
    {Method::Delete, "/replay-queries/{id}", &DEFAULT_POLICY, {}, {}, &handler::delete_replay_query},
    {Method::Post, "/query-datasets", &DEFAULT_POLICY, 67'108'864, kHeavy, &handler::post_query_datasets},
    {Method::Put, "/query-datasets/{id}", &DEFAULT_POLICY, {}, kHeavy, &handler::put_query_dataset},
    {Method::Post, "/query-datasets/{id}/refresh", &DEFAULT_POLICY, {}, kHeavy, &handler::post_query_dataset_refresh},
    {Method::Post, "/query-datasets/{id}/take-over", &DEFAULT_POLICY, {}, {}, &handler::post_query_dataset_take_over},
    {Method::Get, "/zororuds", &DEFAULT_POLICY, {}, {}, &handler::get_zororuds},
    {Method::Get, "/zororuds/{id}", &DEFAULT_POLICY, {}, {}, &handler::get_zororud},
    {Method::Patch, "/zororuds/{id}", &DEFAULT_POLICY, 3'145'728, {}, &handler::patch_zororud},
    {Method::Get, "/zororuds/{id}/answer.md", &DEFAULT_POLICY, {}, {}, &handler::get_zororud_answer_md},
    {Method::Post, "/session", &SELF_AUTHENTICATED, {}, {}, &handler::post_session},
    {Method::Delete, "/session", &SELF_AUTHENTICATED, {}, {}, &handler::delete_session},
    {Method::Get, "/ws", &SELF_AUTHENTICATED, {}, {}, &handler::get_socket},
};

/// A client told "not available yet" can tell a route still to come from a path that will never
/// exist (404) or a credential the route will never take (its policy's refusal, given first).
RouteHandler unmounted_route(const RouteSpec& entry) {
  // The error is built once, together with the router, and copies of the handler share it through
  // the pointer instead of each copying the text. For GET and /reports the message reads "GET
  // /v1/reports is not available on this server yet". The /v1 is part of this text alone: the
  // table's paths do not contain it, so serving the routes under another prefix means changing
  // this string too.
  auto answer = std::make_shared<const ApiError>(ApiError{
      501, "notImplemented",
      fmt::format("{} /v1{} is not available on this server yet", method_name(entry.method), entry.path), {}});
  // This lambda is a coroutine, and a coroutine lambda reads its captures through the closure
  // object rather than copying them into its frame. The stored handler must therefore outlive the
  // awaitable it returns; destroying it before the awaitable has run would leave the captured
  // pointer dangling. The request is not read, so each call gives the same error.
  return [answer](RouteRequest&) -> boost::asio::awaitable<http::Response> { co_return api_error_response(*answer); };
}

}  // namespace

// The span refers to a constexpr array at namespace scope, so it stays valid for the life of the
// program and can be kept without copying. Callers see the entries as written: an empty body limit
// is still empty here, because the ordinary limit is filled in only by build_router.
std::span<const RouteSpec> route_table() noexcept { return kRoutes; }

// Works in two passes: first over the table, to register each entry, then, if some handlers were
// left over, over the handlers, to name one the table lacks. The caller gets a complete router or
// an error text, never a half-filled router, since the local one is dropped on failure. Each entry
// needs a non-null policy, and the policy objects must outlive the router, which stores their
// addresses. Path text is copied into the router.
std::expected<Router, std::string> build_router(std::span<const RouteSpec> table, const RouteHandlers& handlers,
                                                std::uint64_t ordinary_body_limit) {
  Router router;
  // Counts the table entries that found a handler. Registration refuses a repeated method and
  // path, so by the end of the loop no handler has been counted twice and the count can be
  // compared with the number of handlers.
  std::size_t mounted = 0;
  for (const RouteSpec& entry : table) {
    // The key is the pattern text itself, capture names included. A handler supplied for
    // "/reports/{rid}" does not fit the entry "/reports/{id}": that entry gets the 501 answer, and
    // the leftover handler then makes the whole build fail.
    auto handler = handlers.find(RouteKey{entry.method, std::string(entry.path)});
    const bool given = handler != handlers.end();
    if (given) ++mounted;
    // An empty body limit becomes the ordinary one, while a stated limit is taken as it is,
    // whether larger or smaller. With an ordinary limit of 1'000'000, PATCH /zororuds/{id} keeps
    // its 3'145'728 and GET /reports gets 1'000'000. A supplied handler is copied, not moved,
    // because the map is const and belongs to the caller.
    MethodRoute route{entry.method, entry.body_limit.value_or(ordinary_body_limit),
                      given ? handler->second : unmounted_route(entry)};
    // Registration fails on a malformed path, a repeated method and path, a path that differs from
    // an earlier one only in its capture names, or an empty handler. The first failure ends the
    // build, so a mistake in the table shows up at construction and not on a request. Table order
    // does not decide which path wins: matching prefers literal segments, so "/reports/{id}" may
    // stand before "/reports/import".
    if (auto added = register_route(router, entry.path, *entry.policy, std::move(route)); !added)
      return std::unexpected(std::move(added.error()));
  }
  // Equal counts prove that each supplied handler found its entry, so the nested scan, which costs
  // handlers times entries, is skipped in the normal case. With three handlers and two mounted, 2
  // < 3 starts the scan.
  if (mounted < handlers.size()) {
    for (const auto& [key, handler] : handlers) {
      const bool listed = std::ranges::any_of(
          table, [&](const RouteSpec& entry) { return entry.method == key.first && entry.path == key.second; });
      // Reports the first unlisted key in the map's order. Without this check a misspelt path
      // would go unnoticed while the route it was meant for kept answering 501.
      if (!listed) return std::unexpected(fmt::format("no route {} {} in the route table", method_name(key.first), key.second));
    }
  }
  // The router is moved into the result. Its endpoints are held by unique_ptr and stay where they
  // are in memory, so the endpoint pointers inside its tree remain valid.
  return router;
}

// Ties the general builder to the constant table. An empty handler map is accepted and gives a
// router on which each listed route has the 501 answer. A new route needs its entry in kRoutes as
// well as a handler, since a handler alone makes the build fail.
std::expected<Router, std::string> build_route_table(const RouteHandlers& handlers, std::uint64_t ordinary_body_limit) {
  return build_router(kRoutes, handlers, ordinary_body_limit);
}

}  // namespace tabrix::api
