#pragma once
// The main of a benchmark program that prints a summary of its own after the run.

#include <benchmark/benchmark.h>

namespace tabrix::bench {

/// Runs the registered benchmarks, then `summary`; 1 when the arguments are not Google
/// Benchmark's.
inline int run_benchmarks_then(int argc, char** argv, void (*summary)()) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  return 0;
}

}  // namespace tabrix::bench
