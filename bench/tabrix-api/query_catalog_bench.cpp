// The query catalog of an admin on a workspace of 500 datasets, with warm caches: every count is
// the manifest's (an admin reads every row, so no row is scanned), and the cost is the per-dataset
// work (the access decision, the schema and manifest, row-access document, personal-data fields,
// the table description, the entry's JSON).
//
// Against that, turn by turn: the engine's loads of the same 500 schemas and manifests alone, the
// least any listing of the datasets' columns and counts must read. Times are wall-clock medians of
// one request each on one thread over the memory document store.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_api_state.hpp"
#include "paired_turns.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "routes/query/catalog.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/live/live.hpp"

namespace {

using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 3;
constexpr std::uint64_t kAdmin = 10;
constexpr std::size_t kDatasets = 500;
constexpr std::size_t kRowsEach = 20;

// The constructor body runs after the default member initializers below, so `io`, `pool`, `state`
// and `scope` are ready when the datasets are added. A failure throws nothing: it leaves `ok`
// false, and callers must check that before using the workspace.
struct Workspace {
  Workspace() {
    admin.user_id = kAdmin;
    core::Membership membership;
    membership.tenant_id = kWorkspace;
    membership.role = core::AccountRole::Admin;
    admin.memberships = {membership};
    // The reader gets its own copy of `admin`, so the membership must be filled in first; a later
    // change to `admin` would not reach the scope.
    scope.reader->set_once(std::make_shared<const core::Principal>(admin));
    // Stops at the first dataset that fails, leaving `ids` shorter than `kDatasets`.
    for (std::size_t d = 0; d < kDatasets && ok; ++d) ok = add_dataset(d);
  }

  // Takes one dataset through create, begin import, write rows and publish, in that order, and
  // gives false at the first step that fails. The id is recorded before the import, so after a
  // failure `ids` may hold a dataset whose rows were not published.
  bool add_dataset(std::size_t d) {
    core::DatasetInput input;
    input.name = "Dataset " + std::to_string(d);
    input.fields = {{"Region", core::FieldType::Text}, {"Amount", core::FieldType::Number},
                    {"Day", core::FieldType::Date}};
    auto made = run_until_answered(io, engine::create_dataset(*state.engine, kWorkspace, 0, kAdmin, std::move(input)));
    if (!made) return false;
    ids.push_back(made->dataset_id);
    auto begun = run_until_answered(
        io, engine::import_into_dataset(*state.engine, kWorkspace, made->dataset_id, "bench-" + std::to_string(d), kAdmin));
    if (!begun) return false;
    // `std::get` throws if the import began as any other alternative of the variant. The import
    // key differs per dataset.
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    // Rows are written one at a time into the same pending import: ten "North" and ten "South",
    // with amounts 0 to 19.
    for (std::size_t r = 0; r < kRowsEach; ++r) {
      const core::json::Object row{{"Region", core::json::Value(r % 2 == 0 ? "North" : "South")},
                                   {"Amount", core::json::Value(static_cast<double>(r))},
                                   {"Day", core::json::Value("2024-01-02")}};
      if (!run_until_answered(io, engine::write_import_chunks(*state.engine, pending, row, std::nullopt))) return false;
    }
    return run_until_answered(io, engine::publish_import(*state.engine, std::move(pending))).has_value();
  }

  /// One catalog request; its dataset count (0 when it failed).
  std::size_t catalog() {
    auto built = run_until_answered(io, api::build_query_catalog(state, admin, scope, kWorkspace));
    if (!built) return 0;
    const core::json::Value* datasets = built->if_object()->find("datasets");
    // A missing or non-array "datasets" counts as 0, just like a failed request, so comparing with
    // `kDatasets` catches each case.
    return datasets != nullptr && datasets->if_array() != nullptr ? datasets->if_array()->size() : 0;
  }

  /// The schemas and manifests of every dataset; how many loaded.
  std::size_t loads() {
    std::size_t loaded = 0;
    for (const std::uint64_t id : ids) {
      // Both loads are awaited in sequence, even when the schema fails; a dataset counts only if
      // both succeed.
      auto schema = run_until_answered(io, engine::dataset_schema(*state.engine, kWorkspace, id));
      auto manifest =
          run_until_answered(io, engine::manifest_for_read(scope, std::nullopt, *state.engine, kWorkspace, id));
      if (schema && manifest) ++loaded;
    }
    return loaded;
  }

  // Declaration order matters: `state` is built from `pool` and `io`, so both must come before it,
  // and they are destroyed after it.
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  api::ApiState state = tabrix::bench::bench_api_state(api::ServerSettings{}, store::DocumentStore::memory(pool), pool, io);
  core::Principal admin;
  engine::ReadScope scope = engine::ReadScope::for_request();
  std::vector<std::uint64_t> ids;
  bool ok = true;
};

Workspace& workspace() {
  // Built on the first call and kept, so repeated calls of the benchmark function do not import
  // the 500 datasets again.
  static Workspace w;
  return w;
}

struct LatencyRow {
  double catalog_ms = 0;
  double loads_ms = 0;
};
// Zeros mean that no measurement has finished; each completed call of the benchmark overwrites the
// row.
LatencyRow g_row;

double elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_AdminCatalogOf500Datasets(benchmark::State& state) {
  Workspace& w = workspace();
  // Besides checking the counts, this runs both sides once untimed, so the first timed iteration
  // already finds warm caches.
  if (!w.ok || w.catalog() != kDatasets || w.loads() != kDatasets) {
    state.SkipWithError("the workspace could not be built or listed");
    return;
  }
  std::vector<double> catalog_ms;
  std::vector<double> loads_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(w.catalog());
    // One reading ends the catalog's interval and starts that of the loads, so both sides are
    // timed back to back in each iteration.
    const auto middle = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(w.loads());
    const auto end = std::chrono::steady_clock::now();
    // Only the catalog's part is reported, in seconds: 25 ms becomes 0.025. The loads reach the
    // report through the counters.
    state.SetIterationTime(elapsed_ms(start, middle) / 1e3);
    catalog_ms.push_back(elapsed_ms(start, middle));
    loads_ms.push_back(elapsed_ms(middle, end));
  }
  g_row.catalog_ms = tabrix::bench::median(catalog_ms);
  g_row.loads_ms = tabrix::bench::median(loads_ms);
  state.counters["loads_ms"] = g_row.loads_ms;
  state.counters["ratio"] = g_row.catalog_ms / g_row.loads_ms;
}
// Manual time makes the library use `SetIterationTime`, so the two-second minimum counts catalog
// time alone and the run lasts longer by the loads.
BENCHMARK(BM_AdminCatalogOf500Datasets)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary() {
  // Nothing is printed when the benchmark was skipped or not run, which also avoids dividing zero
  // by zero in the ratio.
  if (g_row.catalog_ms == 0) return;
  std::printf("\n%zu datasets of %zu rows, an admin, warm caches (median wall time of one request)\n", kDatasets,
              kRowsEach);
  std::printf("%-60s %9s %9s\n", "what", "ms", "us/set");
  // Microseconds per dataset: 25 ms over 500 datasets prints as 50.0.
  std::printf("%-60s %9.2f %9.1f\n", "GET /query/catalog (build_query_catalog)", g_row.catalog_ms,
              g_row.catalog_ms * 1e3 / kDatasets);
  std::printf("%-60s %9.2f %9.1f\n", "reference: the schemas and manifests alone", g_row.loads_ms,
              g_row.loads_ms * 1e3 / kDatasets);
  std::printf("ratio catalog / loads: %.2f\n", g_row.catalog_ms / g_row.loads_ms);
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
