/*
 * Turns received rows of optional texts into JSON records, dropping the rows that fail a filter.
 * `project_rows_to_columns` runs once per read and finds by name where each chosen and each
 * filtered column stands in a row. `project_row` and `append_projected_row` then work from those
 * positions for each row, the first building an object and the second writing JSON text, directly
 * where it can. Both add to the caller's `blanked` count and do not reset it.
 */
#include "qvr-connect/query/row_projection.hpp"

#include <algorithm>
#include <string_view>

#include "query/local_filters.hpp"
#include "values/source_cells.hpp"
#include "tabrix-core/json/write.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {

// Names are compared exactly, case included, and the first of several equal names is taken.
std::size_t row_projection_position(const std::vector<connect::ColumnDescription>& result, std::string_view name) {
  const auto found = std::find_if(result.begin(), result.end(),
                                  [&](const connect::ColumnDescription& column) { return column.name == name; });
  return found == result.end() ? kNoColumn : static_cast<std::size_t>(found - result.begin());
}

std::optional<std::string_view> row_projection_cell(std::span<const std::optional<std::string>> row,
                                                    std::size_t position) {
  // A position beyond the row's end reads like a NULL, so a short row is not an error. The
  // returned view points into `row` and must not outlive it.
  if (position >= row.size() || !row[position]) return std::nullopt;
  return std::string_view(*row[position]);
}

// Decides whether a converted value fits the column's target type. NULL fits any target, and no
// target or a Text target takes any value; a Number target needs a number, and each remaining
// target needs text that parses as a date and time, with or without an offset.
bool row_projection_suits_target(const std::optional<core::FieldType>& target, const core::CellValue& value) {
  if (!target || *target == core::FieldType::Text || value.is_null()) return true;
  if (*target == core::FieldType::Number) return value.is_number();
  const auto text = value.if_text();
  return text && (parse_date_time_text(*text) || parse_offset_date_time(*text));
}

bool row_projection_passes(const RowProjection& projection, std::span<const std::optional<std::string>> row) {
  // `project_rows_to_columns` stores one position per filter, so the two lengths agree; the
  // smaller one keeps the index within both lists.
  const std::size_t filters = std::min(projection.filters.size(), projection.filter_positions.size());
  for (std::size_t i = 0; i < filters; ++i) {
    const BoundFilter& filter = projection.filters[i];
    const auto text = row_projection_cell(row, projection.filter_positions[i]);
    // Offsets are not kept here, whatever `projection.keep_offsets` says, so that setting changes
    // the written values but not which rows pass.
    const core::CellValue cell = cell_from_source_text(text, filter.column.kind, false);
    if (!bound_filter_matches(filter, cell)) return false;
  }
  return true;
}

// Needs `i` to be below the size of both `heads` and `column_positions`; the callers loop to the
// smaller of the two.
core::CellValue row_projection_value(const RowProjection& projection, std::span<const std::optional<std::string>> row,
                                     std::size_t i, std::uint64_t& blanked) {
  const ColumnHead& head = projection.heads[i];
  core::CellValue value =
      cell_from_source_text(row_projection_cell(row, projection.column_positions[i]), head.kind, projection.keep_offsets);
  // Only a value that was present and does not fit is counted, for example the text "abc" under a
  // Number target. A cell that is already NULL fits, so it leaves `blanked` alone.
  if (!row_projection_suits_target(head.target, value)) {
    value = nullptr;
    ++blanked;
  }
  return value;
}

// Whole numbers that `number_cell` reads back unchanged: no sign but "-", no leading zero, no
// "-0", and few enough digits that they always fit 64 bits.
bool row_projection_canonical_integer(std::string_view text) {
  const std::size_t start = !text.empty() && text.front() == '-' ? 1 : 0;
  const std::size_t digits = text.size() - start;
  // Eighteen digits reach 999999999999999999, below the 64-bit limit of 9223372036854775807. An
  // empty text or a lone "-" has no digits and is refused here.
  if (digits == 0 || digits > 18) return false;
  // "0" is accepted, while "-0", "007" and "-05" are refused and take the slower path.
  if (text[start] == '0') return digits == 1 && start == 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The cell written as `row_projection_value` would write it. Texts, NULLs and canonical whole
// numbers are the bytes of the received text, so they are written without building a cell; any
// other value takes the cell's path.
void row_projection_write_value(std::string& out, const RowProjection& projection,
                                std::span<const std::optional<std::string>> row, std::size_t i,
                                std::uint64_t& blanked) {
  const ColumnHead& head = projection.heads[i];
  const auto text = row_projection_cell(row, projection.column_positions[i]);
  if (!text) {
    out += "null";
    return;
  }
  // When this is false a target is set, which is what makes reading `*head.target` below sound.
  const bool any_value = !head.target || *head.target == core::FieldType::Text;
  switch (head.kind) {
    case connect::ColumnKind::Text:
    case connect::ColumnKind::Guid:
      // Under a Number or date target the text may have to be blanked, so it goes on to the cell's
      // path, which does the check and the counting.
      if (any_value) {
        core::json::write_string(out, *text);
        return;
      }
      break;
    case connect::ColumnKind::Integer:
    case connect::ColumnKind::Decimal:
    case connect::ColumnKind::Float:
      // Texts such as "12.50" or "1e3" are not canonical and are converted through a cell, as is a
      // number under a date target.
      if ((any_value || *head.target == core::FieldType::Number) && row_projection_canonical_integer(*text)) {
        out += *text;
        return;
      }
      break;
    default:
      break;
  }
  core::json::write_compact(out, row_projection_value(projection, row, i, blanked));
}

// Gives each head's name as an escaped JSON key with its colon, made once rather than per row. A
// repeated name gives an empty list, which sends `append_projected_row` through `project_row`, so
// that the object's own insert settles the repetition for both functions.
std::vector<std::string> row_projection_written_keys(const std::vector<ColumnHead>& heads) {
  std::vector<std::string> keys;
  keys.reserve(heads.size());
  for (const ColumnHead& head : heads) {
    // One key is pushed per head, so `keys.size()` is the index of the current head and the search
    // covers just the heads before it.
    const bool repeated = std::any_of(heads.begin(), heads.begin() + static_cast<std::ptrdiff_t>(keys.size()),
                                      [&](const ColumnHead& earlier) { return earlier.name == head.name; });
    if (repeated) return {};
    std::string key;
    core::json::write_string(key, head.name);
    key += ':';
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

RowProjection project_rows_to_columns(const PreparedRead& read, bool keep_offsets) {
  // The positions must refer to the columns the rows really carry: the wider result for
  // `ResultColumns`, otherwise the chosen columns themselves.
  const auto& result = read.result_shape == ResultShape::ResultColumns ? read.result_columns : read.columns;
  RowProjection projection;
  projection.keep_offsets = keep_offsets;
  projection.heads.reserve(read.columns.size());
  projection.column_positions.reserve(read.columns.size());
  for (const connect::ColumnDescription& column : read.columns) {
    projection.heads.push_back(ColumnHead{column.name, column.kind, column.tabrix_type});
    projection.column_positions.push_back(row_projection_position(result, column.name));
  }
  projection.filters = read.filters;
  projection.filter_positions.reserve(read.filters.size());
  for (const BoundFilter& filter : read.filters)
    projection.filter_positions.push_back(row_projection_position(result, filter.column.name));
  projection.written_keys = row_projection_written_keys(projection.heads);
  return projection;
}

std::optional<core::json::Object> project_row(const RowProjection& projection,
                                              std::span<const std::optional<std::string>> row,
                                              std::uint64_t& blanked) {
  // The filters come first, so a dropped row adds nothing to `blanked`.
  if (!row_projection_passes(projection, row)) return std::nullopt;
  const std::size_t heads = std::min(projection.heads.size(), projection.column_positions.size());
  core::json::Object record;
  record.reserve(heads);
  for (std::size_t i = 0; i < heads; ++i)
    record.insert(projection.heads[i].name, row_projection_value(projection, row, i, blanked));
  return record;
}

bool append_projected_row(std::string& out, const RowProjection& projection,
                          std::span<const std::optional<std::string>> row, std::uint64_t& blanked) {
  const std::size_t heads = std::min(projection.heads.size(), projection.column_positions.size());
  // The sizes differ only when a name is repeated. With no heads at all both are zero, and the
  // direct path writes "{}".
  if (projection.written_keys.size() != projection.heads.size()) {
    std::optional<core::json::Object> record = project_row(projection, row, blanked);
    if (!record) return false;
    core::json::write_compact(out, core::json::Value(std::move(*record)));
    return true;
  }
  // Nothing is appended before the row has passed, so `out` is unchanged whenever the result is
  // false.
  if (!row_projection_passes(projection, row)) return false;
  out += '{';
  for (std::size_t i = 0; i < heads; ++i) {
    if (i != 0) out += ',';
    out += projection.written_keys[i];
    row_projection_write_value(out, projection, row, i, blanked);
  }
  out += '}';
  return true;
}

}  // namespace qvr::connect
