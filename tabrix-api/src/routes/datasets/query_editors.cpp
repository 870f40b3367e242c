/*
 * Reads and replaces the list of people kept in a dataset's schema as its query editors. Both
 * routes refuse a bad id first, then settle access, then make one engine call, and both shape the
 * answer with the same function, so a client sees one form whether it read or wrote. They differ
 * in what access is asked about: reading is decided on the dataset, writing on the caller's role
 * in the workspace. The handlers at the end bind these functions to their query and body types.
 */
#include "routes/datasets/query_editors.hpp"

#include <string_view>
#include <utility>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "query/run_bodies.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/queries/query_editors.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace query_editor_routes {

constexpr std::string_view kChoosersOnly = "only the workspace owner and admins choose a dataset's query editors";

// Keeps the stored order of the ids. A schema without editors gives an empty array, not a missing
// member: {"queryEditors": []}.
core::json::Value editors_answer(const core::DatasetSchema& schema) {
  core::json::Array ids;
  ids.reserve(schema.query_editors.size());
  for (const std::uint64_t id : schema.query_editors) ids.push_back(id);
  core::json::Object answer;
  answer.push_back_unchecked("queryEditors", core::json::Value(std::move(ids)));
  return core::json::Value(std::move(answer));
}

// View access is settled before the schema is loaded, so a caller without it learns nothing of the
// dataset's schema. The engine hands back a handle to the schema, hence the double dereference:
// one for the result, one for the handle.
asio::awaitable<OperationAnswer> get_query_editors(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  if (auto named = check_dataset_id(call.id); !named) co_return std::unexpected(std::move(named.error()));
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  dataset_target_request(call.id, core::AccessLevel::View));
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto schema = co_await engine::dataset_schema(*state.engine, call.workspace, call.id);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  co_return editors_answer(**schema);
}

// Access to the workspace alone is not enough here: the first call yields the caller's access, and
// the role check then reads it. Both must pass before the engine is asked to store anything.
asio::awaitable<OperationAnswer> put_query_editors(const ApiState& state,
                                                   const DatasetRequest<OwnerQuery, QueryEditorsBody>& call) {
  if (auto named = check_dataset_id(call.id); !named) co_return std::unexpected(std::move(named.error()));
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));
  if (auto allowed = require_role(*access, is_admin_or_owner, kChoosersOnly); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The job sync is handed to the engine, which makes the schema change, rather than being run by
  // this route afterwards.
  auto stored = co_await engine::set_query_editors(*state.engine, call.workspace, call.id, call.body.query_editors,
                                                   engine::sync_dataset_jobs);
  if (!stored) co_return std::unexpected(api_error_from_engine(std::move(stored.error())));
  // Answers from the schema the engine returned, not from the request, so a list given as 7, 3, 3
  // comes back as 3, 7.
  co_return editors_answer(*stored);
}

}  // namespace query_editor_routes

namespace handler {

// Returns the awaitable of `framed_route` directly; `NoBody` marks the read as taking no request
// body.
boost::asio::awaitable<http::Response> get_dataset_query_editors(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &query_editor_routes::get_query_editors>(std::move(state), request);
}

boost::asio::awaitable<http::Response> put_dataset_query_editors(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, QueryEditorsBody, &query_editor_routes::put_query_editors>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
