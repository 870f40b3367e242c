#pragma once
// The permission rule of the workspace items that read several datasets (a connection's two ends,
// a summary calculation's datasets): edit on every one of them, with one sentence of the item's own
// for every way of falling short, so that the answer does not tell which dataset failed or why.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "tabrix-api/error.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// For each of `datasets` in order, the first failure answering: an id 0 is 404 "notFound"
/// "dataset 0"; less than edit on it (`authorize_dataset_access` at edit, no every-row flag),
/// whatever the refusal's reason (not a member, no grant, a lower level), is 403 "forbidden"
/// `sentence`. A failure to decide (5xx: the catalog did not read) is answered as it is. An empty
/// list passes. `state`, `person` and `datasets` are borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> require_edit_on_datasets(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace,
    std::span<const std::uint64_t> datasets, std::string_view sentence);

}  // namespace tabrix::api
