#pragma once
// The read of a table or view: one SELECT of the chosen columns in the source kind's dialect, the
// user's filters as its WHERE clause and the row cap as its last parameter. Every value, the row
// cap included, travels as a named parameter beside the text, never inside it.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/query/filter_binding.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// The text written before the select list and the text written after the WHERE clause to cap
/// the rows.
struct RowCapClauses {
  std::string prefix;
  std::string suffix;
  friend bool operator==(const RowCapClauses&, const RowCapClauses&) = default;
};

/// SQL Server "TOP (<placeholder>) " before the list; PostgreSQL and MySQL " LIMIT <placeholder>"
/// and Oracle " FETCH FIRST <placeholder> ROWS ONLY" at the end; nothing on ODBC, which has no
/// one form for it.
[[nodiscard]] RowCapClauses row_cap_clauses(tabrix::core::SourceType kind, std::string_view placeholder);

/// The name of the row cap's parameter.
inline constexpr std::string_view kRowCapParameter = "rowcap";

/// "SELECT [cap prefix]<columns> FROM <object>[ WHERE <c1> AND <c2>…][cap suffix]": the columns
/// quoted and joined by ", " as given (an empty list is not replaced by "*"), one condition per
/// filter in order with its values as parameters "p0" and up, then, except on ODBC, `rowcap`
/// bound as an int: `row_cap`, or the largest signed 64-bit number when it is larger. On ODBC every
/// name is quoted with `odbc`, the driver's quote. The first refusal, in the order columns, object,
/// filters, is the result.
[[nodiscard]] std::expected<PreparedRead, ConnectorError> build_table_read(
    tabrix::core::SourceType kind, const ObjectName& object, std::vector<qvr::connect::ColumnDescription> columns,
    std::vector<BoundFilter> filters, std::uint64_t row_cap, OdbcQuote odbc = {});

}  // namespace qvr::connect
