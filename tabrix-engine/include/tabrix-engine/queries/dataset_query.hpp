#pragma once
// Paged reads of one dataset version as one reader may see it: narrowed by the reader's row filter
// and by an optional equality filter the caller picks (field name to accepted texts). Both are
// first turned into candidate record ids through the version's field indexes, as far as usable
// indexes exist (`scope_candidates`, `index_for_fields`); the view is then scanned in record-id
// order, chunks holding no candidate are never read, and each row read is tested only for what the
// indexes could not settle. Deleted rows are never returned.
//
// Nothing outlives a call but what the view's caches keep; the index memo is the call's own.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// Field name to the texts a row's cell may print as; every entry must hold.
using FieldValues = std::map<std::string, std::vector<std::string>>;

/// One page of a dataset row query. A page holds rows whose record id is greater than the cursor it
/// was read after; the first page is read after 0.
struct DatasetRowPage {
  std::vector<core::Record> rows;  ///< ascending record id, none deleted
  /// The cursor of the next page; absent when the view holds nothing after this page.
  std::optional<std::uint64_t> next_cursor;
  std::uint64_t manifest_version = 0;     ///< the `version` of the manifest the view read
  std::uint32_t manifest_generation = 0;  ///< the `generation` of that manifest
};

/// Up to `limit` rows (0 counts as 1) of `view` after `cursor` that `filter` and `field_values` let
/// by. `NoRows` gives an empty page at once, without looking at `field_values`. An entry of
/// `field_values` naming a field the schema lacks fails with Invalid "unknown field '{}'" (the
/// first such name, in name order) before any row is read; entries on a field with a usable
/// one-field index narrow the candidates, the others are tested on each row read. Entries of
/// `filter` allowing exactly ["*"] limit nothing (`without_all_values_entries`). Errors of index
/// loads and of the scan are returned as they came.
///
/// `view`, `filter` and `field_values` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DatasetRowPage, EngineError>> query_dataset_rows(
    const GenerationView& view, const core::RowFilter& filter, std::uint64_t cursor, std::uint64_t limit,
    const std::optional<FieldValues>& field_values);

/// `query_dataset_rows` over the view `open_dataset_view` opens for `at_version` (absent: the
/// version `scope` pins for the dataset, else the current one); its errors are returned unchanged.
///
/// `scope`, `filter` and `field_values` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DatasetRowPage, EngineError>> query_dataset_with(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::optional<std::uint64_t> at_version,
    std::uint64_t tenant, std::uint64_t dataset, std::uint64_t cursor, std::uint64_t limit,
    const std::optional<FieldValues>& field_values, const core::RowFilter& filter);

/// `query_dataset_with` under `AllRows`, for readers that may see every row.
[[nodiscard]] boost::asio::awaitable<std::expected<DatasetRowPage, EngineError>> query_dataset(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::optional<std::uint64_t> at_version,
    std::uint64_t tenant, std::uint64_t dataset, std::uint64_t cursor, std::uint64_t limit,
    const std::optional<FieldValues>& field_values);

}  // namespace tabrix::engine
