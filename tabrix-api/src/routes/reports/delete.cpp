/*
 * Deletes a report for a person with edit access, then refreshes what depended on it. A refusal or
 * an engine error ends the request before the follow-up work.
 */
#include <set>
#include <utility>

#include "routes/reports/changes.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_delete_route {

asio::awaitable<OperationAnswer> remove(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  report_target_request(call.id, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Must be read before the delete, because afterwards the report's current version is the deleted
  // one and its datasets could no longer be found this way. The set is then handed to the
  // follow-up step.
  std::set<std::uint64_t> datasets = co_await report_datasets_before(state, workspace, call.id);
  auto deleted = co_await engine::delete_report(*state.engine, workspace, call.id, call.person.user_id);
  if (!deleted) co_return std::unexpected(api_error_from_engine(std::move(deleted.error())));
  co_await after_report_change(state, workspace, std::move(datasets));
  co_return core::json::Value(core::json::Object{{"message", "Report successfully deleted!"}});
}

}  // namespace report_delete_route

asio::awaitable<http::Response> handler::delete_report(ApiState state, RouteRequest& request) {
  // Not a coroutine itself: it returns the awaitable of `framed_route`, so `request` must outlive
  // that awaitable.
  return framed_route<OwnerQuery, NoBody, &report_delete_route::remove>(std::move(state), request);
}

}  // namespace tabrix::api
