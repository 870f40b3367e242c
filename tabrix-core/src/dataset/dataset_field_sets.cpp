/*
 * Tests a field name against the set of its dataset, lower-casing the name only when that set has
 * entries.
 */
#include "dataset/dataset_field_sets.hpp"

#include "tabrix-core/text/unicode.hpp"

namespace tabrix::core {

bool dataset_field_set_contains(const DatasetFieldSets& sets, std::uint64_t dataset_id,
                                std::string_view field_name) {
  const auto set = sets.find(dataset_id);
  if (set == sets.end() || set->second.empty()) return false;
  return set->second.contains(lower_case(field_name));
}

}  // namespace tabrix::core
