/*
 * Freezes a report as a saved version: `create` checks the caller and the options, gathers the
 * pins into one request and leaves the writing to a single engine call at the end.
 * `pinned_version` settles one entry of the body at a time, turning a run or a version number into
 * a manifest version. Datasets the body doesn't name get no entry in `chosen_versions`, so their
 * versions are not decided here.
 */
#include "routes/reports/saved_version_create.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "routes/reports/delivery_checks.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace saved_version_create_route {

using CreateCall = DatasetRequest<OwnerQuery>;

/// The manifest version one entry of the body pins, after its dataset's checks.
asio::awaitable<std::expected<std::uint64_t, ApiError>> pinned_version(const ApiState& state, const CreateCall& call,
                                                                       const engine::ReportVersion& report,
                                                                       const LivePinBody& pin) {
  using Answer = std::expected<std::uint64_t, ApiError>;
  const auto& bound = report.manifest.dataset_ids;
  // Comes before the schema is read, so an id the report doesn't bind gets the same answer whether
  // or not such a dataset exists.
  if (std::find(bound.begin(), bound.end(), pin.dataset_id) == bound.end())
    co_return Answer(std::unexpect, invalid_error(fmt::format("the report does not bind dataset {}", pin.dataset_id)));
  engine::Engine& engine = *state.engine;
  auto schema = co_await engine::dataset_schema(engine, call.workspace, pin.dataset_id);
  if (!schema) co_return Answer(std::unexpect, api_error_from_engine(std::move(schema.error())));
  if ((*schema)->binding.mode != core::BindingMode::ReadThrough)
    co_return Answer(std::unexpect,
                     invalid_error(fmt::format(
                         "dataset {} is not read-through; only a read-through dataset has live results", pin.dataset_id)));
  // Edit on the report, checked in `create`, does not stand in for view on the dataset whose
  // result is pinned.
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  dataset_target_request(pin.dataset_id, core::AccessLevel::View));
  if (!access) co_return Answer(std::unexpect, std::move(access.error()));
  // Counts the entries before trimming, so a blank one counts too: two entries, one of them blank,
  // are refused.
  if (pin.live_results.size() > 1)
    co_return Answer(std::unexpect, invalid_error("a saved version pins one live result per dataset"));
  // A string of its own, as it is used across the suspension below. " 42 " becomes run "42"; a
  // missing or blank entry becomes empty and leaves the choice to `version`.
  const std::string run(pin.live_results.empty() ? std::string_view() : core::trim_white_space(pin.live_results.front()));
  // A run wins over `version`: when the body gives both, the version is not looked at.
  if (!run.empty()) {
    auto of_run = co_await engine::run_live_result_version(engine, call.workspace, pin.dataset_id, run);
    if (!of_run) co_return Answer(std::unexpect, api_error_from_engine(std::move(of_run.error())));
    co_return Answer(*of_run);
  }
  if (pin.version == 0)
    co_return Answer(std::unexpect, invalid_error("version or liveResults names the live result to pin"));
  // Loaded only to prove that the version is still there; the manifest itself is not used.
  auto kept = co_await engine::load_current_manifest(engine, call.workspace, pin.dataset_id, pin.version);
  if (!kept) co_return Answer(std::unexpect, api_error_from_engine(std::move(kept.error())));
  co_return Answer(pin.version);
}

asio::awaitable<OperationAnswer> create(const ApiState& state, CreateCall call, CreateBody body) {
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  engine::Engine& engine = *state.engine;
  auto options = check_delivery_options(std::move(body.source), body.expires_at, engine::utc_now(engine));
  if (!options) co_return std::unexpected(std::move(options.error()));
  // Serves to check the pins against the datasets the report binds; only the report's id goes on
  // to `create_saved_version`.
  auto report = co_await engine::load_current_report(engine.store(), call.workspace, call.id);
  if (!report) co_return std::unexpected(api_error_from_engine(std::move(report.error())));

  engine::SavedVersionRequest request;
  for (const LivePinBody& pin : body.datasets) {
    auto version = co_await pinned_version(state, call, *report, pin);
    if (!version) co_return std::unexpected(std::move(version.error()));
    // With entries for dataset 7 at version 3 and then at version 5, 5 is pinned. Both entries are
    // still checked, so a bad first one refuses the request even though the second would replace
    // it.
    request.chosen_versions.insert_or_assign(pin.dataset_id, *version);
  }
  request.name = std::move(body.name);
  request.source = std::move(options->source);
  request.expires_at = options->expires_at;
  auto created =
      co_await engine::create_saved_version(engine, call.workspace, call.id, std::move(request), call.person.user_id);
  if (!created) co_return std::unexpected(api_error_from_engine(std::move(created.error())));
  co_return core::json::write_json_value(*created);
}

}  // namespace saved_version_create_route

asio::awaitable<http::Response> handler::post_report_saved_versions(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  // Read apart from the rest of the request because it may be missing, and only once the person,
  // path and query have been accepted.
  auto body = co_await optional_request_body<CreateBody>(request);
  if (!body) co_return std::move(body.error());
  co_return operation_response(co_await saved_version_create_route::create(state, std::move(*call), std::move(*body)));
}

}  // namespace tabrix::api
