/*
 * Turns a dataset and an optional version into the view a route walks, plus the stored live result
 * when the dataset reads through. The schema is loaded first because its binding mode decides
 * whether the second resolution runs at all. Each engine failure is translated to an API error and
 * ends the call.
 */
#include "routes/datasets/open.hpp"

#include <utility>

#include "engine_errors.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api {

boost::asio::awaitable<std::expected<RouteRead, ApiError>> open_dataset_for_route(
    const engine::ReadScope& scope, std::optional<std::uint64_t> version, std::shared_ptr<engine::Engine> engine,
    std::optional<std::uint64_t> share, std::uint64_t tenant, std::uint64_t dataset) {
  auto schema = co_await engine::dataset_schema(*engine, tenant, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // One scope for both resolutions, so the view and `live` cannot disagree on the version.
  const engine::ReadScope route_scope = scope.with_share_key(share).with_read_version(dataset, version);
  auto view = co_await engine::open_dataset_view(route_scope, version, engine, tenant, dataset);
  if (!view) co_return std::unexpected(api_error_from_engine(std::move(view.error())));
  RouteRead read{std::move(*view), std::nullopt};
  // Any other binding mode leaves `live` empty and saves the second engine call.
  if ((*schema)->binding.mode != core::BindingMode::ReadThrough) co_return read;
  auto live = co_await engine::load_live_result_manifest(route_scope, *engine, tenant, dataset);
  if (!live) co_return std::unexpected(api_error_from_engine(std::move(live.error())));
  read.live = std::move(*live);
  co_return read;
}

}  // namespace tabrix::api
