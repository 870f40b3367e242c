// Noting an item's activity at most once per interval, with the map emptied once it grows past
// its bound.

#include "tabrix-api/state/activity_throttle.hpp"

#include <gtest/gtest.h>

namespace tabrix::api {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(ActivityThrottle, OncePerIntervalPerItem) {
  ActivityThrottle throttle(hours(1));
  const ActivityThrottle::Instant t0{};
  EXPECT_TRUE(throttle.activity_due(7, ActivityItem::Report, 1, t0));
  EXPECT_FALSE(throttle.activity_due(7, ActivityItem::Report, 1, t0 + seconds(3599)));
  // The refused call kept the first instant: an hour after it, the item is due again.
  EXPECT_TRUE(throttle.activity_due(7, ActivityItem::Report, 1, t0 + hours(1)));
  EXPECT_FALSE(throttle.activity_due(7, ActivityItem::Report, 1, t0 + hours(1) + seconds(1)));
  // An instant before the stored one counts as no time passed.
  EXPECT_FALSE(throttle.activity_due(7, ActivityItem::Report, 1, t0));
  // Kind, tenant and item each make a key of their own.
  EXPECT_TRUE(throttle.activity_due(7, ActivityItem::Dataset, 1, t0));
  EXPECT_TRUE(throttle.activity_due(8, ActivityItem::Report, 1, t0));
  EXPECT_TRUE(throttle.activity_due(7, ActivityItem::Report, 2, t0));
  EXPECT_EQ(throttle.size(), 4u);
}

TEST(ActivityThrottle, TheHundredThousandthItemEmptiesTheMapAtTheNextCall) {
  ActivityThrottle throttle(hours(1));
  const ActivityThrottle::Instant t0{};
  for (std::uint64_t item = 0; item < 99'999; ++item) ASSERT_TRUE(throttle.activity_due(1, ActivityItem::Dataset, item, t0));
  EXPECT_FALSE(throttle.activity_due(1, ActivityItem::Dataset, 0, t0)) << "99,999 items are kept";
  EXPECT_TRUE(throttle.activity_due(1, ActivityItem::Dataset, 99'999, t0));
  EXPECT_EQ(throttle.size(), 100'000u);
  EXPECT_TRUE(throttle.activity_due(1, ActivityItem::Dataset, 0, t0)) << "emptied first";
  EXPECT_EQ(throttle.size(), 1u);
}

}  // namespace
}  // namespace tabrix::api
