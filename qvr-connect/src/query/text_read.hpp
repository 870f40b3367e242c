#pragma once
// The read of a stored query text: the text with its parameters bound to numbered placeholders and
// given their values (`resolve_text_parameters`), then, once the driver has described the text's
// result columns, the prepared read with the chosen columns and the filters bound to them
// (`prepare_text_read`). Nothing is ever added to the text: no value, no WHERE clause, no row cap;
// filters and the cap travel beside it and are applied to the result rows.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::connect {

/// What joins a list parameter's values when its declaration names no delimiter.
inline constexpr std::string_view kDefaultListDelimiter = ",";

/// A bound query text and the values of its placeholders, in first-use order.
struct TextStatement {
  std::string statement;
  std::vector<SqlParam> params;  ///< "t0", "t1", …, each a single value
  friend bool operator==(const TextStatement&, const TextStatement&) = default;
};

/// `text` bound by `bind_text_parameters` and each placeholder given its value. Steps, the first
/// refusal wins (all `invalidInput` but those passed through):
/// 1. the binder's refusals;
/// 2. every read value must name a declared parameter (same length, equal ignoring ASCII case;
///    used by the text or not): "@x is not a parameter of the text.", "A value" in place of a
///    name that is not `is_parameter_name`;
/// 3. per bound parameter in first-use order, its input: the `value` of the first read value of
///    its name, else (no such value, or one without `value`) its declared default (none or null: "'@x' needs a value.", whatever
///    `required` says; an object read as an `InputValue`, else "'@x' has a default that is not a
///    value."; an array as a fixed list, a scalar as a fixed value, both of the declared type);
/// 4. that input resolved by `check_input_values` for the declared type, as one value or, for a
///    `list` parameter, 1 to 1000 values; on Oracle a bool becomes the int 1 or 0;
/// 5. a list on PostgreSQL: every use of the placeholder becomes "CAST(@t0 AS int8[])" (the
///    element kind's array type), and its value is the array's text (`postgres_array_text`);
///    elsewhere the values' texts joined by the declared delimiter ("," when none or empty), a
///    decimal at its own scale and a date and time to whole 100 ns ("2024-01-02T03:04:05.5"),
///    refused with "'@x' has a value containing its delimiter." when one holds it.
[[nodiscard]] std::expected<TextStatement, ConnectorError> resolve_text_parameters(
    tabrix::core::SourceType kind, std::span<const tabrix::core::QueryParameter> values, std::string_view text,
    std::span<const tabrix::core::TextParameter> declared, const std::optional<tabrix::core::TimeZone>& zone,
    const tabrix::core::UtcDateTime& now);

/// The prepared read of `text` for `read` (its `columns`, `filters` and `parameters`), whose result
/// columns the driver described as `described`. Its statement and parameters are
/// `resolve_text_parameters`'; its `columns` the chosen ones in chosen order (repeats kept), or
/// every described column when none is chosen; its `result_columns` on PostgreSQL those same
/// columns followed by each filtered column not among them (the driver selects them out of the
/// text's result, and the filters are tested on them) and elsewhere every described column; its filters bound to described columns, chosen or not; rolled back on SQL Server only;
/// shaped `ResultShape::ResultColumns`. Refusals, the first wins: the parameters'; chosen names not
/// described (`missing_columns_error`, all of them); selected columns of the unsupported kind
/// (`unsupported_columns_error`); then each filter's (`bind_filters_to_columns`).
[[nodiscard]] std::expected<PreparedRead, ConnectorError> prepare_text_read(
    tabrix::core::SourceType kind, const tabrix::core::Query& read, std::string_view text,
    std::span<const tabrix::core::TextParameter> declared, std::span<const qvr::connect::ColumnDescription> described,
    const std::optional<tabrix::core::TimeZone>& zone, const tabrix::core::UtcDateTime& now, std::uint64_t row_cap);

}  // namespace qvr::connect
