#pragma once
// The people and grant routes (under "/v1"): the workspace's person grants listed, a person taken
// out of everything the workspace shares with them by name, and one report's grants to a person or
// a group set and removed. Every change is one catalog update followed by forgetting the cached
// catalog; a removed person grant is also told on the bus as `grantsRevoked`.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// The people-manager gate of `workspace`: membership as the access decision sees it, then the
/// role admin or owner, else 403 "forbidden" "only the owner or an admin manages the tenant's
/// people". The access decision's own refusal is returned unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> require_people_manager(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace);



}  // namespace tabrix::api
