/*
 * Checks the merge of one map of times by id into another: an id takes the later of its two times,
 * new ids are added, and the result tells whether the target changed.
 */
#include "tabrix-core/workspace/latest_times.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace tabrix::core {
namespace {

UtcDateTime t(std::int64_t days, std::uint32_t second = 0, std::uint32_t nanos = 0) {
  return UtcDateTime(NaiveDateTime::from_days(days, second, nanos).value());
}

TEST(LatestTimes, EachIdKeepsItsLaterTime) {
  // The gaps in the ids leave room for new ones before, between and after them.
  const LatestTimes stored = {{1, t(100, 5, 10)}, {2, t(100)}, {4, t(90)}};
  struct Case {
    const char* what;
    LatestTimes source;
    bool changed;
    LatestTimes merged;
  };
  // Second 86399 with 999'999'999 nanoseconds is the last instant of a day, so day 99 at that time
  // is still earlier than the start of day 100.
  const Case cases[] = {
      {"nothing new", {}, false, stored},
      {"an equal copy", stored, false, stored},
      {"equal to the fraction", {{1, t(100, 5, 10)}}, false, stored},
      {"earlier times", {{1, t(100, 5, 9)}, {2, t(99, 86399, 999'999'999)}}, false, stored},
      {"one fraction unit later",
       {{1, t(100, 5, 11)}},
       true,
       {{1, t(100, 5, 11)}, {2, t(100)}, {4, t(90)}}},
      {"a later second beats a larger fraction",
       {{2, t(100, 1)}, {4, t(89, 86399, 999'999'999)}},
       true,
       {{1, t(100, 5, 10)}, {2, t(100, 1)}, {4, t(90)}}},
      {"new ids around the stored ones",
       {{0, t(5)}, {3, t(6)}, {9, t(7)}},
       true,
       {{0, t(5)}, {1, t(100, 5, 10)}, {2, t(100)}, {3, t(6)}, {4, t(90)}, {9, t(7)}}},
  };
  for (const Case& c : cases) {
    // Merging changes its target, so each case starts from a new copy.
    LatestTimes target = stored;
    const LatestTimes source = c.source;
    EXPECT_EQ(merge_latest_times(target, source), c.changed) << c.what;
    EXPECT_EQ(target, c.merged) << c.what;
    EXPECT_EQ(source, c.source) << c.what;
  }
}

TEST(LatestTimes, MergingIntoAnEmptyMapCopiesTheSource) {
  LatestTimes target;
  const LatestTimes source = {{7, t(1)}};
  EXPECT_TRUE(merge_latest_times(target, source));
  EXPECT_EQ(target, source);
  // A second merge of the same source finds nothing later and reports no change.
  EXPECT_FALSE(merge_latest_times(target, source));
}

}  // namespace
}  // namespace tabrix::core
