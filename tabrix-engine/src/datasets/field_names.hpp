#pragma once
// Field names as requests give them, turned into what the engine works with: a schema's field ids,
// or positions in a list of column names. Names compare byte for byte (case matters, nothing is
// trimmed), and the first field or column of a name wins, searched in stored order.
//
// Every function here is pure and safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::engine {

/// The field id of each of `names`, in their order; nothing as soon as one name is no field of
/// `schema`. No names give an empty list, whatever the schema holds.
[[nodiscard]] std::optional<std::vector<std::uint32_t>> resolve_field_ids(std::span<const std::string> names,
                                                                          const core::DatasetSchema& schema);

/// (field id, name) for each of `names` that is a field of `schema`, in the order of the names;
/// the others are left out.
[[nodiscard]] std::vector<std::pair<std::uint32_t, std::string>> named_field_pairs(std::span<const std::string> names,
                                                                                   const core::DatasetSchema& schema);

/// The zero-based position in `columns` of each of `names`, in the order of the names. The callers
/// take the names from `columns` itself, so a name that is not there is their fault: it gives
/// nothing rather than a position that would read another column.
[[nodiscard]] std::optional<std::vector<std::size_t>> column_positions(std::span<const std::string> names,
                                                                       std::span<const std::string> columns);

}  // namespace tabrix::engine
