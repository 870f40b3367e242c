#pragma once
// The handlers of the routes the API serves, each bound to the API state it works on: the
// handler of every row of `route_table()` that names one. The server state mounts them under
// "/v1" beside the handlers its start options give.
//
// How a route is written:
// - Row: one row of `kRoutes` (src/routes/route_table.cpp): method, path, credential policy, body
//   limit, the request limits it takes and `&handler::<name>`. The path is written there only;
//   the handler reads its captures by name (`path_id`, `RouteRequest::capture`). A second row
//   with the same method and path stops the start.
// - Handler: `handler::<name>`, declared in routes/route_handlers.hpp and defined in its area's
//   file, src/routes/<area>/ (datasets, desktop, export, query, reports, session, sharing,
//   workspace, writeback, ws: the socket; runs.cpp), with the area's contracts
//   beside it (those that benchmarks or fuzz targets call in include/tabrix-api/routes/<area>/).
//   It takes the state by value and borrows the request.
// - Most handlers are `framed_route<Query, Body, operation>` (routes/steps.hpp): the
//   request taken apart by `extract_dataset_request` (the person, the path's `id`, the query
//   record, the JSON body last; the workspace of the person and `owner`), then
//   `operation(state, call)`, an `awaitable<OperationAnswer>` over the explicit request values,
//   answered by `operation_response` (api_route.hpp). Work worth testing without HTTP is such an
//   operation over interfaces that tests fake (`DatasetRouteServices`,
//   routes/datasets/route_services.hpp).
// - The other handlers call the same steps themselves, in the order routes/steps.hpp gives, the first
//   refusal answering: `extract_dataset_request` (a path id kept as text where the route's own
//   rule judges it; the headers the route reads, such as "if-match" for `if_match_value`,
//   routes/if_match.hpp), or `request_body` alone on a route that acts for no person; access through
//   `authorize_dataset_access` (access/authorize.hpp) and `require_role`, row scope
//   `lookup_item_access`; reads of rows through `resolve_dataset_read` and `read_scope_for`.
// - Limits: the row's `RouteLimits` alone say which the route takes. `api_route_handlers` gives
//   each handler a state copy carrying its row's (`ApiState::route_limits`), and the handler calls
//   the limit's step where the limit belongs in its order, once it knows the workspace:
//   `take_request_permit`, `take_commit_token` and `route_byte_pool` (the limits a
//   `MeteredImportBody` meters its chunks against), routes/steps.hpp. A step whose limit the row
//   does not name takes nothing: the row decides whether the route is limited, the handler only
//   where in its order, and no handler takes a limit from `Limits` (state/limits.hpp) itself.
//   tests/routes/route_limits_test.cpp holds every row's request permit against its route's answer
//   with the tenant's permits used up: a row that gains one needs a case there. A Workbench
//   script's commit tokens are its run host's (query/dataset_changes.hpp), one per commit, in
//   every run whatever started it.
// - Answer: `operation_response` for JSON, for an operation's own response (`ResponseAnswer`)
//   and for nothing (`EmptyAnswer`, 204); a file to save through `attachment_response`, what the
//   work writes while it runs through `unstored_stream_response`, JSON the route wrote itself
//   through `json_text_response` (routes/steps.hpp).
//   Refusals through `api_error_response` (http/error_response.hpp), engine errors through
//   `api_error_from_engine` (engine_errors.hpp).
// - A start option's handler for the same route replaces the API's (`ServerStartOptions::handlers`,
//   laid over them at the start).
// - Tests drive a route over HTTP: `test::ApiRoutesWorld` (tests/routes/api_routes_world.hpp)
//   with `test::serve` and `test::make_request` (tests/http/app_test_support.hpp), as
//   tests/routes/runs_route_test.cpp does; an operation's own tests call it over fakes
//   (tests/routes/datasets/fakes.hpp). The route matrix (tests/credentials/route_matrix_test.cpp)
//   holds every row against every kind of credential and docs/routes.md against the mounted
//   routes (tests/data/mounted_routes.txt).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

/// The handler of every row of `route_table()` that has one, bound to `state` (copied into each
/// request's call).
[[nodiscard]] RouteHandlers api_route_handlers(const ApiState& state);

}  // namespace tabrix::api
