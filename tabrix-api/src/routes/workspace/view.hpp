#pragma once
// GET "/workspace": one workspace as the caller sees it, read and never written. In this order:
// - the workspace (`request_workspace` over the query's `owner`) and the caller's scope there
//   (`resolve_caller_scope`: no role is 403 "not a member of this tenant"), then what the scope may
//   open at once (`auth::accessible_items`);
// - "folders": the folders to show (those the caller may open and those holding something it may
//   open, with their ancestors), ascending (`folder_list_json`; `mode` null for an ancestor only);
// - the activity record (`engine::load_activity`), then "reports": every report that is not deleted
//   and that the scope opens, ascending, each one's dataset ids asked one report at a time
//   (`report_dataset_ids`), the public link in the members' form, the datasets that bar it from
//   being public, the embed setting, the keep mark and when it was last opened;
// - "grants": the person grants of the listed folders, then those of the listed reports, which
//   come from the stored catalog read afresh (`engine::list_report_grants`) and only when some
//   report is listed; "groupGrants": the listed folders', then the listed reports';
// - "groups" (`group_summaries_json`; none for a guest) and "grantRule".
// Everything but the report person grants comes from the access caches' catalog, so one answer may
// mix two states of the catalog. Engine errors through `api_error_from_engine`; the first failure
// is the answer and nothing of the view is kept.
//
// Plain functions; any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "routes/api_route.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// The answer of GET "/workspace" for `principal`, `owner` the query's; `state` and `principal`
/// are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<OperationAnswer> build_workspace_view(const ApiState& state,
                                                                           const core::Principal& principal,
                                                                           std::optional<std::uint64_t> owner);


}  // namespace tabrix::api
