#pragma once
// The fields a report mentions, by dataset, as the walkers of a report definition gather them
// mention by mention: the order of the mentions is kept, and so is every repeat, for the callers
// that weigh how a report uses a field and not only whether it does. (`core::record_field_use`
// gathers the same mentions as a set of names.)
//
// Pure and safe to call from any thread on values no one changes meanwhile.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/report/field_use.hpp"

namespace tabrix::engine {

/// Dataset id → the field names mentioned for it, in the order they were noted, repeats included.
using MentionedFields = std::map<std::uint64_t, std::vector<std::string>>;

/// Appends `field` to the list of the dataset that `dataset` names in `names` (exact bytes: a name
/// that differs only in letter case is another name), creating the list on its first mention.
/// Nothing when the dataset name is absent or not in `names`, or the field name absent or empty.
void note_report_field(const core::DatasetNameTable& names, MentionedFields& mentioned,
                       std::optional<std::string_view> dataset, std::optional<std::string_view> field);

}  // namespace tabrix::engine
