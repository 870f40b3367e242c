#pragma once
// How many rows of a dataset version one reader may see, and which values one field takes among
// them, planned as the row query plans (`scope_candidates`): the manifest answers a reader who
// sees every row, the indexes answer what they can name exactly, and only the rest is read and
// tested row by row. Counts follow the indexes as the row query does: an index stands in for the
// per-row test only while it fits the schema, so a count never differs from the rows a page read
// would return. Deleted rows are never counted.
//
// Also the tuple keys that carry row access across connected datasets: texts joined with the unit
// separator (core::kKeySeparator), as row filters' key sets hold them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {

/// One value of a field among the rows a reader may see.
struct FieldValueCount {
  std::string value_key;     ///< the value's cell text in the field's type
  std::string display_text;  ///< how the first row met (lowest record id) shows its value
  std::uint64_t row_count = 0;
  friend bool operator==(const FieldValueCount&, const FieldValueCount&) = default;
};

/// The number of live rows of `view` that `filter` lets by: 0 for `NoRows`, the manifest's record
/// count for `AllRows`, the candidate set's size when the indexes name the rows exactly (no chunk is
/// read in those three cases), else the rows that pass `core::filter_matches`, read one by one.
/// Entries allowing exactly ["*"] limit nothing. Errors of index loads and chunk reads are returned
/// as they came.
///
/// `view` and `filter` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> query_view_rows(
    const GenerationView& view, const core::RowFilter& filter);

/// `query_view_rows` over the view `open_dataset_view` opens for `at_version`; `NoRows` answers 0
/// without opening anything, so it succeeds even for a dataset that cannot be opened.
///
/// `scope` and `filter` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> query_view_rows(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::optional<std::uint64_t> at_version,
    std::uint64_t tenant, std::uint64_t dataset, const core::RowFilter& filter);

/// The values of the field named `field_name` among the live rows of `view` that `filter` lets by,
/// ordered by `value_key` (bytes), none with a count of 0; a row without a value counts under the
/// key of a null value. An unknown name fails with Invalid "unknown field '{}'" before anything is
/// read, whatever the filter (even `NoRows`, which otherwise gives an empty list). When the indexes
/// name the rows exactly and the field has a usable index of its own, the list comes from the index
/// alone (its keys and display texts, each posting counted within the candidates); otherwise every
/// row is read. Errors of index loads and chunk reads are returned as they came.
///
/// `view`, `filter` and `field_name` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<FieldValueCount>, EngineError>> query_generation_rows(
    const GenerationView& view, const core::RowFilter& filter, std::string_view field_name);

/// `query_generation_rows` over the view `open_dataset_view` opens for `at_version`; its errors are
/// returned unchanged.
///
/// `scope`, `filter` and `field_name` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<FieldValueCount>, EngineError>> query_generation_rows(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::optional<std::uint64_t> at_version,
    std::uint64_t tenant, std::uint64_t dataset, const core::RowFilter& filter, std::string_view field_name);

/// The texts at `positions`, in the positions' order, joined with the unit separator. Every
/// position must be below `texts.size()`.
[[nodiscard]] std::string join_tuple_key(std::span<const std::string> texts, std::span<const std::size_t> positions);

/// A row's key over `field_ids`, in their order: each value's cell text in the type of the schema
/// field with that id (text when `fields` has none), a missing value printing as a null one, joined
/// with the unit separator.
[[nodiscard]] std::string row_tuple_key(std::span<const std::uint32_t> field_ids,
                                        std::span<const core::FieldDef> fields, const core::FieldValues& values);

}  // namespace tabrix::engine
