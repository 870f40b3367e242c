/*
 * Makes the calling person the owner of a query dataset and records the query as healthy.
 * Membership and an admin or owner role are checked first, then the dataset is loaded, and only
 * then are the two engine changes made, one after the other. The workspace's cached catalog is
 * dropped last, and the answer is the definition returned by the ownership edit.
 */
#include <utility>

#include "routes/query/change.hpp"
#include "routes/query/definition.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/queries/query_dataset_changes.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// The query, person and state are taken by value, so the coroutine owns them across its awaits.
asio::awaitable<OperationAnswer> take_over_query_dataset(OwnerQuery query, core::Principal person, ApiState state,
                                                         std::uint64_t dataset) {
  const std::uint64_t workspace = request_workspace(person, query.owner);
  auto member = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!member) co_return std::unexpected(std::move(member.error()));
  if (auto admin = require_role(*member, is_admin_or_owner, kTakeOverNeedsAdmin); !admin)
    co_return std::unexpected(std::move(admin.error()));
  // Only the failure matters here: a dataset that cannot be loaded as a query dataset is answered
  // before anything is changed.
  auto loaded = co_await load_query_dataset_schema(state, workspace, dataset);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));

  engine::Engine& engine = *state.engine;
  const std::uint64_t user = person.user_id;
  // Captures a copy of the user id, so the edit does not depend on `person` when the engine runs
  // it.
  engine::QueryDefinitionEdit take = [user](core::QueryDefinition& definition) { definition.owner_user_id = user; };
  auto taken =
      co_await engine::edit_query_definition(engine, workspace, dataset, std::move(take), engine::sync_dataset_jobs);
  if (!taken) co_return std::unexpected(api_error_from_engine(std::move(taken.error())));
  auto healthy =
      co_await engine::record_query_ok(engine, workspace, dataset, std::nullopt, engine::sync_dataset_jobs);
  if (!healthy) co_return std::unexpected(api_error_from_engine(std::move(healthy.error())));
  state.access->forget_catalog(workspace);
  // An edited schema without a definition is answered with an empty JSON value, which also keeps
  // the dereference below valid.
  if (!taken->query_definition) co_return core::json::Value();
  co_return core::json::write_json_value(*taken->query_definition);
}

asio::awaitable<http::Response> handler::post_query_dataset_take_over(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(
      co_await take_over_query_dataset(std::move(call->query), std::move(call->person), std::move(state), call->id));
}

}  // namespace tabrix::api
