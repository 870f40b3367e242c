/*
 * Each function walks the requested names once and searches the schema or column list anew for
 * each, so results follow the request's order and a name given twice yields its id or position
 * twice. An unknown name ends two of the searches with nothing, while `named_field_pairs` passes
 * over it.
 */
#include "datasets/field_names.hpp"

#include <algorithm>

namespace tabrix::engine {

std::optional<std::vector<std::uint32_t>> resolve_field_ids(std::span<const std::string> names,
                                                            const core::DatasetSchema& schema) {
  std::vector<std::uint32_t> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    const core::FieldDef* field = core::find_field(schema, name);
    // The ids gathered so far are dropped with it, so a caller never gets a list shorter than its
    // names.
    if (field == nullptr) return std::nullopt;
    ids.push_back(field->field_id);
  }
  return ids;
}

std::vector<std::pair<std::uint32_t, std::string>> named_field_pairs(std::span<const std::string> names,
                                                                     const core::DatasetSchema& schema) {
  std::vector<std::pair<std::uint32_t, std::string>> pairs;
  for (const std::string& name : names)
    if (const core::FieldDef* field = core::find_field(schema, name)) pairs.emplace_back(field->field_id, name);
  return pairs;
}

std::optional<std::vector<std::size_t>> column_positions(std::span<const std::string> names,
                                                         std::span<const std::string> columns) {
  std::vector<std::size_t> positions;
  positions.reserve(names.size());
  for (const std::string& name : names) {
    const auto found = std::ranges::find(columns, name);
    if (found == columns.end()) return std::nullopt;
    // With columns {"a", "b", "c"}, the names {"c", "a"} give {2, 0}.
    positions.push_back(static_cast<std::size_t>(found - columns.begin()));
  }
  return positions;
}

}  // namespace tabrix::engine
