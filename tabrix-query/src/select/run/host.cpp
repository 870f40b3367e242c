#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

ValueKind value_kind_of(formula::FormulaType type) noexcept {
  switch (type) {
    case formula::FormulaType::Text:
      return ValueKind::Text;
    case formula::FormulaType::Number:
      return ValueKind::Number;
    case formula::FormulaType::Date:
      return ValueKind::Date;
    case formula::FormulaType::Boolean:
      return ValueKind::Boolean;
    case formula::FormulaType::Blank:
      break;
  }
  return ValueKind::Mixed;
}

std::expected<void, QueryError> check_running_at(const QueryLimits& limits, bool cancelled,
                                                 std::chrono::steady_clock::time_point now) {
  if (cancelled) return std::unexpected(QueryError::make("Query was cancelled", kScriptCancelled));
  if (now > limits.deadline)
    return std::unexpected(QueryError::make(
        "The script ran out of time. Narrow it with WHERE or TOP, or split it into smaller steps", kScriptTimedOut));
  return {};
}

}  // namespace tabrix::query
