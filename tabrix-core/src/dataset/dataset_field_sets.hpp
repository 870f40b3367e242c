#pragma once
// Sets of field names by dataset, as request handlers gather them for the datasets that a request
// touches, and the test whether a field of a dataset is in its set. Names in the sets are held in
// lower case (`lower_case` of unicode.hpp), so the test does not depend on the letter case of the
// field name.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tabrix::core {

/// Field names in lower case, by dataset id. The caller builds it and decides what being in a set
/// means for its answer.
using DatasetFieldSets = std::unordered_map<std::uint64_t, std::unordered_set<std::string>>;

/// True when the set of `dataset_id` holds `field_name` lower-cased (full Unicode lower-casing, not
/// trimmed: surrounding spaces are part of the name); false when the dataset has no set.
[[nodiscard]] bool dataset_field_set_contains(const DatasetFieldSets& sets,
                                              std::uint64_t dataset_id,
                                              std::string_view field_name);

}  // namespace tabrix::core
