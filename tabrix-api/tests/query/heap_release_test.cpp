#include "tabrix-api/query/heap_release.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tabrix::api {
namespace heap_release_test {

using std::chrono::milliseconds;

// Each step: the CPU time used in one period, and whether the heap is given back at its end.
struct Step {
  milliseconds used;
  bool release;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(QuietHeapRelease, GivesTheHeapBackOnceAfterEachStretchOfWork) {
  const milliseconds busy = kServingQuietCpu * 5;
  const milliseconds quiet = kServingQuietCpu / 2;
  const Case cases[] = {
      // The start-up's work counts as work: the first quiet period gives back what it freed.
      {"quiet from the start", {{quiet, true}, {quiet, false}, {quiet, false}}},
      {"a stream of queries keeps its pages", {{busy, false}, {busy, false}, {busy, false}, {quiet, true}}},
      {"each stretch of work once", {{busy, false}, {quiet, true}, {quiet, false}, {busy, false}, {quiet, true}}},
      {"just under the quiet bound is quiet", {{busy, false}, {kServingQuietCpu - milliseconds{1}, true}}},
      {"the bound itself is work", {{quiet, true}, {kServingQuietCpu, false}, {quiet, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietHeapRelease gate;
    std::chrono::nanoseconds cpu{0};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      cpu += c.steps[i].used;
      EXPECT_EQ(gate.period_ended(cpu), c.steps[i].release) << "period " << i;
    }
  }
}

TEST(QuietHeapRelease, TheWalksOwnTimeIsNotTakenForWork) {
  QuietHeapRelease gate;
  std::chrono::nanoseconds cpu = kServingQuietCpu * 10;
  ASSERT_FALSE(gate.period_ended(cpu));
  cpu += kServingQuietCpu / 4;
  ASSERT_TRUE(gate.period_ended(cpu));
  // A walk over a large heap may take longer than the quiet bound.
  cpu += kServingQuietCpu * 3;
  gate.released(cpu);
  cpu += kServingQuietCpu / 4;
  EXPECT_FALSE(gate.period_ended(cpu));
  cpu += kServingQuietCpu * 2;
  EXPECT_FALSE(gate.period_ended(cpu));
  cpu += kServingQuietCpu / 4;
  EXPECT_TRUE(gate.period_ended(cpu));
}

TEST(QuietHeapRelease, ProcessCpuTimeGrowsWithWork) {
  const auto before = process_cpu_time();
  volatile unsigned sink = 0;
  for (unsigned i = 0; i < 2'000'000; ++i) sink = sink + i;
  EXPECT_GT(process_cpu_time(), before);
}

}  // namespace heap_release_test
}  // namespace tabrix::api
