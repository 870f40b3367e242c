/*
 * Answers how a dataset's refresh stands by combining three documents: the stored refresh state,
 * the workspace's jobs and the dataset's schema. The state is loaded first and then serves as a
 * working copy, whose source change time and next due time are overwritten before it is turned
 * into JSON. The due time is worked out last because it depends on the source change time. Nothing
 * is written back, so the overwritten values live as long as the request.
 */
#include "routes/datasets/refresh_view.hpp"

#include <string>
#include <utility>

#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_refresh_view_route {

// Access is settled before any of the three documents is read, and a failure in any later read
// ends the request instead of giving a partly filled answer.
asio::awaitable<OperationAnswer> show_refresh(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto access = co_await authorize_dataset_view(state, call.person, workspace, dataset); !access)
    co_return std::unexpected(std::move(access.error()));
  engine::Engine& engine = *state.engine;
  auto refresh = co_await engine::read_refresh_doc(engine, workspace, dataset);
  if (!refresh) co_return std::unexpected(api_error_from_engine(std::move(refresh.error())));
  std::string jobs_path = engine::tenant_jobs_path(workspace);
  auto jobs = co_await engine::load_json_document<core::JobsDocument>(engine.store(), std::move(jobs_path));
  if (!jobs) co_return std::unexpected(api_error_from_engine(std::move(jobs.error())));
  // Jobs are keyed by a name made from the dataset id. A dataset without a job is an ordinary
  // case, so the lookup is compared with the end before it is dereferenced.
  const auto job = jobs->find(engine::query_refresh_job_name(dataset));
  // Overwrites the stored value even when no job is found, so an old time in the state document
  // cannot reach the answer or the due time.
  refresh->source_changed_at = job == jobs->end() ? std::nullopt : job->second.changed_at;
  auto schema = co_await engine::dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // Has to follow the assignment of `source_changed_at`, since the whole state is passed on. The
  // time comes from the engine's clock, not directly from the system's.
  refresh->next_due_at = refresh_due_at(**schema, *refresh, engine::utc_now(engine));
  co_return refresh_view_json(*refresh);
}

}  // namespace dataset_refresh_view_route

// The id is checked first, so dataset 0 is refused without an access lookup. The access is
// returned to the caller, though `show_refresh` needs just the fact that it was granted.
asio::awaitable<std::expected<Access, ApiError>> authorize_dataset_view(const ApiState& state,
                                                                       const core::Principal& person,
                                                                       std::uint64_t workspace, std::uint64_t dataset) {
  if (auto known = check_dataset_id(dataset); !known) co_return std::unexpected(std::move(known.error()));
  const AccessRequest view = dataset_target_request(dataset, core::AccessLevel::View);
  co_return co_await authorize_dataset_access(state, person, workspace, view);
}

// Takes `now` as an argument and reads no clock or store, so the same schema, state and time can
// be put to it again.
std::optional<core::UtcDateTime> refresh_due_at(const core::DatasetSchema& schema, const core::RefreshState& state,
                                                const core::UtcDateTime& now) {
  if (!engine::wants_query_refresh_job(schema)) return std::nullopt;
  // The dereference of `query_definition` relies on the check above having turned away a schema
  // without one; keep the two in this order.
  return engine::next_query_refresh_at(*schema.query_definition, state, now);
}

core::json::Value refresh_view_json(const core::RefreshState& state) {
  using core::json::write_json_value;
  // The stored form leaves absent members out; the answer names every one.
  core::json::Object answer;
  // Room for the nine members pushed below; a member added to the answer should raise this count
  // too.
  answer.reserve(9);
  // Optional members go through `write_json_value`, which gives null for an absent one, so a
  // dataset that has not run yet still answers with "lastRunAt": null. The message and the row
  // count are pushed as they are.
  answer.push_back_unchecked("lastRunAt", write_json_value(state.last_run_at));
  answer.push_back_unchecked("lastStatus", write_json_value(state.last_status));
  answer.push_back_unchecked("lastMessage", state.last_message);
  answer.push_back_unchecked("lastRows", state.last_rows);
  answer.push_back_unchecked("sourceChangedAt", write_json_value(state.source_changed_at));
  answer.push_back_unchecked("refreshRequestedAt", write_json_value(state.refresh_requested_at));
  answer.push_back_unchecked("nextDueAt", write_json_value(state.next_due_at));
  answer.push_back_unchecked("reloadSinceAt", write_json_value(state.reload_since_at));
  answer.push_back_unchecked("claim", write_json_value(state.claim));
  return core::json::Value(std::move(answer));
}

// Awaits the framed route rather than returning its awaitable, so this handler's own frame lasts
// until the response is ready.
asio::awaitable<http::Response> handler::get_dataset_refresh(ApiState state, RouteRequest& request) {
  co_return co_await framed_route<OwnerQuery, NoBody, &dataset_refresh_view_route::show_refresh>(std::move(state),
                                                                                                 request);
}

}  // namespace tabrix::api
