#pragma once
// The small checks of what a query dataset or a saved query stores: the daily refresh time, the
// rows of a selection copy, the right to save results as a dataset, and the summary of a replay
// query shown in lists. Plain functions, no I/O; every refusal is an error value, status 400 code
// "invalid" unless said otherwise.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-api/error.hpp"
#include "query/query_text_run.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/time_zone.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// The zone of a daily refresh: nothing for any other mode, and nothing for a daily refresh
/// without `timeZone` (it runs in UTC). A daily refresh needs `at` as `core::parse_time_of_day`
/// reads it ("7:05" and "07:05" pass, "07:60", "07:05:00" and " 07:05" do not), else "a daily
/// refresh needs `at` as HH:MM"; a `timeZone` the zone database does not know, matched as it
/// matches names (case-sensitive), fails with "unknown time zone '{name}'".
[[nodiscard]] std::expected<std::optional<core::TimeZone>, ApiError> parse_daily_refresh_at(
    const core::QueryRefresh& refresh);

/// The JSON values of one selected row as cells of their columns' kinds, position by position
/// (`formula::cell_to_formula_value`: null and the empty text blank, numbers read from texts for
/// a number column, dates from texts and numbers for a date column, truth for a boolean column,
/// values taken over as they are for a text or mixed column; lists and objects blank). Pairs the
/// positions below the shorter of the two lengths.
[[nodiscard]] std::vector<query::FormulaValue> typed_selection_row(std::span<const core::json::Value> values,
                                                                   std::span<const query::ResultColumn> columns);

/// The most rows a selection copy holds is one less than `kQueryDatasetRowCap`, which is refused.
///
/// A selection copy's columns and rows as a result to store, checked in this order, the first
/// failure given: no columns "a selection needs at least one column"; no rows "a selection needs
/// at least one row"; `kQueryDatasetRowCap` rows or more "a query dataset holds at most 2000000
/// rows"; a column whose name is blank (White_Space only) or whose full Unicode lower case equals
/// an earlier column's "each selected column needs its own name ('{name as sent}')"; row n
/// (from 1) with another number of values than columns "selection row {n} has {values} cells, not
/// {columns}". The rows are then typed by `typed_selection_row`; the result reads no versions.
[[nodiscard]] std::expected<QueryTextResult, ApiError> check_selection_copy(
    std::vector<query::ResultColumn> columns, std::span<const std::vector<core::json::Value>> rows);

/// How a replay list writes "updatedAt": the query catalog with the offset "+00:00", the replay
/// query list with "Z". Both are RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits.
enum class ReplayTimeForm : std::uint8_t { Offset, Zulu };

/// The JSON object of `replay` as lists show it to `person` in `workspace` ("replayQueryId",
/// "name", "folder" (null when none), "ownerUserId", "params" (each `ReplayParamDoc`'s form),
/// "version", "updatedAt" (in `form`), "canAlter", "canDelete", "readOnly"), in that order.
/// "canAlter" and "canDelete" are equal: the person edits in the workspace (`is_workspace_editor`)
/// and owns the replay query or is an admin there (`is_workspace_admin`).
[[nodiscard]] core::json::Value replay_query_summary_json(const core::ReplayQueryDoc& replay,
                                                          const core::Principal& person, std::uint64_t workspace,
                                                          ReplayTimeForm form = ReplayTimeForm::Offset);

/// Nothing when `person` may save query results as a dataset in `workspace`: no public link, and
/// the workspace's membership (the first the token lists) is admin or owner, or editor or manager
/// with its `save_as_dataset` flag; `tenants` alone never does. Otherwise 403 "forbidden" "saving query results as a dataset needs the SaveAsDataset permission (ask a
/// workspace admin)".
[[nodiscard]] std::expected<void, ApiError> require_save_as_dataset(const core::Principal& person,
                                                                    std::uint64_t workspace);

/// Whether two lists differ in length or in any element, byte for byte.
[[nodiscard]] bool text_lists_differ(std::span<const std::string> a, std::span<const std::string> b) noexcept;

}  // namespace tabrix::api
