#pragma once
// Saving the rows of a query result into an existing dataset as its new generation: the step that
// keeps a copy of a query dataset's rows, and that the report code uses to save a result as a
// dataset. The caller creates the dataset (its schema and fields) first and checks the caller's
// rights; it asks `query_storage_scope` for the storage limit and hands the answer to the write,
// whose publication is then refused when it would take the workspace past that limit.
//
// The rows go through the engine's import (imports.hpp, import_publish.hpp): it opens under a new
// id "query-" and 32 lower-case hexadecimal digits of a random version-4 UUID, holds the dataset's
// import lease until it ends, and ends by publishing or, when a row is refused or the lease is
// lost, by being abandoned: the dataset then keeps the generation it had. No import stays open
// after the call, whatever its outcome. Once published, the dataset's lists kept by the access
// caches (`AccessCaches::forget_dataset_lists`) are dropped, so nothing read from the previous
// generation is served again.
//
// A column's record member is stored by the kind of the first schema field whose name equals the
// column's byte for byte (text when none): `result_row_record`, `stored_cell_value`
// (columns.hpp).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/random.hpp"
#include "tabrix-api/error.hpp"
#include "query/query_text_run.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-engine/catalog/storage.hpp"

namespace tabrix::api {

/// The prefix of the import ids of saved query results.
inline constexpr std::string_view kQueryImportPrefix = "query-";

/// A new import id: `kQueryImportPrefix` and a random version-4 UUID from `tokens`, 32 lower-case
/// hexadecimal digits. Fails (500 "internal") only when the source gives no randomness.
[[nodiscard]] std::expected<std::string, ApiError> new_query_import_id(qvr::platform::TokenSource& tokens);

/// The storage limit under which the query routes write rows for `person` in `workspace`: the
/// answer of the import route's services (`StateDatasetServices::storage_limit_scope`), so both
/// kinds of write stand under one allowance. None (never refused for storage) while the server
/// keeps no limit; a workspace already past its limit is refused here once one exists.
///
/// `state` and `person` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<engine::StorageLimitScope>, ApiError>>
query_storage_scope(const ApiState& state, const core::Principal& person, std::uint64_t workspace);

/// Writes the rows of `result` into dataset `dataset` of `workspace` as its new generation, for
/// user `user` (logged by the import), and gives the number of rows written. Every engine error
/// reaches the caller through `api_error_from_engine`: the schema's read, the import's opening
/// (Busy while another import, append or reload holds the lease), a refused row ("row {n}:
/// {reason}", after the import was abandoned), the publication. A result without rows publishes
/// an empty generation. The publication is checked against `storage` (`query_storage_scope`'s
/// answer): past the limit it is refused with 403 "storage" and the generation stays.
///
/// `state` is copied; `result` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, ApiError>> save_query_result_as_dataset(
    ApiState state, std::uint64_t workspace, std::uint64_t dataset, const QueryTextResult& result,
    std::uint64_t user, std::optional<engine::StorageLimitScope> storage);

}  // namespace tabrix::api
