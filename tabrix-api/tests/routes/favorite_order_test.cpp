// The favourites' list changes on their own: display order, the orders a reorder frees, add and
// remove, each over the list it is given.
#include "routes/favorite_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace tabrix::api::favorite_order_test {
namespace {

// Day 0 is 2024-05-01T00:00:00Z, so the default day 1 is 2 May.
core::UtcDateTime favorite_day(int day) {
  return core::UtcDateTime::from_unix_seconds(1'714'521'600 + std::int64_t{day} * 86'400).value();
}
// Favourites made without a day share day 1, so their added times tie and only sort order or
// stored place can tell them apart.
core::Favorite fav(std::uint64_t tenant, std::uint64_t report, std::uint32_t order, int day = 1) {
  return core::Favorite{tenant, report, order, favorite_day(day)};
}

TEST(FavoriteOrdersFor, KeepsTheFavouritesOwnOrderAndMatchesBothIds) {
  // The result walks the favourites, not the pairs, which gives 30, 20, 40, 5. The pair named
  // twice adds nothing extra, and {7, 2} is left out although 7 and 2 each occur in some pair.
  const std::vector<core::Favorite> favorites = {fav(7, 1, 30), fav(7, 2, 10), fav(8, 1, 20), fav(7, 3, 40), fav(7, 1, 5)};
  const std::vector<FavoritePair> pairs = {{7, 3}, {8, 1}, {7, 1}, {9, 2}, {7, 1}};
  EXPECT_EQ(favorite_orders_for(favorites, pairs), (std::vector<std::uint32_t>{30, 20, 40, 5}));
}

TEST(FavoriteList, DisplayOrderIsSortOrderThenAddedThenStoredOrder) {
  // Order 1 wins despite its late day 9. Among the three of order 2, day 1 precedes day 3, and
  // reports 2 and 4, equal in both, stay as stored.
  std::vector<core::Favorite> list = {fav(7, 1, 2, 3), fav(7, 2, 2, 1), fav(7, 3, 1, 9), fav(7, 4, 2, 1)};
  sort_for_display(list);
  EXPECT_EQ(list, (std::vector<core::Favorite>{fav(7, 3, 1, 9), fav(7, 2, 2, 1), fav(7, 4, 2, 1), fav(7, 1, 2, 3)}));
}

TEST(FavoriteList, AnAddDropsOnlyWhatWasHiddenAndNeverWrapsItsOrder) {
  const core::UtcDateTime now = favorite_day(20);
  std::vector<core::Favorite> list = {fav(7, 1, 4), fav(8, 1, 9), fav(7, 2, 2)};
  // A new favourite takes the highest remaining order plus one: without the hidden 9 that is 4 + 1
  // = 5.
  EXPECT_EQ(add_favorite(list, {{8, 1}}, {7, 5}, now), fav(7, 5, 5, 20)) << "the dropped 9 no longer counts";
  EXPECT_EQ(list, (std::vector<core::Favorite>{fav(7, 1, 4), fav(7, 2, 2), fav(7, 5, 5, 20)}));

  // A pair already listed comes back as stored, with its old order and day rather than `now`, even
  // when it is also named as hidden.
  EXPECT_EQ(add_favorite(list, {{7, 2}}, {7, 2}, now), fav(7, 2, 2)) << "the path's own pair is never dropped";
  EXPECT_EQ(list.size(), 3u);

  std::vector<core::Favorite> empty;
  EXPECT_EQ(add_favorite(empty, {}, {7, 1}, now).sort_order, 1u);

  const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  std::vector<core::Favorite> full = {fav(7, 1, most)};
  EXPECT_EQ(add_favorite(full, {}, {7, 2}, now).sort_order, most) << "shown after the other by its later addedAt";
}

TEST(FavoriteList, ARemoveTakesEveryCopy) {
  std::vector<core::Favorite> list = {fav(7, 1, 1), fav(7, 2, 2), fav(7, 1, 3)};
  EXPECT_TRUE(remove_favorite(list, {7, 1}));
  EXPECT_EQ(list, (std::vector<core::Favorite>{fav(7, 2, 2)}));
  EXPECT_FALSE(remove_favorite(list, {7, 1}));
}

TEST(FavoriteList, AReorderExchangesTheNamedOrdersAndRenumbers) {
  // The named favourites share out their own orders, lowest first, in the sequence asked for; then
  // the whole list is numbered from 1. With orders 2, 4, 6 and {7, 3}, {7, 1} named, report 3
  // takes 2 and report 1 takes 6, while report 2 keeps 4 until the numbering.
  struct Case {
    const char* what;
    std::vector<core::Favorite> stored;
    std::vector<FavoritePair> order;
    std::vector<core::Favorite> after;
  } cases[] = {
      {"C and A swap", {fav(7, 1, 1), fav(7, 2, 2), fav(7, 3, 3), fav(7, 4, 4)}, {{7, 3}, {7, 1}},
       {fav(7, 3, 1), fav(7, 2, 2), fav(7, 1, 3), fav(7, 4, 4)}},
      {"nothing named", {fav(7, 1, 5), fav(7, 2, 9)}, {}, {fav(7, 1, 1), fav(7, 2, 2)}},
      {"unknown pairs take no order", {fav(7, 1, 2), fav(7, 2, 4), fav(7, 3, 6)}, {{9, 9}, {7, 3}, {7, 1}},
       {fav(7, 3, 1), fav(7, 2, 2), fav(7, 1, 3)}},
      {"equal orders keep stored order", {fav(7, 1, 3), fav(7, 2, 3), fav(7, 3, 1)}, {}, {fav(7, 3, 1), fav(7, 1, 2), fav(7, 2, 3)}},
  };
  for (Case& c : cases) {
    reorder_favorites(c.stored, c.order);
    EXPECT_EQ(c.stored, c.after) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::api::favorite_order_test
