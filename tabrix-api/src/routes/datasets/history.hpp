#pragma once
// GET "/datasets/{id}/history" (under "/v1"): the replaced versions of a dataset's records, newest
// first, one page at a time, for a caller with view on the dataset (credential kinds 0 and 3).
// Extraction takes the person, the path's id and `HistoryQuery`; dataset 0 is 404 before anything
// is read; then access (every-row flag off), the schema (cached), the caller's row restriction and
// the engine's page (`engine::reader_dataset_history` of the current version). No permit, no read
// version, no replay arguments. The answer is `history_entries_json` of the page as 200
// "application/json", with "x-next-cursor" (a position in decimal) when more items follow.
//
// A reader limited to some rows sees an entry whole only when their filter admits the version the
// entry holds and that version is not deleted: judging by the record's current version would show
// them versions from before the record entered their rows.
//
// Plain functions; any number of requests at once.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/queries/dataset_history.hpp"

namespace tabrix::api {

struct ApiState;

/// The most items one page answers.
inline constexpr std::uint64_t kMostHistoryItems = 5000;

/// The page size of a request: absent is no limit (the largest value), 0 is 1, above 5000 is 5000.
[[nodiscard]] std::uint64_t history_page_limit(std::optional<std::uint64_t> limit) noexcept;

/// The compact JSON text of the array of `items`, in order. A whole entry is {"record" (the records
/// route's row object over `schema`, `record_to_export_row`), "replacedBy", "at", "who"}; a
/// restricted change is {"recordId", "operationId", "at", "changes" ([{"field","from","to"}, ...]),
/// "deleted": true only when it deleted the record, "restricted": true}. Times in RFC 3339 UTC
/// (`core::write_rfc3339`). Pure.
[[nodiscard]] std::string history_entries_json(std::span<const engine::HistoryItem> items,
                                               const core::DatasetSchema& schema);


}  // namespace tabrix::api
