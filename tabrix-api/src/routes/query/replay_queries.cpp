#include "routes/query/replay_queries.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "http/params/records.hpp"
#include "query/replay_calls.hpp"
#include "query/workbench_access.hpp"
#include "routes/api_route.hpp"
#include "routes/steps.hpp"
#include "routes/query/checks.hpp"
#include "routes/route_handlers.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace replay_query_routes {

constexpr std::string_view kDeleteRefused = "only the replay query's owner and workspace admins can delete it";

using QueryCall = DatasetRequest<OwnerQuery>;

asio::awaitable<OperationAnswer> list_replays(const ApiState& state, const QueryCall& call) {
  auto workspace = co_await authorize_query_route(state, call.person, call.query.owner);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  // The stored catalog, not the cached one: a replay saved by a script a moment ago is listed.
  auto replays = co_await engine::list_replay_queries(*state.engine, *workspace);
  if (!replays) co_return std::unexpected(api_error_from_engine(std::move(replays.error())));
  core::json::Array entries;
  entries.reserve(replays->size());
  for (const core::ReplayQueryDoc& replay : *replays)
    entries.push_back(replay_query_summary_json(replay, call.person, *workspace, ReplayTimeForm::Zulu));
  core::json::Object answer;
  answer.push_back_unchecked("replayQueries", core::json::Value(std::move(entries)));
  co_return core::json::Value(std::move(answer));
}

asio::awaitable<OperationAnswer> read_replay(const ApiState& state, const QueryCall& call) {
  auto workspace = co_await authorize_query_route(state, call.person, call.query.owner);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto doc = co_await find_replay_for_run(state, *workspace, call.id);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return core::json::write_json_value(*doc);
}

asio::awaitable<std::expected<void, ApiError>> delete_replay(const ApiState& state, const QueryCall& call) {
  auto workspace = co_await authorize_query_route(state, call.person, call.query.owner);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  if (auto refused = require_workbench_member_of(call.person, *workspace, WorkbenchUse::Change); !refused)
    co_return std::unexpected(std::move(refused.error()));
  auto doc = co_await find_replay_for_run(state, *workspace, call.id);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // No standing counts as guest, below admin as no standing is.
  const engine::QueryActor actor{call.person.user_id,
                                 core::membership_level_of(call.person, *workspace).value_or(core::AccountRole::Guest)};
  if (doc->owner_user_id != actor.user_id && !is_workspace_admin(call.person, *workspace))
    co_return std::unexpected(forbidden_error(std::string(kDeleteRefused)));

  // The engine asks the same question of the catalog's summary, which can lag the document by a
  // save in flight; its refusal is answered in the route's own words.
  auto removed = co_await engine::remove_replay_query(*state.engine, *workspace, call.id, actor);
  if (!removed && removed.error().kind == engine::EngineError::Kind::Forbidden)
    co_return std::unexpected(forbidden_error(std::string(kDeleteRefused)));
  // When the document's removal fails, its summary has already left the catalog: the cached
  // catalog goes then too, so that readers through the cache stop seeing it as the list does.
  state.access->forget_catalog(*workspace);
  if (!removed) co_return std::unexpected(api_error_from_engine(std::move(removed.error())));
  co_return std::expected<void, ApiError>{};
}

}  // namespace replay_query_routes

namespace handler {

boost::asio::awaitable<http::Response> get_replay_queries(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await replay_query_routes::list_replays(state, *call));
}

boost::asio::awaitable<http::Response> get_replay_query(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await replay_query_routes::read_replay(state, *call));
}

boost::asio::awaitable<http::Response> delete_replay_query(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await replay_query_routes::delete_replay(state, *call));
}

}  // namespace handler

}  // namespace tabrix::api
