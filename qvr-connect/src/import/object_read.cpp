/*
 * Checks a read against the description of the object it names and hands it to the procedure or
 * the table builder. Each check returns at once with its own error, so the builders get only
 * columns that exist, are chosen once and are supported, with filters already bound to them. A
 * helper beside it converts byte lengths of sized types into declared lengths.
 */
#include "import/object_read.hpp"

#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "query/column_selection.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "query/procedure_read.hpp"
#include "query/table_read.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
using core::SourceType;

namespace {

// Returns the unexpected wrapper, not a full result, so a check can return it directly.
std::unexpected<ConnectorError> refuse(ConnectorErrorKind kind, std::string message) {
  return std::unexpected(connect_error(kind, std::move(message)));
}

// The chosen names the description lacks, repeats kept, then the filter columns it lacks that are
// not listed yet.
std::vector<std::string> missing_names(const core::Query& read, const DescribedColumns& described) {
  std::vector<std::string> missing = missing_column_names(read.columns, described);
  // Views into `read`, which outlives the set; `missing` grows and moves its texts.
  std::unordered_set<std::string_view> listed;
  // Seeds the set with the missing chosen names, so a filter on one of them does not list it
  // again. With only "a" described, columns a and x and filters on x, y and y give x, y.
  for (const std::string& name : read.columns) {
    if (!described.contains(name)) listed.insert(name);
  }
  for (const core::Filter& filter : read.filters) {
    if (!described.contains(filter.column) && listed.insert(filter.column).second) missing.push_back(filter.column);
  }
  return missing;
}

}  // namespace

// The order of the checks decides which error a read with several faults gets. `odbc` matters only
// to tables, the read's parameters only to procedures.
std::expected<PreparedRead, ConnectorError> build_object_read(SourceType dialect, const core::Query& read,
                                                              const connect::ObjectDescription& description,
                                                              const std::optional<core::TimeZone>& zone,
                                                              std::uint64_t max_rows, const core::UtcDateTime& now,
                                                              OdbcQuote odbc) {
  if (!read.object) return refuse(ConnectorErrorKind::invalidInput, "The read names no table, view or procedure.");
  if (read.object->type != description.type) {
    return refuse(ConnectorErrorKind::objectNotAllowed, "The object's type does not match.");
  }
  if (read.filters.size() > kMaxReadFilters) {
    return refuse(ConnectorErrorKind::invalidInput, fmt::format("A read takes at most {} filters.", kMaxReadFilters));
  }
  std::optional<ObjectName> name = parse_object_name(read.object->name);
  if (!name) return refuse(ConnectorErrorKind::objectNotAllowed, "The object name is malformed.");
  // An empty choice is refused and does not stand for all columns.
  if (read.columns.empty()) return refuse(ConnectorErrorKind::invalidInput, "Choose at least one column to read.");

  const DescribedColumns described = described_column_lookup(description.columns);
  // Comes before the check for repeats, so an unknown column chosen twice is reported as missing.
  if (const std::vector<std::string> missing = missing_names(read, described); !missing.empty()) {
    return std::unexpected(missing_columns_error(missing));
  }
  // Holds views into the read's column names, compared exactly, so names differing in letter case
  // count as two columns.
  std::unordered_set<std::string_view> chosen;
  for (const std::string& column : read.columns) {
    if (!chosen.insert(column).second) {
      return refuse(ConnectorErrorKind::invalidInput, fmt::format("'{}' is chosen twice.", column));
    }
  }
  // Only chosen columns are tested for support here; a column used just in a filter is left to the
  // binding step below.
  std::vector<connect::ColumnDescription> selection = clone_chosen_columns(read.columns, described);
  if (const std::vector<std::string> unsupported = unsupported_column_names(selection); !unsupported.empty()) {
    return std::unexpected(unsupported_columns_error(unsupported));
  }
  auto filters = bind_filters_to_columns(read.filters, described, zone, now);
  if (!filters) return std::unexpected(std::move(filters).error());

  // The kind was compared with the read's own above, so the description alone can decide here.
  // Columns and filters are moved into whichever builder runs.
  if (description.type == core::ObjectKind::Procedure) {
    return build_procedure_read(dialect, *name, read.parameters, description, std::move(selection),
                                std::move(*filters), zone, now, max_rows);
  }
  return build_table_read(dialect, *name, std::move(selection), std::move(*filters), max_rows, odbc);
}

// The flag tells whether the type has a length at all. The names must be in lower case to match.
SizedTypeLength sized_type_length(std::string_view type_name, std::int32_t byte_length) noexcept {
  if (type_name == "char" || type_name == "varchar" || type_name == "binary" || type_name == "varbinary") {
    return {true, byte_length};
  }
  // These types take two bytes a character, so 100 bytes give a length of 50. A length of -1 is
  // passed on as it is, because halving it as an integer would give 0.
  if (type_name == "nchar" || type_name == "nvarchar") return {true, byte_length == -1 ? -1 : byte_length / 2};
  return {false, byte_length};
}

}  // namespace qvr::connect
