/*
 * Answers the reading and the setting of a dataset's indexes. Both requests pass authorize_indexes
 * first, obtain index entries from the engine and end in dataset_indexes_response, so a change is
 * answered in the same form as a read. Setting runs in two halves, check_index_settings and
 * apply_index_settings, with a role check between them when the row-access columns change. The
 * handlers at the end bind these functions to the query and body types given to framed_route.
 */
#include "routes/datasets/indexes.hpp"

#include <algorithm>
#include <utility>

#include "routes/datasets/index_settings.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/row_access_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;
namespace json = core::json;

// Reports are matched to entries in memory, so the caller loads them once for the whole listing.
core::json::Array index_listing_json(const std::vector<engine::DatasetIndexEntry>& entries,
                                     const std::vector<ReportFieldUse>& reports) {
  json::Array listing;
  listing.reserve(entries.size());
  for (const engine::DatasetIndexEntry& entry : entries) {
    json::Value element = json::write_json_value(entry);
    // `members` refers into `element`, so the element is moved into the listing only after its
    // last member is added. The dereference relies on an entry being written as a JSON object.
    json::Object& members = *element.if_object();
    // The entry's own form leaves a pending index's size out; the listing shows it as null.
    if (!members.find("bytes")) members.push_back_unchecked("bytes", json::Value());
    json::Array names;
    // An entry on (region, year) gets an empty array even when a report uses region, because only
    // a single-field entry can be tied to a report by its field.
    const bool by_reports = entry.fields.size() == 1 &&
                            std::ranges::find(entry.sources, core::FilterSource::Report) != entry.sources.end();
    if (by_reports)
      for (const ReportFieldUse& report : reports)
        if (report.fields.contains(entry.fields.front())) names.push_back(report.report_name);
    members.push_back_unchecked("reports", std::move(names));
    listing.push_back(std::move(element));
  }
  return listing;
}

// The row-access document is read after the entries were obtained, so following a change the
// answer carries the version now stored, which the client can send as `rowAccessEditedFromVersion`
// with its next change.
asio::awaitable<std::expected<core::json::Value, ApiError>> dataset_indexes_response(
    const ApiState& state, const std::vector<engine::DatasetIndexEntry>& entries, std::uint64_t workspace,
    std::uint64_t dataset) {
  const engine::Engine& engine = *state.engine;
  auto reports = co_await report_field_uses(engine, workspace, dataset);
  if (!reports) co_return std::unexpected(api_error_from_engine(std::move(reports.error())));
  auto rules = co_await engine::read_row_access_doc(engine.store(), workspace, dataset);
  if (!rules)
    co_return std::unexpected(api_error_from_engine(engine::EngineError::from_store(std::move(rules.error()))));
  json::Object answer;
  answer.reserve(4);
  answer.push_back_unchecked("datasetId", dataset);
  answer.push_back_unchecked("indexes", index_listing_json(entries, *reports));
  answer.push_back_unchecked("rowAccessVersion", rules->doc.version);
  answer.push_back_unchecked("rowAccessEnabled", rules->doc.enabled);
  co_return json::Value(std::move(answer));
}

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_index_routes {

// Dataset 0 before anything is read, then access to the dataset at `level`; rows restricted by
// row access pass, since an index shows or changes no row.
asio::awaitable<std::expected<void, ApiError>> authorize_indexes(const ApiState& state, const core::Principal& person,
                                                                std::uint64_t workspace, std::uint64_t dataset,
                                                                core::AccessLevel level) {
  if (auto id = check_dataset_id(dataset); !id) co_return id;
  const AccessRequest asked = dataset_target_request(dataset, level);
  // The access found is dropped on success: callers learn only that the level is met, which is why
  // put_indexes asks again when it needs a role.
  auto access = co_await authorize_dataset_access(state, person, workspace, asked);
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return std::expected<void, ApiError>{};
}

// `state` and `call` are references used across suspensions, so both must live until the coroutine
// ends.
asio::awaitable<OperationAnswer> get_indexes(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  auto allowed = co_await authorize_indexes(state, call.person, workspace, dataset, core::AccessLevel::View);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  auto entries = co_await engine::describe_dataset_indexes(*state.engine, workspace, dataset);
  if (!entries) co_return std::unexpected(api_error_from_engine(std::move(entries.error())));
  co_return co_await dataset_indexes_response(state, *entries, workspace, dataset);
}

// Edit access is settled before the body is checked, so a caller without it gets the access
// refusal and no message about columns. Nothing is written before apply_index_settings, so a
// refusal up to that point leaves the dataset unchanged.
asio::awaitable<OperationAnswer> put_indexes(const ApiState& state,
                                             const DatasetRequest<OwnerQuery, IndexesInput>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  auto allowed = co_await authorize_indexes(state, call.person, workspace, dataset, core::AccessLevel::Edit);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  engine::Engine& engine = *state.engine;
  auto plan = co_await check_index_settings(engine, workspace, dataset, call.body);
  if (!plan) co_return std::unexpected(api_error_from_engine(std::move(plan.error())));
  // A caller with edit alone can change other indexes as long as the row-access columns are sent
  // back as stored. Leaving one out counts as a change: with region stored and none sent,
  // `row_access` holds an empty list and the role is asked for.
  if (plan->row_access) {
    // The role is one in the workspace and not on the dataset, so a second request is made with
    // the workspace as its target.
    const AccessRequest membership = workspace_target_request();
    auto role = co_await authorize_dataset_access(state, call.person, workspace, membership);
    if (!role) co_return std::unexpected(std::move(role.error()));
    if (auto gate = require_role(*role, &is_admin_or_owner, kRowAccessColumnsAdminsOnly); !gate)
      co_return std::unexpected(std::move(gate.error()));
  }
  // Time may pass between check and write; a row-access save by someone else meanwhile is caught
  // by the version inside the plan.
  auto entries = co_await apply_index_settings(engine, workspace, dataset, call.person.user_id, *plan);
  if (!entries) co_return std::unexpected(api_error_from_engine(std::move(entries.error())));
  // The cached rules would go on judging readers by the old columns until they went stale.
  if (plan->row_access) state.access->forget_row_rules(workspace, dataset);
  co_return co_await dataset_indexes_response(state, *entries, workspace, dataset);
}

}  // namespace dataset_index_routes

namespace handler {

// A plain function and not a coroutine: it hands back the awaitable of framed_route. `state` is
// its own parameter and ends with this call, so it is moved on.
boost::asio::awaitable<http::Response> get_dataset_indexes(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &dataset_index_routes::get_indexes>(std::move(state), request);
}

// IndexesInput as the body type is what gives put_indexes its typed `call.body`; it has to match
// the second argument of the DatasetRequest there.
boost::asio::awaitable<http::Response> put_dataset_indexes(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, IndexesInput, &dataset_index_routes::put_indexes>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
