#pragma once
// Result rows turned into records: one JSON object per row, keyed by the chosen columns' names in
// their order, each value the cell of its source text in its column's kind, and the rows that fail
// the read's remaining filters left out.
//
// Columns are found by name once per read (`project_rows_to_columns`); each row is then shaped by
// positions alone (`project_row`). Neither fails: a column the result lacks gives null, and a
// value that does not suit its column's dataset type becomes null and is counted.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qvr-connect/query/filter_binding.hpp"
#include "qvr-connect/query/prepared_read.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/json/value.hpp"

namespace qvr::connect {

/// A chosen column as a record needs it: its name, its kind and its type in the dataset.
struct ColumnHead {
  std::string name;
  qvr::connect::ColumnKind kind = qvr::connect::ColumnKind::Text;
  std::optional<tabrix::core::FieldType> target;
  friend bool operator==(const ColumnHead&, const ColumnHead&) = default;
};

/// The position of a column the result lacks.
inline constexpr std::size_t kNoColumn = std::numeric_limits<std::size_t>::max();

struct RowProjection {
  std::vector<ColumnHead> heads;
  /// Per head, the index of the first result column of its name, or `kNoColumn`.
  std::vector<std::size_t> column_positions;
  std::vector<BoundFilter> filters;
  /// Per filter, the index of the first result column of its column's name, or `kNoColumn`.
  std::vector<std::size_t> filter_positions;
  /// Date-times with offsets keep their offset in the records (filters always read them in UTC).
  bool keep_offsets = false;
  /// Per head, its name as a record's text writes it (`"name":`), so that a row is written without
  /// building its object; empty when two heads share a name, whose record only the object settles.
  std::vector<std::string> written_keys;
  friend bool operator==(const RowProjection&, const RowProjection&) = default;
};

/// A result row as a driver hands it over: one optional text per result column (none for NULL).
using SourceRow = std::vector<std::optional<std::string>>;

/// The projection of `read`'s rows: its result columns are `result_columns` when its shape says
/// so and its chosen columns otherwise; names match byte for byte.
[[nodiscard]] RowProjection project_rows_to_columns(const PreparedRead& read, bool keep_offsets);

/// The record of `row`, or nothing when a filter fails it. A number column's value that is not a
/// number, and a date column's that is not a date or date-time text, becomes null and adds one to
/// `blanked`; a NULL or missing cell is null and not counted. Two heads of one name: the later
/// value, in the first's place.
[[nodiscard]] std::optional<tabrix::core::json::Object> project_row(const RowProjection& projection,
                                                                    std::span<const std::optional<std::string>> row,
                                                                    std::uint64_t& blanked);

/// Appends `project_row`'s record of `row` to `out` as `write_compact` writes it and gives true, or
/// leaves `out` alone and gives false when a filter fails the row; `blanked` as `project_row`
/// counts. Without an object per row where the projection's keys are written ahead.
[[nodiscard]] bool append_projected_row(std::string& out, const RowProjection& projection,
                                        std::span<const std::optional<std::string>> row, std::uint64_t& blanked);

}  // namespace qvr::connect
