// One-operation commits per second from 1, 8 and 32 concurrent clients of one dataset on the
// shared file store: with group commit, concurrent clients share batches, so throughput should
// grow with clients while a lone client pays a whole publication per operation. The counter
// "ops_per_version" shows how many operations one published version carried. The folder is
// $TABRIX_BENCH_DIR, else the system's temporary folder.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>


#include "bench_folder.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/commit_queue.hpp"
#include "tabrix-engine/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/clock.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

// Drives one coroutine to its end on the calling thread and hands back its result. An exception
// thrown inside it is rethrown from the completion handler, so it leaves through `io.run()` and
// reaches the caller.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // An io_context that has run out of work stays stopped. Without the restart, a second `run`
  // would return at once and `out` would be read while still empty.
  io.restart();
  io.run();
  return std::move(*out);
}

void BM_OneOperationCommits(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  // Declared before the store and the engine, so it is destroyed after them and the folder
  // outlives both locals.
  BenchFolder library("tabrix-commit-bench-");
  asio::io_context io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(4);
  auto store = store::DocumentStore::routed(
      std::make_shared<store::TenantRouter>(store::SharedFileStore::open(library.path).value()), pool);
  auto engine = std::make_shared<engine::Engine>(store, engine::EngineSettings{}, store::real_clock());
  core::DatasetSchema schema;
  schema.dataset_id = kDataset;
  schema.name = "Sales";
  schema.fields = {{1, "Region", core::FieldType::Text}};
  schema.next_field_id = 2;
  const core::DatasetManifest first = core::new_manifest(1, "first", engine::utc_now(*engine));
  // The pins are made from the first manifest and go last, since `||` stops at the first write
  // that fails.
  if (!run(io, store::create_json(store, engine::dataset_schema_path(kTenant, kDataset), schema)) ||
      !run(io, store::create_json(store, engine::dataset_manifest_path(kTenant, kDataset, 1), first)) ||
      !run(io, store::create_json(store, engine::dataset_pins_path(kTenant, kDataset), core::first_pins(first)))) {
    state.SkipWithError("could not set up the dataset");
    return;
  }

  // Counts on across iterations, so no operation id repeats within a run.
  std::uint64_t next = 0;
  std::uint64_t failed = 0;
  for (auto _ : state) {
    // Spawning here only queues the commits. None starts before `io.run()` below, so all clients
    // of a round are in flight together.
    for (int c = 0; c < clients; ++c) {
      core::Operation op;
      op.operation_id = fmt::format("op-{}", next++);
      op.dataset_id = kDataset;
      op.fields = core::json::Object{{"Region", core::json::Value(op.operation_id)}};
      std::vector<core::Operation> ops{std::move(op)};
      asio::co_spawn(io, engine::commit_dataset(engine, kTenant, kDataset, std::move(ops), std::nullopt, 1, false),
                     [&failed](std::exception_ptr e, std::expected<std::vector<core::Receipt>, engine::EngineError> r) {
                       // A plain counter is enough, because handlers run only on the thread inside
                       // `io.run()`.
                       if (e || !r) ++failed;
                     });
    }
    io.restart();
    io.run();
  }
  const auto pins = run(io, engine::load_dataset_pins(*engine, kTenant, kDataset));
  // The dataset starts at version 1, hence the subtraction. With 8 clients and 10 iterations,
  // `next` is 80; if `current` ends at 11, that is 10 versions and 8 operations per version. Pins
  // that fail to load give 0, which also avoids a division by zero below.
  const double versions = pins ? static_cast<double>(pins->current - 1) : 0;
  state.SetItemsProcessed(static_cast<std::int64_t>(next));
  state.counters["ops_per_version"] = versions > 0 ? static_cast<double>(next) / versions : 0;
  if (failed > 0) state.SkipWithError("commits failed");
}

// Rates use wall-clock time, since this thread's CPU time would miss the waits on pool threads.
BENCHMARK(BM_OneOperationCommits)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
