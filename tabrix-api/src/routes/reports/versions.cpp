/*
 * Three handlers run over one report's stored versions, each a `framed_parts_route` instance that
 * differs only in the coroutine it is given. Each of those coroutines calls `authorize` before it
 * touches the store, so a caller without the level learns nothing of what is stored. The list and
 * the read ask for view and only read. The restore asks for edit and saves an old definition on
 * top of the current version, then hands the datasets used before and after to
 * `after_report_change`.
 */
#include "routes/reports/versions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "routes/reports/changes.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/field_use.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_version_routes {

using VersionCall = DatasetRequest<OwnerQuery>;

/// The path's report (`id`), then its version where the route names one.
constexpr PathNumber kVersion[] = {{"version"}};
// Shared by all three routes; it puts the path's version at index 0 of `path_ids`, while the
// report's number arrives apart from it as `id`.
constexpr DatasetRequestParts kVersionParts{.path_ids = kVersion};

// Only for the read and the restore: the list's path carries no version, so `list` must not call
// this.
std::uint64_t version_of(const VersionCall& call) { return call.path_ids[0]; }

// Keeps only the verdict: the access found is dropped and a refusal is passed on unchanged, so
// callers test it and go on without a value.
asio::awaitable<std::expected<void, ApiError>> authorize(const ApiState& state, const VersionCall& call,
                                                         core::AccessLevel needed) {
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, needed));
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<OperationAnswer> list(const ApiState& state, const VersionCall& call) {
  if (auto allowed = co_await authorize(state, call, core::AccessLevel::View); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The length caps the store reads as well as the answer, since the manifests are read one by
  // one.
  auto manifests =
      co_await engine::list_report_versions(state.engine->store(), call.workspace, call.id, kVersionListLength);
  if (!manifests) co_return std::unexpected(api_error_from_engine(std::move(manifests.error())));
  core::json::Array entries;
  for (const core::ReportManifest& manifest : *manifests) entries.push_back(core::json::write_json_value(manifest));
  co_return core::json::Value(std::move(entries));
}

asio::awaitable<OperationAnswer> read(const ApiState& state, const VersionCall& call) {
  if (auto allowed = co_await authorize(state, call, core::AccessLevel::View); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Goes through the same loader as the restore, so a version that can be read here is one the
  // restore accepts as its source.
  auto stored =
      co_await engine::load_reached_report_version(state.engine->store(), call.workspace, call.id, version_of(call));
  if (!stored) co_return std::unexpected(api_error_from_engine(std::move(stored.error())));
  co_return core::report_document_to_value(stored->manifest, stored->definition);
}

// With version 7 current and 3 requested, the definition of 3 is saved with 7 as its base and
// becomes a new version; 3 and 7 stay as they were.
asio::awaitable<OperationAnswer> restore(const ApiState& state, const VersionCall& call) {
  if (auto allowed = co_await authorize(state, call, core::AccessLevel::Edit); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  engine::Engine& engine = *state.engine;
  // Loaded before the requested version for two reasons: a deleted report is refused here although
  // its old versions still load, and this version number is the base that the save checks against.
  auto current = co_await engine::load_current_report(engine.store(), call.workspace, call.id);
  if (!current) co_return std::unexpected(api_error_from_engine(std::move(current.error())));
  auto restored =
      co_await engine::load_reached_report_version(engine.store(), call.workspace, call.id, version_of(call));
  if (!restored) co_return std::unexpected(api_error_from_engine(std::move(restored.error())));
  // Taken before the save, because a dataset that only the replaced version used would otherwise
  // miss the reconciliation. If the current version reads 4 and 9 and the restored one 4 and 5,
  // the set ends as 4, 5 and 9.
  std::set<std::uint64_t> datasets(current->manifest.dataset_ids.begin(), current->manifest.dataset_ids.end());

  auto saved = co_await engine::save_report(engine, call.workspace, call.id, current->manifest.version,
                                            call.person.user_id, std::nullopt, std::move(restored->definition));
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  // Filters name datasets too, and those are added beside the manifest's own; the set absorbs the
  // repeats.
  for (const auto& used : core::collect_report_filters(saved->definition)) datasets.insert(used.first);
  datasets.insert(saved->manifest.dataset_ids.begin(), saved->manifest.dataset_ids.end());
  // Reached only once the save has succeeded, and awaited before the answer, so a refused restore
  // leaves the caches and filters alone.
  co_await after_report_change(state, call.workspace, std::move(datasets));
  co_return core::report_document_to_value(saved->manifest, saved->definition);
}

}  // namespace report_version_routes

namespace handler {

boost::asio::awaitable<http::Response> get_report_versions(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, NoBody, &report_version_routes::list, report_version_routes::kVersionParts>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> get_report_version(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, NoBody, &report_version_routes::read, report_version_routes::kVersionParts>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> post_report_version_restore(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, NoBody, &report_version_routes::restore,
                            report_version_routes::kVersionParts>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
