/*
 * Assembles the SELECT of a table or view from left to right: cap prefix, columns, object, filter
 * conditions, cap suffix. Each filter condition adds its values to the same parameter list as its
 * text is made, and the row cap's parameter follows them. A refusal from a helper ends the build
 * at once, and the half-built text is discarded.
 */
#include "query/table_read.hpp"

#include <fmt/format.h>

#include <limits>

#include "query/column_selection.hpp"
#include "query/filter_conditions.hpp"
#include "qvr-connect/text/bound_text.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
using core::SourceType;

RowCapClauses row_cap_clauses(SourceType kind, std::string_view placeholder) {
  switch (kind) {
    case SourceType::SqlServer: return {fmt::format("TOP ({}) ", placeholder), {}};
    case SourceType::PostgreSql:
    case SourceType::MySql: return {{}, fmt::format(" LIMIT {}", placeholder)};
    case SourceType::Oracle: return {{}, fmt::format(" FETCH FIRST {} ROWS ONLY", placeholder)};
    // With both clauses empty the statement itself sets no limit, and the cap is carried only in
    // `PreparedRead::row_cap`.
    case SourceType::Odbc: break;
  }
  return {};
}

std::expected<PreparedRead, ConnectorError> build_table_read(SourceType kind, const ObjectName& object,
                                                             std::vector<connect::ColumnDescription> columns,
                                                             std::vector<BoundFilter> filters, std::uint64_t row_cap,
                                                             OdbcQuote odbc) {
  const RowCapClauses cap = row_cap_clauses(kind, fmt::format("{}{}", parameter_sign(kind), kRowCapParameter));
  PreparedRead read;
  std::string& text = read.statement;
  text = "SELECT ";
  text += cap.prefix;
  auto items = column_list_items(kind, columns, odbc);
  if (!items) return std::unexpected(std::move(items).error());
  text += fmt::format("{}", fmt::join(*items, ", "));
  auto from = quote_object_name(kind, object, odbc);
  if (!from) return std::unexpected(std::move(from).error());
  text += " FROM ";
  text += *from;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    auto condition = filter_condition(filters[i], kind, read.params, odbc);
    if (!condition) return std::unexpected(std::move(condition).error());
    text += i == 0 ? " WHERE " : " AND ";
    text += *condition;
  }
  text += cap.suffix;
  // The ODBC text holds no cap placeholder, so a bound value would have nothing to match.
  if (kind != SourceType::Odbc) {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Without the clamp, a cap of 2^63 would turn negative in the signed conversion; it becomes
    // 9223372036854775807 instead.
    const auto bound = static_cast<std::int64_t>(std::min(row_cap, kLargest));
    // Parameters are matched by name, so this one may stand last even though SQL Server's TOP uses
    // it first in the text.
    read.params.push_back(SqlParam{std::string(kRowCapParameter), ParamValue{SourceValue{bound}}});
  }
  read.columns = std::move(columns);
  read.row_cap = row_cap;
  return read;
}

}  // namespace qvr::connect
