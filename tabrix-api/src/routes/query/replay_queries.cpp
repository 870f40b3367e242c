#include "routes/query/replay_queries.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "tabrix-api/access/caches.hpp"
#include "tabrix-api/engine_errors.hpp"
#include "tabrix-api/http/error_response.hpp"
#include "tabrix-api/http/params/records.hpp"
#include "query/replay_calls.hpp"
#include "query/workbench_access.hpp"
#include "tabrix-api/routes/api_route.hpp"
#include "routes/steps.hpp"
#include "routes/query/query_route_call.hpp"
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

asio::awaitable<http::Response> get_replay_queries(ApiState state, RouteRequest& request) {
  auto call = co_await query_route_call(state, request);
  if (!call) co_return std::move(call.error());
  // The stored catalog, not the cached one: a replay saved by a script a moment ago is listed.
  auto replays = co_await engine::list_replay_queries(*state.engine, call->workspace);
  if (!replays) co_return api_error_response(api_error_from_engine(std::move(replays.error())));
  core::json::Array entries;
  entries.reserve(replays->size());
  for (const core::ReplayQueryDoc& replay : *replays)
    entries.push_back(replay_query_summary_json(replay, call->person, call->workspace, ReplayTimeForm::Zulu));
  core::json::Object answer;
  answer.push_back_unchecked("replayQueries", core::json::Value(std::move(entries)));
  co_return operation_response(core::json::Value(std::move(answer)));
}

asio::awaitable<http::Response> get_replay_query(ApiState state, RouteRequest& request) {
  auto call = co_await query_route_call(state, request);
  if (!call) co_return std::move(call.error());
  auto doc = co_await find_replay_for_run(state, call->workspace, call->id);
  if (!doc) co_return api_error_response(std::move(doc.error()));
  co_return operation_response(core::json::write_json_value(*doc));
}

asio::awaitable<http::Response> delete_replay_query(ApiState state, RouteRequest& request) {
  auto call = co_await query_route_call(state, request);
  if (!call) co_return std::move(call.error());
  if (auto refused = require_workbench_member_of(call->person, call->workspace, WorkbenchUse::Change); !refused)
    co_return api_error_response(std::move(refused.error()));
  auto doc = co_await find_replay_for_run(state, call->workspace, call->id);
  if (!doc) co_return api_error_response(std::move(doc.error()));
  // No standing counts as guest, below admin as no standing is.
  const engine::QueryActor actor{call->person.user_id,
                                 core::membership_level_of(call->person, call->workspace).value_or(core::AccountRole::Guest)};
  if (doc->owner_user_id != actor.user_id && !is_workspace_admin(call->person, call->workspace))
    co_return api_error_response(forbidden_error(std::string(kDeleteRefused)));

  // The engine asks the same question of the catalog's summary, which can lag the document by a
  // save in flight; its refusal is answered in the route's own words.
  auto removed = co_await engine::remove_replay_query(*state.engine, call->workspace, call->id, actor);
  if (!removed && removed.error().kind == engine::EngineError::Kind::Forbidden)
    co_return api_error_response(forbidden_error(std::string(kDeleteRefused)));
  // When the document's removal fails, its summary has already left the catalog: the cached
  // catalog goes then too, so that readers through the cache stop seeing it as the list does.
  state.access->forget_catalog(call->workspace);
  if (!removed) co_return api_error_response(api_error_from_engine(std::move(removed.error())));
  co_return http::empty_response(204);
}

}  // namespace replay_query_routes

namespace handler {

boost::asio::awaitable<http::Response> get_replay_queries(ApiState state, RouteRequest& request) {
  return replay_query_routes::get_replay_queries(std::move(state), request);
}

boost::asio::awaitable<http::Response> get_replay_query(ApiState state, RouteRequest& request) {
  return replay_query_routes::get_replay_query(std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_replay_query(ApiState state, RouteRequest& request) {
  return replay_query_routes::delete_replay_query(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
