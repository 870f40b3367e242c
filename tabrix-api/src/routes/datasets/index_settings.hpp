#pragma once
// The indexes people add to a dataset by hand (the filters of its schema that list the source
// "manual") and, with them, its row-access columns (the `fieldNames` of "row-access.json"), as PUT
// "/datasets/{id}/indexes" sets them: first every check (`check_index_settings`, which writes
// nothing), then the role gate of the route, then the writes (`apply_index_settings`).
//
// The request lists every manual index wanted; a filter another source keeps gains or loses only
// "manual" and keeps its id, and a filter left with no source goes. Row access changes only when
// the requested row-access columns, compared as a set of (column, starting access), differ from
// the stored ones; then the client's `rowAccessEditedFromVersion` must be the stored version, and
// `engine::save_row_access` checks it again when it writes, so a save by anyone else since is a
// version conflict rather than lost.
//
// Plain functions; any number of calls at once (the documents' conditional writes decide races).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bodies/row_access_bodies.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/datasets/index_admin.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {
class Engine;
}  // namespace tabrix::engine

namespace tabrix::api {

/// The most columns one index covers.
inline constexpr std::size_t kMaxIndexColumns = 4;
/// The most indexes a dataset has added by hand.
inline constexpr std::size_t kMaxManualIndexes = 24;

/// A row-access column as the index settings name it.
using RowAccessColumn = std::pair<std::string, core::StartingAccess>;

/// What a checked request asks for.
struct IndexPlan {
  /// The column names of each index, in request order.
  std::vector<std::vector<std::string>> indexes;
  /// The row-access columns in request order; none when they equal the stored ones.
  std::optional<std::vector<RowAccessColumn>> row_access;
  /// The row-access version the request was checked against (the body's, which then equals the
  /// stored one when row access changes).
  std::uint64_t row_access_version = 0;
  friend bool operator==(const IndexPlan&, const IndexPlan&) = default;
};

/// The checks of `input` against `schema` and the stored row-access document `rules`, the first
/// refusal answering, all Invalid unless said: index by index in request order, 1 to
/// `kMaxIndexColumns` columns ("an index has 1 to 4 columns"), each column a field's name byte
/// for byte ("unknown column '{name}'", the first one, as sent), no column twice ("an index names a
/// column twice"), no earlier index on the same columns in the same order ("the index on {a, b} is
/// listed twice"), `rowAccess` on one column only ("only a single-column index can be a row access
/// column"); then more than `kMaxManualIndexes` indexes ("a dataset has at most 24 indexes added by
/// hand") and more than `engine::kMaxFilterColumns` row-access columns ("a dataset has at most 5
/// row access columns"). When the row-access columns differ from the stored ones (a stored column
/// without a starting access counts as "noAccess"), a `row_access_edited_from_version` other than
/// `rules.version` is VersionConflict "row access was saved from version {sent}, current is
/// {stored}". Pure.
[[nodiscard]] std::expected<IndexPlan, engine::EngineError> plan_index_settings(const core::DatasetSchema& schema,
                                                                                const core::RowAccessDoc& rules,
                                                                                const IndexesInput& input);

/// `plan_index_settings` over the dataset's schema read fresh (`engine::load_dataset_schema`:
/// NotFound "dataset {id}" when absent or deleted) and its row-access document
/// (`engine::read_row_access_doc`, the empty one when none is stored). Writes nothing.
///
/// `engine` and `input` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<IndexPlan, engine::EngineError>> check_index_settings(
    engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset, const IndexesInput& input);

/// Carries out a checked plan as user `actor`, the first failure ending it:
/// 1. one schema update (`engine::update_dataset_schema`, its 20 attempts and "schema of dataset
///    {id}"), each attempt on the schema as read: "manual" taken from every filter on columns no
///    index of the plan names (filters left with no source deleted), then each index's filter
///    registered with "manual" (`core::ensure_fields_filter`: an existing filter on those columns
///    in that order gains it, else a new filter is appended); names that are no longer fields
///    protect and add nothing. An unchanged schema is not written;
/// 2. with a row-access change, `engine::save_row_access` of the document read again with the
///    plan's columns and starting access, everything else as stored, from the plan's version;
///    its refusal comes after the filters were written, which stay;
/// 3. the listing (`engine::describe_dataset_indexes`).
///
/// `engine` and `plan` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<engine::DatasetIndexEntry>, engine::EngineError>>
apply_index_settings(engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset, std::uint64_t actor,
                     const IndexPlan& plan);

}  // namespace tabrix::api
