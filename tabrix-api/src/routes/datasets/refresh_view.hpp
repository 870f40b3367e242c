#pragma once
// GET "/datasets/{id}/refresh": a dataset's refresh state as stored, with the time its sources last
// changed and the time it is next due worked out afresh. A signed-in person or a service grant
// reads it; a public link is refused by the route table.
//
// After extraction (the person, the path id, `OwnerQuery`) and the workspace: dataset 0 is 404
// "notFound" "dataset 0" before any read; view access to the dataset; the stored state
// (`engine::read_refresh_doc`: the fresh state when there is none); the workspace's jobs document,
// whose "query-refresh:{id}" entry's `changedAt` becomes `sourceChangedAt` (null without the
// document or the entry, whatever the stored state holds); the schema through the cache; then
// `nextDueAt` (`refresh_due_at`). Engine errors through `api_error_from_engine`. Nothing is written:
// the two worked-out members are the answer's, never stored.
//
// Plain functions; any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>

#include "access/authorize.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// The start both views share after extraction: dataset 0 is `dataset_not_found_error(0)` before
/// any read, then view access to the dataset (`authorize_dataset_access`), its refusal unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<Access, ApiError>> authorize_dataset_view(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t dataset);

/// When a dataset of `schema` whose refresh state is `state` (with `sourceChangedAt` already the
/// job's) is next due at `now`: none unless the dataset keeps rows that its query refills from a
/// source it can read again (`engine::wants_query_refresh_job`: not read through, not a
/// spreadsheet, not a frozen QVQL source); else `engine::next_query_refresh_at`, so none while
/// paused, and a pending request earlier than the rule's next time wins.
[[nodiscard]] std::optional<core::UtcDateTime> refresh_due_at(const core::DatasetSchema& schema,
                                                              const core::RefreshState& state,
                                                              const core::UtcDateTime& now);

/// The refresh answer: every member of `state` in its order, none left out (absent ones null):
/// {"lastRunAt", "lastStatus", "lastMessage", "lastRows", "sourceChangedAt", "refreshRequestedAt",
/// "nextDueAt", "reloadSinceAt", "claim"}.
[[nodiscard]] core::json::Value refresh_view_json(const core::RefreshState& state);

// The handler of GET "/datasets/{id}/refresh", as the header says, is `handler::get_dataset_refresh`
// (routes/route_handlers.hpp).

}  // namespace tabrix::api
