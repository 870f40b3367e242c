#pragma once
// Lists of field names that several rules contribute to, such as the fields a connection passes
// along with a dataset's own row-access fields: joined so that each name counts once, at the place
// it first came.
//
// Pure and safe to call from any thread.

#include <span>
#include <string>
#include <vector>

namespace tabrix::engine {

/// The names of `first`, then those of `second`, each name (compared byte for byte, so "a" and
/// "A" differ) kept once, at its first occurrence. A caller without a first list passes an empty
/// one. The inputs are only read.
[[nodiscard]] std::vector<std::string> merge_name_lists(std::span<const std::string> first,
                                                        std::span<const std::string> second);

}  // namespace tabrix::engine
