#pragma once
// Who may open a question record (an asked question of the Ask feature, stored as
// "u{workspace}/zororuds/{id}.json"): the member who asked it, and the workspace's owner and
// admins. The step every route over one record takes before it shows or changes anything.
//
// Plain functions; any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// The asker of a question record: its `userId` when that is a non-negative JSON integer, or a
/// text of ASCII digits after at most one "+" that fits 64 bits (no white space anywhere); 0 for
/// anything else (a negative or fractional number, another text, another type, no `userId`, a
/// record that is no object).
[[nodiscard]] std::uint64_t record_user_id(const core::json::Value& record) noexcept;

/// 404 "notFound" "zororud {question}".
[[nodiscard]] ApiError question_not_found_error(std::uint64_t question);

/// Record `question` of `workspace` as stored, for a caller who may open it; the first refusal in
/// this order answers:
/// 1. membership of `workspace` (`authorize_dataset_access`, the workspace target: 403 "forbidden"
///    "not a member of this tenant");
/// 2. the record (`engine::read_question_record`; a store failure through
///    `api_error_from_engine`; none stored: `question_not_found_error`);
/// 3. the asker (`record_user_id`) is the person, or the person's own role there is admin or owner
///    (a member only through `tenants` and a public link never are), else 403 "forbidden" "only the
///    member who asked, the owner and admins can open this zororud".
/// Reads the record once and writes nothing. `state` and `person` are borrowed until the returned
/// coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> open_question_record(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t question);

}  // namespace tabrix::api
