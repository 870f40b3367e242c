/*
 * Turns a filter as it was sent into one bound to a column, with its value checked and converted
 * to typed source values. The refusals run from the column to the value: a type that cannot be
 * filtered, a pattern on a column that is not text, then a missing value. What passes goes through
 * `check_input_values`, whose error is handed on.
 */
#include "qvr-connect/query/filter_binding.hpp"

#include <fmt/format.h>

#include "query/value_checks.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

std::expected<BoundFilter, ConnectorError> bind_filter(const core::Filter& filter,
                                                       const connect::ColumnDescription& column,
                                                       const std::optional<core::TimeZone>& zone,
                                                       const core::UtcDateTime& now) {
  using core::FilterOperator;
  ValueTarget target{column.name, column.max_length, column.kind};
  // Stands before the blank test, so even `IsBlank` is refused on such a column.
  if (column.kind == connect::ColumnKind::Unsupported)
    return std::unexpected(value_error(target, "has a type that cannot be filtered"));
  const bool pattern = filter.op == FilterOperator::StartsWith || filter.op == FilterOperator::Contains;
  if (pattern && column.kind != connect::ColumnKind::Text) return std::unexpected(value_error(target, "is not text"));
  // Returns before the value checks: a blank test binds with no values, and a value sent along is
  // ignored.
  if (filter.op == FilterOperator::IsBlank) return BoundFilter{column, {}, filter.op};
  if (!filter.value || filter.value->kind == core::ValueKind::Null)
    return std::unexpected(value_error(target, "needs a value"));
  // A pattern matches part of a value, so the column's length does not bound it.
  if (pattern) target.max_length.reset();
  auto values = check_input_values(now, *filter.value, std::nullopt, target, zone, value_count_of(filter.op));
  if (!values) return std::unexpected(std::move(values).error());
  return BoundFilter{column, std::move(*values), filter.op};
}

ConnectorError default_not_a_value_error(std::string_view name) {
  return connect_error(ConnectorErrorKind::invalidInput, fmt::format("'{}' has a default that is not a value.", name));
}

}  // namespace qvr::connect
