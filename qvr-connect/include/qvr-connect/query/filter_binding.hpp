#pragma once
// A user's read filter bound to the described column it names: the column's kind checked against
// the operator and the filter's input value resolved into typed values. The statement builders
// turn bound filters into conditions; reads whose statement cannot filter test them on rows.
//
// Refusals are `invalidInput` errors naming the column in single quotes. Pure functions: "now" and
// the zone are the caller's.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/values/source_value.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::connect {

/// A filter bound to its column. `values` holds what the operator takes: none for `IsBlank`,
/// exactly two for `Between`, 1 to 1000 for `In`, exactly one otherwise.
struct BoundFilter {
  qvr::connect::ColumnDescription column;
  std::vector<SourceValue> values;
  tabrix::core::FilterOperator op = tabrix::core::FilterOperator::Eq;
  friend bool operator==(const BoundFilter&, const BoundFilter&) = default;
};

/// Binds `filter` to `column` (found by the caller by the filter's column name). Checks, first
/// failure wins: an unsupported column ("has a type that cannot be filtered"); `StartsWith` or
/// `Contains` on a column that is not text ("is not text"); `IsBlank` then binds with no values,
/// its input unread; a missing or NULL input ("needs a value"); then `check_input_values`'s own
/// refusals. A pattern's value is not held to the column's length.
[[nodiscard]] std::expected<BoundFilter, ConnectorError> bind_filter(
    const tabrix::core::Filter& filter, const qvr::connect::ColumnDescription& column,
    const std::optional<tabrix::core::TimeZone>& zone, const tabrix::core::UtcDateTime& now);

/// `invalidInput` "'<name>' has a default that is not a value.".
[[nodiscard]] ConnectorError default_not_a_value_error(std::string_view name);

}  // namespace qvr::connect
