#include "tabrix-api/routes/favorite_order.hpp"

#include <algorithm>

namespace tabrix::api {

std::vector<std::int32_t> favorite_orders_for(std::span<const Favorite> favorites,
                                              std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs) {
  std::vector<std::int32_t> out;
  for (const Favorite& favorite : favorites) {
    const std::pair<std::uint64_t, std::uint64_t> key{favorite.workspace_id, favorite.report_id};
    if (std::ranges::find(pairs, key) != pairs.end()) out.push_back(favorite.sort_order);
  }
  return out;
}

}  // namespace tabrix::api
