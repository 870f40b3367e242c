#pragma once
// The handlers of the routes the API serves, each bound to the API state it works on. Every
// family of routes adds its own handlers here (one `add_*_routes` per family, in its own file);
// the server state mounts them under "/v1" beside the handlers its start options give.
//
// How a route is written:
// - Files: src/routes/<area>/ and include/tabrix-api/routes/<area>/, the areas being datasets,
//   query (the Workbench), reports, workspace, sharing, writeback and exports. The area's
//   `add_<area>_routes(RouteHandlers&, const ApiState&)` is what `api_route_handlers` calls.
// - Row: the route's method, path, credential policy and body limit are its row of
//   `route_table()` (route_table.hpp; `route_limits` for the permits it takes). A handler for a
//   route the table lacks stops the start.
// - Handler: `awaitable<http::Response> handler(ApiState state, RouteRequest& request)`
//   (`ApiRouteHandler`, api_route.hpp), the state by value. Work worth testing without HTTP is an
//   operation returning `std::expected<core::json::Value, ApiError>` over interfaces that tests
//   fake (`DatasetRouteServices`, routes/datasets/route_services.hpp); the handler then only
//   extracts, calls it and answers with `operation_response`.
// - Extraction, the first refusal answering: the person (`acting_person`,
//   credentials/route_check.hpp); the query record (`read_query_params<T>`, http/params/form.hpp
//   and records.hpp; refused with `query_rejection_response`) and the path's id (`path_id`,
//   routes/datasets/frame.hpp), the Workbench routes reading the query first; the
//   headers the route reads (`if_match_value`, routes/if_match.hpp); the JSON body last
//   (`RouteRequest::json_body<T>`, refused with `body_rejection_response`).
// - Workspace: `request_workspace` (routes/datasets/frame.hpp) of the person and the query's
//   `owner`.
// - Access: `authorize_dataset_access` (access/authorize.hpp); row scope `lookup_item_access`.
// - Permits: `Limits::take_tenant_request_permit`, `take_byte_permits` (through
//   `MeteredImportBody`) and `take_commit_token` (state/limits.hpp).
// - Answer: `operation_response` (api_route.hpp), or `http::text_response`, `empty_response`,
//   `streamed_response` (http/message.hpp); refusals through `api_error_response`
//   (http/error_response.hpp), engine errors through `api_error_from_engine` (engine_errors.hpp).
// - Registration: one table per area, a plain array of `ApiRoute` {method, path, handler}, added
//   by `add_api_routes`; a route added twice stops the process. A start option's handler for the
//   same route replaces the API's (`ServerStartOptions::handlers`, laid over them at the start).
// - Tests drive a route over HTTP: `test::ApiRoutesWorld` (tests/routes/api_routes_world.hpp)
//   with `test::serve` and `test::make_request` (tests/http/app_test_support.hpp), as
//   tests/routes/runs_route_test.cpp does; an operation's own tests call it over fakes
//   (tests/routes/datasets/fakes.hpp).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

/// Every route handler the API has, bound to `state` (copied into each handler).
[[nodiscard]] RouteHandlers api_route_handlers(const ApiState& state);

}  // namespace tabrix::api
