#pragma once
// The column statistics of GET "/datasets/{id}/profile": which cells of a column count as its
// numbers, and the column's most frequent values as the answer lists them.
//
// Each takes a list and gives a new one; none keeps state or fails on what the route passes, and
// all are safe to call from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

/// The numbers of column `column` in `rows`, in row order: a number as itself, a non-empty text
/// that the formula language reads as a number (`formula::text_to_number`: white space around it
/// is fine), true 1 and false 0; null, lists, objects, other texts and anything not finite are
/// skipped. Every row must have a cell at `column`.
[[nodiscard]] std::vector<double> numeric_column_values(std::span<const std::vector<core::CellValue>> rows,
                                                        std::size_t column);

/// One value of a column with the number of rows holding it.
struct ProfileValueCount {
  std::variant<double, bool, std::string> value;
  std::uint64_t count = 0;
  friend bool operator==(const ProfileValueCount&, const ProfileValueCount&) = default;
};

/// The first `limit` entries (all when there are fewer) as JSON pairs [value, count], in list
/// order; a number that is not finite is written as null.
[[nodiscard]] core::json::Value top_value_pairs(std::span<const ProfileValueCount> counts, std::size_t limit);

}  // namespace tabrix::api
