/*
 * Matches the column names a read mentions with the columns a driver described, and produces what
 * statements and row tests need from them. The central piece is a lookup by exact name that
 * borrows from the described list; missing names, copied columns and bound filters all come from
 * it. Copying passes over unknown names in silence, so missing names have to be reported before
 * it. The quoting functions take a finished column list instead, and both run through one shared
 * loop.
 */
#include "query/column_selection.hpp"

#include <fmt/format.h>

namespace qvr::connect {

namespace core = tabrix::core;
using core::SourceType;

namespace {

// Quotes each name and lets `item` shape the result. `item` receives the quoted string as a
// modifiable value, so it may move it out rather than copy it. The first name that cannot be
// quoted discards the items gathered so far.
template <class Item>
std::expected<std::vector<std::string>, ConnectorError> quoted_items(
    SourceType dialect, std::span<const connect::ColumnDescription> columns, Item item, OdbcQuote odbc = {}) {
  std::vector<std::string> items;
  items.reserve(columns.size());
  for (const connect::ColumnDescription& column : columns) {
    auto quoted = quote_identifier(dialect, column.name, odbc);
    if (!quoted) return std::unexpected(std::move(quoted).error());
    items.push_back(item(*quoted));
  }
  return items;
}

}  // namespace


DescribedColumns described_column_lookup(std::span<const connect::ColumnDescription> described) {
  DescribedColumns lookup;
  lookup.reserve(described.size());
  // For a repeated name, the entry keeps the key view of the first column while its pointer moves
  // to the later one. Both lie in the same list, so they stay valid equally long.
  for (const connect::ColumnDescription& column : described) lookup.insert_or_assign(std::string_view(column.name), &column);
  return lookup;
}

ConnectorError missing_columns_error(std::span<const std::string> names) {
  return connect_error(ConnectorErrorKind::shapeChanged, fmt::format("Missing columns: {}.", fmt::join(names, ", ")));
}

ConnectorError unsupported_columns_error(std::span<const std::string> names) {
  return connect_error(ConnectorErrorKind::invalidInput,
                       fmt::format("Columns of an unsupported type: {}.", fmt::join(names, ", ")));
}

// With only "a" described, the choice "x", "a", "x" gives "x", "x".
std::vector<std::string> missing_column_names(std::span<const std::string> chosen, const DescribedColumns& described) {
  std::vector<std::string> missing;
  for (const std::string& name : chosen)
    if (!described.contains(name)) missing.push_back(name);
  return missing;
}

// The result holds full copies, so unlike the lookup it does not depend on the described list
// staying alive.
std::vector<connect::ColumnDescription> clone_chosen_columns(std::span<const std::string> chosen,
                                                          const DescribedColumns& described) {
  std::vector<connect::ColumnDescription> columns;
  columns.reserve(chosen.size());
  for (const std::string& name : chosen)
    if (const auto found = described.find(name); found != described.end()) columns.push_back(*found->second);
  return columns;
}

std::vector<std::string> unsupported_column_names(std::span<const connect::ColumnDescription> columns) {
  std::vector<std::string> names;
  for (const connect::ColumnDescription& column : columns) {
    if (column.kind == connect::ColumnKind::Unsupported) names.push_back(column.name);
  }
  return names;
}

std::expected<std::vector<std::string>, ConnectorError> column_list_items(
    SourceType dialect, std::span<const connect::ColumnDescription> columns, OdbcQuote odbc) {
  // The quoted name is the whole item, so it is moved on without another copy.
  return quoted_items(dialect, columns, [](std::string& quoted) { return std::move(quoted); }, odbc);
}

std::expected<std::vector<std::string>, ConnectorError> text_projection_items(
    SourceType dialect, std::span<const connect::ColumnDescription> columns) {
  // The alias is needed because a cast expression would not reliably keep the column's own name in
  // the result. The same quoted name fills both places. No ODBC quote is passed, so the default
  // one applies.
  return quoted_items(dialect, columns, [](const std::string& quoted) { return fmt::format("{0}::text AS {0}", quoted); });
}

// All filters are bound with the same `zone` and `now`, so relative dates in two filters agree.
// The bound list matches `filters` one for one, since any failure returns instead of skipping a
// filter.
std::expected<std::vector<BoundFilter>, ConnectorError> bind_filters_to_columns(std::span<const core::Filter> filters,
                                                                                const DescribedColumns& described,
                                                                                const std::optional<core::TimeZone>& zone,
                                                                                const core::UtcDateTime& now) {
  std::vector<BoundFilter> bound;
  bound.reserve(filters.size());
  for (const core::Filter& filter : filters) {
    const auto column = described.find(filter.column);
    // The error function takes a list, so the single name is passed as a span of length one. Only
    // the first unknown filter column is named.
    if (column == described.end()) return std::unexpected(missing_columns_error(std::span(&filter.column, 1)));
    auto one = bind_filter(filter, *column->second, zone, now);
    if (!one) return std::unexpected(std::move(one).error());
    bound.push_back(std::move(*one));
  }
  return bound;
}

}  // namespace qvr::connect
