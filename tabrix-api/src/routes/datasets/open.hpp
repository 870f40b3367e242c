#pragma once
// How the routes that return a dataset's rows (records, export) open the dataset: the view of the
// version the caller should see, with the caller's share steering every live result read on the
// way, and for a read-through dataset the live result it resolves to. Nothing is streamed here:
// the route walks the view.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "tabrix-api/error.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::api {

/// A dataset opened for a route.
struct RouteRead {
  std::shared_ptr<engine::GenerationView> view;
  /// The live result the dataset resolves to; present exactly when it reads through.
  std::optional<engine::LiveResultInfo> live;
};

/// Opens dataset `dataset` of `tenant` for a request in `scope`, at `version` when the request
/// names one. `share` is the share key of the access the route resolved for the caller (none when
/// the access carries no share): it replaces the scope's own, and `version` pins every live-result
/// resolution of this dataset, both for the view (`engine::open_dataset_view`) and for `live`
/// (`engine::load_live_result_manifest`), so that `live` names the version the view shows whenever
/// its rows are stored ones. A live dataset's view shows a fresh run while `live` describes what
/// its pins resolve to. Every engine error through `api_error_from_engine` (a missing dataset 404
/// "notFound", a version no longer available 410 "unavailable"); a view opened before a later
/// failure is released.
[[nodiscard]] boost::asio::awaitable<std::expected<RouteRead, ApiError>> open_dataset_for_route(
    const engine::ReadScope& scope, std::optional<std::uint64_t> version, std::shared_ptr<engine::Engine> engine,
    std::optional<std::uint64_t> share, std::uint64_t tenant, std::uint64_t dataset);

}  // namespace tabrix::api
