#pragma once
// The report filter reconciliation: a dataset's filters kept in step with the reports that filter
// or group by its fields. Of it so far: the first text of each filter's value list.
//
// A plain function over the lists it is given; it keeps no state and is safe to call from any
// thread.

#include <span>
#include <string>
#include <vector>

namespace tabrix::api {

/// The first text of each list, in order. Every list must hold at least one text (the
/// reconciliation passes only filters that have values).
[[nodiscard]] std::vector<std::string> first_filter_values(std::span<const std::vector<std::string>> lists);

}  // namespace tabrix::api
