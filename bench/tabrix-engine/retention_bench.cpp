// The retention job of the maintenance pass over the library of retention_library.hpp: 1,000
// datasets, 100 of them snapshot datasets with a retention rule over 100,000 rows each, where
// each pass is the job's steady state, which removes nothing. The pass runs every 30 seconds, so
// this is the work it does nearly always. One iteration is one pass of the job over the library.
//
// Measured with the plans remembered from the pass before (what the engine does) and with them
// forgotten before each pass, when every pass reads every row of the 100 datasets, which the
// chunk cache (256 MiB) cannot hold. Counters: store reads per dataset and chunk reads per
// dataset with a rule, over the timed passes.
#include <benchmark/benchmark.h>

#include "retention_library.hpp"
#include "maintenance/snapshot_retention.hpp"

namespace {

using namespace tabrix;
using namespace tabrix::bench;

void run_passes(benchmark::State& state, bool remembered) {
  static bench::RetentionLibrary library;
  time_library_passes(state, library, remembered, [] {
    engine::MaintenanceReport report;
    auto done =
        run_until_answered(library.io, engine::apply_snapshot_retention(library.engine, kRetentionTenant, report));
    return done && report.rows == 0;
  });
}

void BM_RetentionPassRemembered(benchmark::State& state) { run_passes(state, true); }
void BM_RetentionPassForgotten(benchmark::State& state) { run_passes(state, false); }

BENCHMARK(BM_RetentionPassRemembered)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_RetentionPassForgotten)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
