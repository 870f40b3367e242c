#pragma once
// A person's favourite reports as a list: the order they are shown in and the three changes the
// favourites routes make to the stored list (add, remove, reorder). Each change works on the list
// as read and nothing else, so that an optimistic update may run it again on a fresher list.
//
// Plain functions over the lists they are given; they keep no state and are safe to call from any
// thread.

#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/favorites.hpp"

namespace tabrix::api {

/// A favourite's (workspace, report) pair, the key the routes name a favourite by.
using FavoritePair = std::pair<std::uint64_t, std::uint64_t>;

/// The pair of `favorite`.
[[nodiscard]] FavoritePair favorite_pair(const core::Favorite& favorite) noexcept;

/// `favorites` in the order they are shown: `sortOrder` ascending, then `addedAt` ascending;
/// entries equal in both keep their stored order.
void sort_for_display(std::vector<core::Favorite>& favorites);

/// The sort orders of the favourites whose pair is among `pairs`, in the favourites' own order;
/// each favourite gives at most one.
[[nodiscard]] std::vector<std::uint32_t> favorite_orders_for(std::span<const core::Favorite> favorites,
                                                             std::span<const FavoritePair> pairs);

/// Adds the favourite `pair` added at `now`. First every entry whose pair is in `hidden` goes,
/// except one with `pair` itself; the others keep their order. An entry with `pair` that remains
/// (the first one) is the answer and nothing is added; otherwise a new entry is appended with the
/// next sort order (one more than the largest, 1 for an empty list; the largest possible order
/// stays itself rather than wrap to the front) and is the answer.
///
/// `hidden` names the favourites a listing leaves out, as it saw the list: an entry it never saw
/// (one that another request added since) is kept, so two adds at once both survive.
[[nodiscard]] core::Favorite add_favorite(std::vector<core::Favorite>& favorites, const std::set<FavoritePair>& hidden,
                                          FavoritePair pair, core::UtcDateTime now);

/// Removes every entry with `pair`, the others keeping their order; whether any went.
bool remove_favorite(std::vector<core::Favorite>& favorites, FavoritePair pair);

/// The favourites `order` names (in that order, repeats as given) exchange the sort orders they
/// held among themselves: the orders of the stored entries named (each at most once) are sorted,
/// and each element of `order` gives the next one to the first stored entry with its pair while
/// any remain; an element that names no stored entry takes none. The list is then sorted by sort
/// order (stably) and renumbered 1, 2, 3…, so it ends in display order without gaps.
void reorder_favorites(std::vector<core::Favorite>& favorites, std::span<const FavoritePair> order);

}  // namespace tabrix::api
