// The favourites' reordering keeps the favourites' own order and matches both ids.
#include "tabrix-api/routes/favorite_order.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tabrix::api::favorite_order_test {
namespace {

TEST(FavoriteOrdersFor, KeepsTheFavouritesOwnOrderAndMatchesBothIds) {
  const std::vector<Favorite> favorites = {{7, 1, 30}, {7, 2, 10}, {8, 1, 20}, {7, 3, 40}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs = {{7, 3}, {8, 1}, {7, 1}, {9, 2}};
  EXPECT_EQ(favorite_orders_for(favorites, pairs), (std::vector<std::int32_t>{30, 20, 40}));
}

}  // namespace
}  // namespace tabrix::api::favorite_order_test
