// Whole maintenance passes of one workspace over the library of retention_library.hpp (1,000
// datasets, 100 of them snapshot datasets with a retention rule over 100,000 rows each), every
// job forced as the maintenance loop runs them: the jobs document ensured and recorded, saved
// versions, retention, source changes, the sweep over every dataset with its size checks, the
// run-log trim. The budget is wide enough that the sweep reaches every dataset, so one iteration
// is one whole pass. The pass before the timed ones does the one-off work (sizes put right on
// the catalog, each dataset's first clean-up), so the timed passes are the steady state that the
// loop repeats every 30 seconds.
//
// Measured with retention's plans remembered from the pass before (what the engine does) and with
// them forgotten before each pass, when retention reads every row of the 100 datasets again.
// Counters: store reads per dataset and chunk reads per dataset with a rule, over the timed
// passes. A pass that fails, leaves a dataset unvisited or removes rows ends the benchmark with
// an error.
#include <benchmark/benchmark.h>

#include <chrono>

#include "retention_library.hpp"
#include "tabrix-engine/maintenance/tenant_maintenance.hpp"

namespace {

using namespace tabrix;
using namespace tabrix::bench;

void run_passes(benchmark::State& state, bool remembered) {
  static bench::RetentionLibrary library;
  time_library_passes(state, library, remembered, [] {
    auto done = run_until_answered(
        library.io, engine::maintain_tenant(library.engine, kRetentionTenant, std::chrono::hours(1), true));
    return done && done->datasets == kLibraryDatasets && done->rows == 0;
  });
}

void BM_MaintenancePassRemembered(benchmark::State& state) { run_passes(state, true); }
void BM_MaintenancePassForgotten(benchmark::State& state) { run_passes(state, false); }

BENCHMARK(BM_MaintenancePassRemembered)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MaintenancePassForgotten)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
