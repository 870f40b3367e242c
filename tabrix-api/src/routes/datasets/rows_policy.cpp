/*
 * Sets the policy for a dataset's rows, or previews what a snapshot retention rule would remove.
 * Both ways pass the same id check and full-edit check, and the preview flag then chooses between
 * them. The preview validates the rule and returns the engine's plan; the change takes a request
 * permit, lets the engine store the policy and adds the schema to the answer. The route does its
 * own extraction because the preview needs the request's read scope.
 */
#include "routes/datasets/rows_policy.hpp"

#include <utility>

#include "routes/datasets/change_helpers.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/datasets/rows_policy.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/snapshots/retention_plan.hpp"

namespace tabrix::api {

// Named rather than anonymous: the sources of the library compile in batches.
namespace rows_policy_route {

namespace asio = boost::asio;

using RowsPolicyRequest = DatasetRequest<PreviewQuery, core::RowsPolicyInput>;

asio::awaitable<OperationAnswer> preview(const ApiState& state, const engine::ReadScope& scope,
                                         const RowsPolicyRequest& call) {
  // Refers into the caller's `call`, which stays in place while the preview is awaited. Both the
  // snapshot settings and their retention rule may be absent, and the test below covers the two
  // before either is dereferenced.
  const std::optional<core::SnapshotSettings>& snapshot = call.body.policy.snapshot;
  if (!snapshot || !snapshot->retention)
    co_return std::unexpected(invalid_error("preview needs a snapshot.retention rule"));
  // The retention job's day, so that the preview plans what the job removes.
  const core::NaiveDateTime today =
      core::NaiveDateTime::from_days(engine::utc_now(*state.engine).wall().days()).value();
  const core::SnapshotRetention& rule = *snapshot->retention;
  // The plan refuses the same two things, but as engine errors; these are the route's own words.
  if (auto checked = core::check_retention(rule); !checked)
    co_return std::unexpected(invalid_error(std::move(checked.error())));
  // Loaded only after the rule itself has passed, so a malformed rule is refused without reading
  // the dataset.
  auto schema = co_await engine::load_dataset_schema(*state.engine, call.workspace, call.id);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // A null entry means the dataset has no snapshot column, so there is nothing a retention rule
  // could sort into snapshots.
  if (core::snapshot_field_entry(*schema) == nullptr)
    co_return std::unexpected(invalid_error("a retention rule needs a snapshot column"));
  // Only a plan is computed and written out as JSON; this path never reaches `set_rows_policy`.
  auto plan = co_await engine::plan_snapshot_retention(state.engine, scope, call.workspace, call.id, rule, today);
  if (!plan) co_return std::unexpected(api_error_from_engine(std::move(plan.error())));
  co_return core::json::write_json_value(*plan);
}

// Takes the call by value because the body is moved into the engine. The workspace, id and person
// are still read afterwards, so only the body may be moved out.
asio::awaitable<OperationAnswer> change(const ApiState& state, RowsPolicyRequest call) {
  // Needed only for a change; a preview returns without taking one here. It is held until this
  // coroutine ends, so it also covers building the schema reply.
  auto permit = co_await take_request_permit(state, call.workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  auto changed = co_await engine::set_rows_policy(state.engine, call.workspace, call.id, std::move(call.body),
                                                  call.person.user_id, engine::sync_dataset_jobs);
  if (!changed) co_return std::unexpected(api_error_from_engine(std::move(changed.error())));
  core::json::Value answer = core::json::write_json_value(*changed);
  // The policy is already stored at this point, so an error from here on concerns the reply and
  // does not undo the change.
  auto schema = co_await schema_reply_json(state, call.person, changed->schema, call.workspace, call.id);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  // Relies on the change being written as a JSON object; the schema prepared for this person is
  // put in under "schema".
  answer.if_object()->insert("schema", std::move(*schema));
  co_return answer;
}

asio::awaitable<OperationAnswer> put_rows_policy(const ApiState& state, const engine::ReadScope& scope,
                                                 RowsPolicyRequest call) {
  if (auto id = check_dataset_id(call.id); !id) co_return std::unexpected(std::move(id.error()));
  // Comes before the preview branch, so even a look at the plan needs full edit access to the
  // dataset.
  if (auto allowed = co_await require_full_dataset_edit(state, call.person, call.workspace, call.id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  if (call.query.preview) co_return co_await preview(state, scope, call);
  // The last use of `call`, so it can be handed over; the preview above only borrows it.
  co_return co_await change(state, std::move(call));
}

// Awaits the operation while `state` and the extracted call are in its own frame, and a failed
// extraction answers with its ready-made response before any check runs.
asio::awaitable<http::Response> route(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<PreviewQuery, core::RowsPolicyInput>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await put_rows_policy(state, request.scope, std::move(*call)));
}

}  // namespace rows_policy_route

namespace handler {

boost::asio::awaitable<http::Response> put_dataset_rows_policy(ApiState state, RouteRequest& request) {
  return rows_policy_route::route(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
