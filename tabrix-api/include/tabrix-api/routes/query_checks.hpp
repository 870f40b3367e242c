#pragma once
// The small checks of what a query dataset or a saved query stores: the daily refresh time, the
// rows of a selection copy, the right to save results as a dataset, and the summary of a replay
// query shown in lists. Plain functions, no I/O; every refusal is an error value.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-api/error.hpp"
#include "tabrix-core/dataset/saved_query.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// The JSON object of `replay` as lists show it to `person` in `workspace` ("replayQueryId",
/// "name", "folder", "ownerUserId", "params", "version", "updatedAt", "canAlter", "canDelete",
/// "readOnly").
[[nodiscard]] core::json::Value replay_query_summary_json(const core::ReplayQueryDoc& replay,
                                                          const core::Principal& person, std::uint64_t workspace);

/// Nothing when `person` may save query results as a dataset in `workspace`; otherwise 403
/// "forbidden" "saving query results as a dataset needs the SaveAsDataset permission (ask a
/// workspace admin)".
[[nodiscard]] std::expected<void, ApiError> require_save_as_dataset(const core::Principal& person,
                                                                    std::uint64_t workspace);

/// Whether two lists differ in length or in any element, byte for byte.
[[nodiscard]] bool text_lists_differ(std::span<const std::string> a, std::span<const std::string> b) noexcept;

}  // namespace tabrix::api
