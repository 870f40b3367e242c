#pragma once
// The saved-query routes (under "/v1"): PUT "/saved-queries/{id}" creates (id 0) or saves over a
// saved query; GET "/saved-queries" lists those the caller may see with what the caller may do
// with each; GET and DELETE "/saved-queries/{id}" read and delete one. A saved query lives twice:
// its document "u{W}/saved-queries/{id}.json" holds the text, the workspace's catalog a summary
// that the list reads.
//
// Every route takes `owner` and passes `authorize_query_route` first. Another person's query in
// "mine" is answered exactly as a missing one, so that nobody can tell it exists.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// 404 "notFound" "saved query {id}", the route's own text (no engine prefix).
[[nodiscard]] ApiError saved_query_not_found_error(std::uint64_t id);

/// Saved query `id` of `workspace` when `person` may see it: a shared one, or one in "mine" whose
/// owner is the person. Absent, or another person's in "mine": `saved_query_not_found_error`; any
/// other read failure through `api_error_from_engine`. `state` and `person` are borrowed until the
/// returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::SavedQueryDoc, ApiError>> load_visible_saved_query(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t id);

// The handler of PUT "/saved-queries/{id}" is `handler::put_saved_query` (routes/route_handlers.hpp).


}  // namespace tabrix::api
