#pragma once
// The reader's view of a report: what GET "/reports/{id}" and GET "/reports/{id}/{report}" answer
// once the route has taken its permit, checked view access and read the current version. One JSON
// object: the workspace, the report version with its definition, an entry per dataset the report
// binds (as the reader sees it), the definition's references, the summary calculations the reader
// may see, the sharing settings and the last opening. Building it notes the opening as recent
// activity.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::engine {
struct ReportVersion;
}  // namespace tabrix::engine

namespace tabrix::api {

struct ApiState;

/// The view of `report` (its current version) for `person` in `workspace`, or the first refusal.
/// Everything is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> build_report_view(
    const engine::ReportVersion& report, const ApiState& state, const core::Principal& person,
    std::uint64_t workspace);

}  // namespace tabrix::api
