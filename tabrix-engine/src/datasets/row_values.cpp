/*
 * Turns a staged row into an object by taking each value's key from the column at its position.
 */
#include "datasets/row_values.hpp"

namespace tabrix::engine {

core::json::Object row_values_object(const core::FieldValues& values, std::span<const core::ScratchColumn> columns) {
  core::json::Object row;
  row.reserve(values.size());
  for (const auto& [position, value] : values)
    if (position < columns.size()) row.insert(columns[position].name, value);
  return row;
}

}  // namespace tabrix::engine
