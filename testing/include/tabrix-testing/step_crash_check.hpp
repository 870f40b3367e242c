#pragma once
// The check of a test over write paths made of runs of changes (step_crash_points.hpp): each path
// run with the settings from the environment, its summary line printed for the durability script,
// and the test failed by any loss, double, tear or fault, or by fewer than 200 points.

#include <gtest/gtest.h>

#include <cstdio>
#include <span>
#include <string>

#include "tabrix-testing/step_crash_points.hpp"

namespace qvr::platform::test {

/// Prints the summary line of path `name`'s run for the durability script and expects what every
/// run meets: at least 200 points, something acknowledged, nothing lost, doubled or torn.
inline void expect_counted(const std::string& name, const DurabilityCounts& counts) {
  std::printf("%s\n", counts.summary(name).c_str());
  EXPECT_GE(counts.points, 200u);
  EXPECT_GT(counts.acknowledged, 0u);
  EXPECT_EQ(counts.lost + counts.doubled + counts.torn, 0u);
}

inline void expect_every_cut_sound(std::span<const StepPath> paths) {
  const DurabilitySettings settings = durability_settings();
  for (const StepPath& path : paths) {
    SCOPED_TRACE(path.name);
    const StepRunResult run = run_step_crash_points(path, settings);
    ASSERT_EQ(run.broken, "");
    expect_counted(path.name, run.counts);
    for (const std::string& fault : run.faults) ADD_FAILURE() << fault;
  }
}

}  // namespace qvr::platform::test
