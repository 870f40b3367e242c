#pragma once
// List helpers of route handlers that carry rules of their own: the column statistics of the
// dataset profile route, the reordering of favourites and the reconciliation of report filters.
// Each takes a list and gives a new one; none keeps state or fails on what its callers pass, and
// all are safe to call from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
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

/// One of a user's favourite reports.
struct Favorite {
  std::uint64_t workspace_id = 0;
  std::uint64_t report_id = 0;
  std::int32_t sort_order = 0;
  friend bool operator==(const Favorite&, const Favorite&) = default;
};

/// The sort orders of the favourites whose (workspace, report) pair is among `pairs`, in the
/// favourites' own order.
[[nodiscard]] std::vector<std::int32_t> favorite_orders_for(
    std::span<const Favorite> favorites, std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs);

/// The first text of each list, in order. Every list must hold at least one text.
[[nodiscard]] std::vector<std::string> first_filter_values(std::span<const std::vector<std::string>> lists);

}  // namespace tabrix::api
