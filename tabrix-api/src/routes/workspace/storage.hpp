#pragma once
// GET "/storage": how many bytes the caller's workspace stores, its storage limit and how close it
// stands to it.
//
// The route reads the person and `OwnerQuery`, acts in `request_workspace`'s workspace, asks
// membership of it (a refusal answers before the catalog is read), loads the catalog
// (`engine::load_catalog`, errors through `api_error_from_engine`) and answers `storage_summary`
// of `engine::workspace_stored_bytes` (the datasets not marked deleted) and the workspace's limit.
// The limit is the one the engine's storage check publishes under (`server_storage_limit`); while
// the server keeps none, every workspace is "unlimited". Nothing is written; any number of
// requests at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// The answer, members in this order: "usedBytes"; "limitBytes" (null without a limit);
/// "graceBytes", a tenth of the limit rounded down (null without one); "state" (`storage_state`:
/// "ok", "near", "over" or "unlimited").
[[nodiscard]] core::json::Value storage_summary(std::uint64_t used_bytes, std::optional<std::uint64_t> limit_bytes);

/// Where the route finds the storage limit of `workspace` for requests of `person`; none: no limit.
using StorageLimitOf =
    std::function<std::optional<std::uint64_t>(const ApiState& state, const core::Principal& person, std::uint64_t workspace)>;

/// The limit the engine's storage check publishes `person`'s rows under in `workspace`: that of the
/// dataset routes' services (`StateDatasetServices::storage_limit_scope`), none when they give
/// none or give one for another workspace.
[[nodiscard]] std::optional<std::uint64_t> server_storage_limit(const ApiState& state, const core::Principal& person,
                                                                std::uint64_t workspace);

/// The route's handler with its limit from `limit_of`; the API mounts it with
/// `server_storage_limit`.
[[nodiscard]] boost::asio::awaitable<http::Response> storage_route(ApiState state, RouteRequest& request,
                                                                   StorageLimitOf limit_of);


}  // namespace tabrix::api
