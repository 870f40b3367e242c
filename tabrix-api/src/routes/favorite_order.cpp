/*
 * Works on a favourites list in memory: entries are matched by their workspace and report pair,
 * and position is carried by `sort_order`, not by the place in the vector. Adding goes behind the
 * largest order, while reordering deals the named entries' own orders out again and then renumbers
 * the whole list. The caller passes in the time and keeps the changed list.
 */
#include "routes/favorite_order.hpp"

#include <algorithm>
#include <limits>

namespace tabrix::api {

FavoritePair favorite_pair(const core::Favorite& favorite) noexcept {
  return {favorite.tenant_id, favorite.report_id};
}

void sort_for_display(std::vector<core::Favorite>& favorites) {
  std::ranges::stable_sort(favorites, [](const core::Favorite& a, const core::Favorite& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.added_at < b.added_at;
  });
}

std::vector<std::uint32_t> favorite_orders_for(std::span<const core::Favorite> favorites,
                                               std::span<const FavoritePair> pairs) {
  std::vector<std::uint32_t> out;
  for (const core::Favorite& favorite : favorites) {
    if (std::ranges::find(pairs, favorite_pair(favorite)) != pairs.end()) out.push_back(favorite.sort_order);
  }
  return out;
}

core::Favorite add_favorite(std::vector<core::Favorite>& favorites, const std::set<FavoritePair>& hidden,
                            FavoritePair pair, core::UtcDateTime now) {
  std::erase_if(favorites, [&](const core::Favorite& f) {
    const FavoritePair key = favorite_pair(f);
    return key != pair && hidden.contains(key);
  });
  // Searched only after the erase, which moves elements and would leave an earlier iterator
  // invalid.
  const auto present = std::ranges::find(favorites, pair, &favorite_pair);
  if (present != favorites.end()) return *present;
  std::uint32_t largest = 0;
  for (const core::Favorite& f : favorites) largest = std::max(largest, f.sort_order);
  // Orders 1, 2 and 7 give 8: gaps left by removals are not filled.
  const std::uint32_t next = largest == std::numeric_limits<std::uint32_t>::max() ? largest : largest + 1;
  favorites.push_back(core::Favorite{pair.first, pair.second, next, now});
  return favorites.back();
}

bool remove_favorite(std::vector<core::Favorite>& favorites, FavoritePair pair) {
  return std::erase_if(favorites, [&](const core::Favorite& f) { return favorite_pair(f) == pair; }) > 0;
}

void reorder_favorites(std::vector<core::Favorite>& favorites, std::span<const FavoritePair> order) {
  // Collected before the loop overwrites any order. With A at 1 and B at 3, `order` B, A gives B 1
  // and A 3.
  std::vector<std::uint32_t> free = favorite_orders_for(favorites, order);
  std::ranges::sort(free);
  std::size_t next = 0;
  for (const FavoritePair& pair : order) {
    // A repeated pair can use up the orders early: A, A, B gives A first 1, then 3, and B keeps
    // its old one.
    if (next == free.size()) break;
    const auto entry = std::ranges::find(favorites, pair, &favorite_pair);
    if (entry != favorites.end()) entry->sort_order = free[next++];
  }
  std::ranges::stable_sort(favorites, {}, &core::Favorite::sort_order);
  std::uint32_t number = 1;
  for (core::Favorite& f : favorites) f.sort_order = number++;
}

}  // namespace tabrix::api
