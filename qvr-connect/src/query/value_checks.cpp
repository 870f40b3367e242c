/*
 * Turns the input of one filter or parameter into typed values for its target, or into a refusal
 * that names the target. Control enters at check_input_values, which turns away the targets and
 * kinds it cannot use and passes the rest to the relative date path or the literal path. Both
 * paths end in coerce_to_type and return at the first error. value_count_of gives the count that a
 * filter operator calls for.
 */
#include "query/value_checks.hpp"

#include <fmt/format.h>

#include <span>

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using core::ValueKind;
using core::ValueType;

using CheckedValues = std::expected<std::vector<SourceValue>, ConnectorError>;

CheckedValues check_relative_input(const core::UtcDateTime& now, const core::InputValue& input,
                       std::optional<ValueType> declared, const ValueTarget& target,
                       const std::optional<core::TimeZone>& zone, ValueCount count) {
  // The count is tested before the token and the type, so a relative date under Between or In gets
  // this refusal even when its token is missing too.
  if (count != ValueCount::single()) return std::unexpected(value_error(target, "takes a list, not a relative date"));
  const std::optional<ValueType> type = input.type ? input.type : declared;
  // The input's own type hides the declared one; with neither set, type is empty and only the
  // token is required.
  if (!input.token || (type && *type != ValueType::Date && *type != ValueType::Datetime))
    return std::unexpected(value_error(target, "takes a relative date only as a date"));
  auto date = resolve_relative_date(now, *input.token, input.days, zone);
  if (!date) return std::unexpected(std::move(date).error());
  // A date and time is filled with the date at midnight, as a date typed in would be.
  auto value = coerce_to_type(TypedInput{*date}, ValueType::Date, target, zone);
  if (!value) return std::unexpected(std::move(value).error());
  return std::vector<SourceValue>{std::move(*value)};
}

CheckedValues check_fixed_input(const core::InputValue& input, std::optional<ValueType> declared, const ValueTarget& target,
                    const std::optional<core::TimeZone>& zone, ValueCount count) {
  if (!input.type && !declared) return std::unexpected(value_error(target, "has no value type"));
  if (input.type && declared && *input.type != *declared)
    return std::unexpected(value_error(target, "has conflicting value types"));
  // The two checks above leave at least one type, and equal ones when both are set, so declared is
  // dereferenced only when it holds a value.
  const ValueType type = input.type ? *input.type : *declared;

  std::span<const core::json::Value> candidates;
  if (count == ValueCount::single()) {
    if (!input.value) return std::unexpected(value_error(target, "needs a value"));
    candidates = std::span(&*input.value, 1);
  } else {
    // An empty values still wins over value here, so it leaves no candidates and is refused below.
    if (input.values)
      candidates = std::span(input.values->begin(), input.values->end());
    else if (input.value)
      candidates = std::span(&*input.value, 1);
    // Between with three values stops here with "needs exactly 2 values"; with two it goes on to
    // the range check below, which two values pass.
    if (count.exact && candidates.size() != count.count)
      return std::unexpected(value_error(target, fmt::format("needs exactly {} values", count.count)));
    if (candidates.empty() || candidates.size() > kMaxListValues)
      return std::unexpected(value_error(target, fmt::format("needs 1 to {} values", kMaxListValues)));
  }

  std::vector<SourceValue> out;
  out.reserve(candidates.size());
  for (const core::json::Value& candidate : candidates) {
    auto read = read_input_value(candidate, type, target);
    if (!read) return std::unexpected(std::move(read).error());
    auto value = coerce_to_type(*read, type, target, zone);
    if (!value) return std::unexpected(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace

ValueCount value_count_of(core::FilterOperator op) noexcept {
  switch (op) {
    case core::FilterOperator::Between: return ValueCount::range();
    case core::FilterOperator::In: return ValueCount::list();
    default: return ValueCount::single();
  }
}

CheckedValues check_input_values(const core::UtcDateTime& now, const core::InputValue& input,
                           std::optional<ValueType> declared, const ValueTarget& target,
                           const std::optional<core::TimeZone>& zone, ValueCount count) {
  if (target.type == connect::ColumnKind::Unsupported)
    return std::unexpected(value_error(target, "has a type that cannot be filtered"));
  switch (input.kind) {
    case ValueKind::Null: return std::unexpected(value_error(target, "takes NULL only as a procedure parameter"));
    case ValueKind::LastRun:
      return std::unexpected(value_error(target, "takes \"since the last run\" only when it is read into a dataset"));
    case ValueKind::Relative: return check_relative_input(now, input, declared, target, zone, count);
    // There is no default label, so a kind without a case here would leave the switch and be read
    // as a literal.
    case ValueKind::Fixed: break;
  }
  return check_fixed_input(input, declared, target, zone, count);
}

}  // namespace qvr::connect
