/*
 * Saves a report and then brings what depends on it up to date. `put_report` reads the request;
 * `save` takes the permit, checks access, lets the engine write and answers with the stored
 * document. Id 0 stands for a new report, checked against its folder, while any other id is
 * checked against the report itself. The datasets used before and after the save are merged into
 * one set for `after_report_change`, which runs only once the engine has accepted the save.
 */
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "routes/reports/changes.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "filters/reconcile.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/report/field_use.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_save_route {

constexpr std::string_view kTopLevelForAdmins = "only the owner or an admin can create reports at the top level";

using SaveCall = DatasetRequest<OwnerQuery, SaveBody>;

// Edit on the report; a new one needs edit where it is filed.
asio::awaitable<std::expected<void, ApiError>> authorize_save(const ApiState& state, const SaveCall& call) {
  if (call.id == 0) co_return co_await authorize_report_create(state, call.person, call.workspace, call.body.folder_id);
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<OperationAnswer> save(const ApiState& state, SaveCall call) {
  const std::uint64_t workspace = call.workspace;
  // Held by the coroutine until it ends, so the work after the save is done under the permit too.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  if (auto allowed = co_await authorize_save(state, call); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  std::set<std::uint64_t> datasets;
  // Has to be read before the save: afterwards the current version is the new one, and a dataset
  // the edit dropped would go unnoticed. With {3, 5} before and {5, 8} after, the set ends as {3,
  // 5, 8}.
  if (call.id != 0) datasets = co_await report_datasets_before(state, workspace, call.id);

  // The definition is moved into the engine here, so what follows reads `saved->definition` and
  // not the body.
  auto saved = co_await engine::save_report(*state.engine, workspace, call.id, call.body.edited_from_version,
                                            call.person.user_id, call.body.folder_id, std::move(call.body.definition));
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  for (const auto& used : core::collect_report_filters(saved->definition)) datasets.insert(used.first);
  datasets.insert(saved->manifest.dataset_ids.begin(), saved->manifest.dataset_ids.end());
  // Awaited before answering, so the caller hears of success only when this has finished.
  co_await after_report_change(state, workspace, std::move(datasets));
  co_return core::report_document_to_value(saved->manifest, saved->definition);
}

}  // namespace report_save_route

// A report that can't be loaded, whatever the reason, gives an empty set and no error, so `save`
// goes on and leaves any refusal to the engine.
asio::awaitable<std::set<std::uint64_t>> report_datasets_before(const ApiState& state, std::uint64_t workspace,
                                                                std::uint64_t report) {
  auto current = co_await engine::load_current_report(state.engine->store(), workspace, report);
  if (!current) co_return std::set<std::uint64_t>{};
  co_return std::set<std::uint64_t>(current->manifest.dataset_ids.begin(), current->manifest.dataset_ids.end());
}

asio::awaitable<std::expected<void, ApiError>> authorize_report_create(const ApiState& state,
                                                                       const core::Principal& person,
                                                                       std::uint64_t workspace,
                                                                       std::optional<std::uint64_t> folder) {
  auto access = co_await authorize_dataset_access(state, person, workspace,
                                                  folder_target_request(folder, core::AccessLevel::Edit));
  if (access) co_return std::expected<void, ApiError>{};
  // Only a 403 without a folder gets the top-level wording; a refusal on a named folder, or any
  // other error, passes through as it came.
  if (!folder && access.error().status == 403)
    co_return std::unexpected(forbidden_error(std::string(report_save_route::kTopLevelForAdmins)));
  co_return std::unexpected(std::move(access.error()));
}

asio::awaitable<void> after_report_change(const ApiState& state, std::uint64_t workspace,
                                          std::set<std::uint64_t> datasets) {
  // Done before the first suspension, so requests served while the filters are reconciled don't
  // find the copy cached before the change.
  state.access->forget_catalog(workspace);
  co_await reconcile_report_filters(state, workspace, std::move(datasets));
}

namespace handler {

// `state` is taken by value and kept in the coroutine's frame, as `save` borrows it by reference
// across its suspensions.
boost::asio::awaitable<http::Response> put_report(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, SaveBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await report_save_route::save(state, std::move(*call)));
}

}  // namespace handler

}  // namespace tabrix::api
