#pragma once
// The caller-level check of a read's input values: what kind of input a filter or a parameter
// takes, how many values it takes, and how a relative date becomes a date, above the typed
// conversion of each literal (`read_input_value`, `coerce_to_type`).
//
// Every refusal is an `invalidInput` error "'<name>' <what>." naming the target; a relative date
// and a literal keep their own conversion's refusal unchanged. Nothing is returned in part: a list
// whose third value fails gives no values. Pure: "now" and the zone are the caller's.

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "qvr-connect/values/connector_error.hpp"
#include "values/input_values.hpp"
#include "qvr-connect/values/source_value.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace qvr::connect {

/// The most values a list takes.
inline constexpr std::size_t kMaxListValues = 1000;

/// How many values a target takes: exactly `count`, or (not exact) a list of 1 to 1000.
struct ValueCount {
  bool exact = true;
  std::size_t count = 1;
  [[nodiscard]] static constexpr ValueCount single() noexcept { return {true, 1}; }
  [[nodiscard]] static constexpr ValueCount range() noexcept { return {true, 2}; }
  [[nodiscard]] static constexpr ValueCount list() noexcept { return {false, 0}; }
  friend bool operator==(const ValueCount&, const ValueCount&) = default;
};

/// What a filter's operator takes: a range for `Between`, a list for `In`, one value otherwise
/// (`IsBlank` takes none and is never checked).
[[nodiscard]] ValueCount value_count_of(tabrix::core::FilterOperator op) noexcept;

/// The typed values of `input` for `target`. Checks, the first failure wins:
/// 1. an unsupported target: "has a type that cannot be filtered";
/// 2. a NULL: "takes NULL only as a procedure parameter"; the last run's moment:
///    `takes "since the last run" only when it is read into a dataset`;
/// 3. a relative date: taken only for one value ("takes a list, not a relative date"), only with
///    a token and as a date or a date and time or untyped ("takes a relative date only as a
///    date"); resolved in `zone` (`resolve_relative_date`) and coerced as a date;
/// 4. a literal: its own type or `declared` ("has no value type"; both, differing: "has
///    conflicting value types"); one value reads `value` alone ("needs a value"); others read
///    `values`, or `value` alone without them ("needs exactly N values" for an exact count, then
///    "needs 1 to 1000 values"); each read and coerced in order.
[[nodiscard]] std::expected<std::vector<SourceValue>, ConnectorError> check_input_values(
    const tabrix::core::UtcDateTime& now, const tabrix::core::InputValue& input,
    std::optional<tabrix::core::ValueType> declared, const ValueTarget& target,
    const std::optional<tabrix::core::TimeZone>& zone, ValueCount count);

}  // namespace qvr::connect
