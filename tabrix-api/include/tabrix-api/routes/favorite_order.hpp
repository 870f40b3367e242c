#pragma once
// The reordering of a person's favourite reports (PUT "/favorites/order"): which of the stored
// favourites the given (workspace, report) pairs name, in the favourites' own order.
//
// A plain function over the lists it is given; it keeps no state and is safe to call from any
// thread.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tabrix::api {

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

}  // namespace tabrix::api
