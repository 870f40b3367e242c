#include "routes/query/saved_queries.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "query/workbench_access.hpp"
#include "records/saved_query_summary.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace saved_query_routes {

constexpr std::string_view kDeleteRefused = "only the owner (and workspace admins, for a shared query) can delete it";

/// The deleting caller as the engine's own rights check takes it, the level mapped here once: no
/// standing in the workspace counts as guest, which is below admin as no standing is.
engine::QueryActor deleting_actor(const core::Principal& person, std::uint64_t workspace) {
  return {person.user_id, core::membership_level_of(person, workspace).value_or(core::AccountRole::Guest)};
}

bool may_delete(const core::SavedQueryDoc& doc, const engine::QueryActor& actor) {
  return doc.owner_user_id == actor.user_id ||
         (doc.folder == core::SavedQueryFolder::Shared && actor.role >= core::AccountRole::Admin);
}

using QueryCall = DatasetRequest<OwnerQuery>;

asio::awaitable<OperationAnswer> list_saved(const ApiState& state, const QueryCall& call) {
  auto workspace = co_await authorize_query_route(state, call.person, call.query.owner);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto catalog = co_await cached_catalog(state, *workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  core::json::Array entries;
  for (const auto& [id, query] : (*catalog)->saved_queries) {
    if (!saved_query_visible(query.folder, query.owner_user_id, call.person)) continue;
    entries.push_back(saved_query_summary(query, call.person, *workspace));
  }
  core::json::Object answer;
  answer.push_back_unchecked("savedQueries", core::json::Value(std::move(entries)));
  co_return core::json::Value(std::move(answer));
}

asio::awaitable<OperationAnswer> read_saved(const ApiState& state, const QueryCall& call) {
  auto workspace = co_await authorize_query_route(state, call.person, call.query.owner);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto doc = co_await load_visible_saved_query(state, call.person, *workspace, call.id);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return core::json::write_json_value(*doc);
}

asio::awaitable<std::expected<void, ApiError>> delete_saved(const ApiState& state, const QueryCall& call) {
  auto workspace = co_await authorize_query_route(state, call.person, call.query.owner);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto doc = co_await load_visible_saved_query(state, call.person, *workspace, call.id);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  const engine::QueryActor actor = deleting_actor(call.person, *workspace);
  if (!may_delete(*doc, actor)) co_return std::unexpected(forbidden_error(std::string(kDeleteRefused)));

  // The engine asks the same question of the catalog's summary, which can lag the document by a
  // save in flight; its refusal is answered in the route's own words.
  auto removed = co_await engine::remove_saved_query(*state.engine, *workspace, call.id, actor);
  if (!removed && removed.error().kind == engine::EngineError::Kind::Forbidden)
    co_return std::unexpected(forbidden_error(std::string(kDeleteRefused)));
  // When the document's removal fails, its summary has already left the catalog: the cached
  // catalog goes then too, so that the list stops showing the query as the answer says.
  state.access->forget_catalog(*workspace);
  if (!removed) co_return std::unexpected(api_error_from_engine(std::move(removed.error())));
  co_return std::expected<void, ApiError>{};
}

}  // namespace saved_query_routes

namespace handler {

boost::asio::awaitable<http::Response> get_saved_queries(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await saved_query_routes::list_saved(state, *call));
}

boost::asio::awaitable<http::Response> get_saved_query(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await saved_query_routes::read_saved(state, *call));
}

boost::asio::awaitable<http::Response> delete_saved_query(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await saved_query_routes::delete_saved(state, *call));
}

}  // namespace handler

}  // namespace tabrix::api
