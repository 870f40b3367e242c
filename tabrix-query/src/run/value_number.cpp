#include "run/value_number.hpp"

namespace tabrix::query {

std::optional<double> value_as_number(const formula::FormulaValue& value) {
  // The formula language's own reading of an argument as a number is this reading exactly.
  return formula::number_reading(value);
}

}  // namespace tabrix::query
