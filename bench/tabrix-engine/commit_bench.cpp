// Commits through the engine's commit queue on the shared file store. The folder is
// $TABRIX_BENCH_DIR, else the system's temporary folder.
//
// One-operation commits per second from 1, 8 and 32 concurrent clients of one dataset: with group
// commit, concurrent clients share batches, so throughput should grow with clients while a lone
// client pays a whole publication per operation. The counter "ops_per_version" shows how many
// operations one published version carried.
//
// Full batches of 1,000 operations against a dataset of 1,000,000 stored records (built once per
// process, in chunks as a reload writes them): updates of existing records, and a mix of updates,
// inserts and deletes. Each iteration is one batch and one published version, so the time per
// iteration is the time per batch and items per second are operations per second. The batches
// land in one dataset in turn, so later ones also read the delta files earlier ones left, as a
// busy dataset does between reloads.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>


#include "bench_library.hpp"
#include "chunked_records.hpp"
#include "generated_data.hpp"
#include "platform/clock.hpp"
#include "region_dataset.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;

using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

void BM_OneOperationCommits(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  BenchLibrary library("tabrix-commit-bench-");
  asio::io_context& io = library.io;
  const std::shared_ptr<engine::Engine>& engine = library.engine;
  if (!bench::create_region_dataset(library, kTenant, kDataset)) {
    state.SkipWithError("could not set up the dataset");
    return;
  }

  std::uint64_t next = 0;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    for (int c = 0; c < clients; ++c) {
      core::Operation op;
      op.operation_id = fmt::format("op-{}", next++);
      op.dataset_id = kDataset;
      op.fields = core::json::Object{{"Region", core::json::Value(op.operation_id)}};
      std::vector<core::Operation> ops{std::move(op)};
      asio::co_spawn(io, engine::commit_dataset(engine, kTenant, kDataset, std::move(ops), std::nullopt, 1, false),
                     [&failed](std::exception_ptr e, std::expected<std::vector<core::Receipt>, engine::EngineError> r) {
                       if (e || !r) ++failed;
                     });
    }
    io.restart();
    io.run();
  }
  const auto pins = run_until_answered(io, engine::load_dataset_pins(*engine, kTenant, kDataset));
  const double versions = pins ? static_cast<double>(pins->current - 1) : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(next));
  state.counters["ops_per_version"] = versions > 0 ? static_cast<double>(next) / versions : 0;
  if (failed > 0) state.SkipWithError("commits failed");
}

BENCHMARK(BM_OneOperationCommits)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::uint64_t kLargeDataset = 8;
constexpr std::uint64_t kLargeRecords = 1'000'000;
constexpr std::size_t kBatch = 1'000;

// The 1,000,000-record dataset and the engine that commits to it, for the whole process: its
// caches stay warm from batch to batch, as a running server's do.
struct LargeDataset : BenchLibrary {
  std::uint64_t next_operation = 0;
  std::uint64_t next_deleted = kLargeRecords;  ///< deletes take ids from the top down, each once
  std::uint64_t random_state = 0x853C49E6748FEA9Bu;
  bool ready = false;

  LargeDataset() : BenchLibrary("tabrix-commit-batch-bench-") {
    const core::DatasetSchema schema = bench::generated_records_schema(kLargeDataset);
    core::DatasetManifest first = core::new_manifest(1, "first", engine::utc_now(*engine));
    const std::vector<core::Record> records = bench::generated_records(kLargeRecords);
    bool stored = true;
    first.chunks = bench::encode_chunks(records, 8192, first.generation, [&](const std::string& path,
                                                                             core::EncodedFrame frame) {
      stored = stored && run_until_answered(io, store.put_object(engine::dataset_subpath(kTenant, kLargeDataset, path),
                                                  std::move(frame.bytes)))
                             .has_value();
    });
    first.record_count = kLargeRecords;
    first.next_record_id = kLargeRecords + 1;
    ready = stored &&
            run_until_answered(io, store::create_json(store, engine::dataset_schema_path(kTenant, kLargeDataset), schema)) &&
            run_until_answered(io, store::create_json(store, engine::dataset_manifest_path(kTenant, kLargeDataset, 1), first)) &&
            run_until_answered(io, store::create_json(store, engine::dataset_pins_path(kTenant, kLargeDataset),
                                       core::first_pins(first)));
  }

  core::Operation operation() {
    core::Operation op;
    op.operation_id = fmt::format("batch-op-{}", next_operation++);
    op.dataset_id = kLargeDataset;
    return op;
  }
  /// An update of a record below the ids that deletes reach.
  core::Operation update() {
    core::Operation op = operation();
    op.record_id = 1 + bench::next_random(random_state) % (kLargeRecords / 2);
    op.fields = core::json::Object{{"Region", core::json::Value(op.operation_id)},
                                   {"Amount", core::json::Value(static_cast<std::int64_t>(next_operation % 997))}};
    return op;
  }
  core::Operation insert() {
    core::Operation op = operation();
    op.fields = core::json::Object{{"Region", core::json::Value("Nordics")},
                                   {"Product", core::json::Value(op.operation_id)},
                                   {"Amount", core::json::Value(12.5)},
                                   {"Quantity", core::json::Value(static_cast<std::int64_t>(3))}};
    return op;
  }
  core::Operation remove() {
    core::Operation op = operation();
    op.record_id = next_deleted--;
    op.delete_record = true;
    return op;
  }
};

LargeDataset& large_dataset() {
  static LargeDataset d;
  return d;
}

// One batch per iteration; `make(i)` gives its i-th operation.
template <class Make>
void run_batches(benchmark::State& state, Make make) {
  LargeDataset& d = large_dataset();
  if (!d.ready) {
    state.SkipWithError("could not set up the 1,000,000-record dataset");
    return;
  }
  std::uint64_t refused = 0;
  // Builds a batch untimed and commits it; timed when `timed` (within an iteration).
  auto commit_batch = [&](bool timed) -> bool {
    if (timed) state.PauseTiming();
    std::vector<core::Operation> ops;
    ops.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) ops.push_back(make(d, i));
    if (timed) state.ResumeTiming();
    auto receipts = run_until_answered(d.io, engine::commit_dataset(d.engine, kTenant, kLargeDataset, std::move(ops), std::nullopt,
                                                     1, false));
    if (!receipts) {
      state.SkipWithError(receipts.error().to_string().c_str());
      return false;
    }
    for (const core::Receipt& r : *receipts)
      if (r.status != core::ReceiptStatus::Applied) ++refused;
    return true;
  };
  // One untimed batch first: the figures are of a running server whose chunk cache already holds
  // the records the batches touch, not of the first batch after a start, which decodes them all.
  if (!commit_batch(false)) return;
  for (auto _ : state)
    if (!commit_batch(true)) break;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  if (refused > 0) state.SkipWithError("operations were not applied");
}

void BM_BatchOfUpdatesOnAMillionRecords(benchmark::State& state) {
  run_batches(state, [](LargeDataset& d, std::size_t) { return d.update(); });
}

// Per ten operations: six updates, two inserts, two deletes.
void BM_BatchOfMixedOperationsOnAMillionRecords(benchmark::State& state) {
  run_batches(state, [](LargeDataset& d, std::size_t i) {
    switch (i % 10) {
      case 3:
      case 7: return d.insert();
      case 5:
      case 9: return d.remove();
      default: return d.update();
    }
  });
}

BENCHMARK(BM_BatchOfUpdatesOnAMillionRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_BatchOfMixedOperationsOnAMillionRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace
