// The catalog's read-modify-write on a large workspace: 10,000 reports and 2,000 datasets (about
// 4 MB of JSON), on the shared file store. The folder is $TABRIX_BENCH_DIR, else the system's
// temporary folder.
//
// - One writer: the latency of one `update_catalog` (read, decode, change, encode, conditional
//   write, notice), against the floor of the same bytes read and written back under their version
//   by the store directly.
// - Eight writers in one process: eight coroutines on one io_context (the engine's blocking pool
//   of the program's size doing the store calls), each making one update per round, so every round is
//   eight updates racing for one document. Once with the pause between lost attempts that
//   `update_catalog` makes, once with the retries at once that it made before.
// - Eight writers in two processes: four such coroutines in each of two processes with engines of
//   their own on the same folder, five rounds per process and iteration, timed from the start
//   signal to the end of both.
// "attempts_per_write" is how many reads and writes one successful update took; "gave_up" counts
// the updates that lost twenty times in a row.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench_library.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/child_process.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kReports = 10'000;
constexpr std::uint64_t kDatasets = 2'000;
constexpr int kWriters = 8;

core::Catalog large_catalog(const core::UtcDateTime& now) {
  core::Catalog catalog;
  for (std::uint64_t d = 1; d <= kDatasets; ++d) {
    core::DatasetSummary s;
    s.dataset_id = d;
    s.name = fmt::format("Dataset {}", d);
    if (d % 4 == 0) s.folder = fmt::format("Area{}", d % 17);
    s.created_by = 1 + d % 50;
    s.created_at = now;
    s.updated_at = now;
    s.stored_bytes = 4096 * d;
    catalog.datasets.emplace(d, std::move(s));
  }
  for (std::uint64_t r = 1; r <= kReports; ++r) {
    core::ReportSummary s;
    s.report_id = r;
    s.name = fmt::format("Quarterly report {}", r);
    s.version = 1 + r % 30;
    s.dataset_ids = {1 + r % kDatasets, 1 + (r * 7) % kDatasets};
    s.dataset_count = s.dataset_ids.size();
    s.created_at = now;
    s.updated_at = now;
    catalog.reports.emplace(r, std::move(s));
  }
  catalog.next_dataset_id = kDatasets + 1;
  catalog.next_report_id = kReports + 1;
  return catalog;
}

// A library whose workspace holds the large catalog.
struct LargeCatalog : BenchLibrary {
  LargeCatalog() : BenchLibrary("tabrix-catalog-bench-") {
    ready = run_until_answered(io, store::create_json(store, engine::catalog_path(kTenant),
                                                      large_catalog(engine::utc_now(*engine))))
                .has_value();
  }
  bool ready = false;
};

// What every update here changes: one report's `updatedAt`, a different report each time.
struct TouchReports {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> runs{0};
  engine::CatalogChange change(engine::Engine& e) {
    const std::uint64_t report = 1 + next++ % kReports;
    return [this, &e, report](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
      ++runs;
      catalog.reports.at(report).updated_at = engine::utc_now(e);
      return {};
    };
  }
};

// `update_catalog` as it was before it paused: the same read, change, write and notice, with the
// retries at once.
asio::awaitable<std::expected<void, engine::EngineError>> update_at_once(engine::Engine& e,
                                                                         engine::CatalogChange change) {
  auto write = [&change](core::Catalog& catalog) -> std::expected<engine::DocumentChange, engine::EngineError> {
    if (auto changed = change(catalog); !changed) return std::unexpected(std::move(changed.error()));
    return engine::DocumentChange::Write;
  };
  engine::DocumentHooks<core::Catalog> hooks;
  hooks.after_write = [&e](const core::Catalog&) {
    engine::broadcast_engine_event(e.events(), core::events::CatalogChanged{kTenant});
  };
  auto updated = co_await engine::update_json_document<core::Catalog>(
      e.store(), engine::catalog_path(kTenant), engine::catalog_update_retries(kTenant), write, std::move(hooks));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, engine::EngineError>{};
}

void BM_CatalogRewriteDirect(benchmark::State& state) {
  LargeCatalog library;
  if (!library.ready) return state.SkipWithError("could not store the catalog");
  auto& io = library.io;
  for (auto _ : state) {
    auto read = run_until_answered(io, library.store.get_object(engine::catalog_path(kTenant)));
    if (!read || !*read) return state.SkipWithError("could not read the catalog");
    auto written = run_until_answered(
        io, library.store.update_object(engine::catalog_path(kTenant), std::move((*read)->bytes), (*read)->version));
    if (!written) return state.SkipWithError("could not write the catalog");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CatalogRewriteDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatalogUpdateOneWriter(benchmark::State& state) {
  LargeCatalog library;
  if (!library.ready) return state.SkipWithError("could not store the catalog");
  TouchReports touch;
  for (auto _ : state) {
    auto updated = run_until_answered(library.io, engine::update_catalog(*library.engine, kTenant,
                                                                         touch.change(*library.engine)));
    if (!updated) return state.SkipWithError(updated.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CatalogUpdateOneWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

struct RoundCounts {
  std::uint64_t written = 0;
  std::uint64_t gave_up = 0;
  std::uint64_t failed = 0;
};

// One round: `writers` updates started at once on `io`, run until all have answered.
void race_one_round(asio::io_context& io, engine::Engine& e, TouchReports& touch, int writers, bool paused,
                    RoundCounts& counts) {
  for (int w = 0; w < writers; ++w) {
    engine::CatalogChange change = touch.change(e);
    auto update = paused ? engine::update_catalog(e, kTenant, std::move(change)) : update_at_once(e, std::move(change));
    asio::co_spawn(io, std::move(update), [&counts](std::exception_ptr thrown, std::expected<void, engine::EngineError> done) {
      if (!thrown && done) {
        ++counts.written;
      } else if (!thrown && done.error().kind == engine::EngineError::Kind::ConcurrentUpdate) {
        ++counts.gave_up;
      } else {
        ++counts.failed;
      }
    });
  }
  io.restart();
  io.run();
}

void report_counts(benchmark::State& state, const RoundCounts& counts, std::uint64_t runs) {
  state.SetItemsProcessed(static_cast<std::int64_t>(counts.written));
  state.counters["attempts_per_write"] =
      counts.written == 0 ? 0 : static_cast<double>(runs) / static_cast<double>(counts.written);
  state.counters["gave_up"] = static_cast<double>(counts.gave_up);
  if (counts.failed > 0) state.SkipWithError("updates failed");
}

// state.range(0): 1 with the pause between lost attempts, 0 without.
void BM_CatalogUpdateEightWriters(benchmark::State& state) {
  const bool paused = state.range(0) == 1;
  LargeCatalog library;
  if (!library.ready) return state.SkipWithError("could not store the catalog");
  TouchReports touch;
  RoundCounts counts;
  for (auto _ : state) race_one_round(library.io, *library.engine, touch, kWriters, paused, counts);
  report_counts(state, counts, touch.runs.load());
}
BENCHMARK(BM_CatalogUpdateEightWriters)
    ->ArgName("paused")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(10)  // a round takes about a second; Google Benchmark would settle for one
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kRoundsPerProcess = 5;

// One of the two processes: its own store and engine on `root`, then `kRoundsPerProcess` rounds of
// four writers once the gate opens; its counts go to `out` as one line.
int race_in_child(const std::filesystem::path& root, bool paused, int out, core::test::StartGate& gate) {
  asio::io_context io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  auto files = store::SharedFileStore::open(root);
  if (!files) return 2;
  engine::Engine e(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(std::move(*files)), pool),
                   engine::EngineSettings{}, qvr::platform::real_clock());
  TouchReports touch;
  RoundCounts counts;
  gate.wait_in_child();
  for (int round = 0; round < kRoundsPerProcess; ++round) race_one_round(io, e, touch, kWriters / 2, paused, counts);
  const std::string line = fmt::format("{} {} {} {}\n", counts.written, counts.gave_up, counts.failed, touch.runs.load());
  return ::write(out, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3;
}

// state.range(0): 1 with the pause between lost attempts, 0 without. Nothing in this process runs
// a thread: the two children fork from it each iteration.
void BM_CatalogUpdateEightWritersTwoProcesses(benchmark::State& state) {
  const bool paused = state.range(0) == 1;
  BenchFolder folder("tabrix-catalog-processes-bench-");
  {
    auto files = store::SharedFileStore::open(folder.path);
    const auto now = core::UtcDateTime::from_sys_time(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(qvr::platform::real_clock()->wall_now()));
    if (!files || !(*files)->put(store::ObjectPath::from_text(engine::catalog_path(kTenant)),
                                 store::encode_json(large_catalog(now)), store::PutMode::create()))
      return state.SkipWithError("could not store the catalog");
  }
  RoundCounts counts;
  std::uint64_t runs = 0;
  for (auto _ : state) {
    core::test::StartGate gate;
    int pipes[2][2];
    if (::pipe(pipes[0]) != 0 || ::pipe(pipes[1]) != 0) return state.SkipWithError("no pipes");
    std::vector<core::test::ChildProcess> children;
    for (int which = 0; which < 2; ++which) {
      children.emplace_back([&, which] {
        ::close(pipes[0][0]);
        ::close(pipes[1][0]);
        ::close(pipes[1 - which][1]);
        return race_in_child(folder.path, paused, pipes[which][1], gate);
      });
    }
    ::close(pipes[0][1]);
    ::close(pipes[1][1]);
    const auto began = std::chrono::steady_clock::now();
    gate.open();
    for (int which = 0; which < 2; ++which) {
      char text[128] = {};
      const ssize_t n = ::read(pipes[which][0], text, sizeof text - 1);
      ::close(pipes[which][0]);
      unsigned long long written = 0, gave_up = 0, failed = 0, ran = 0;
      if (children[which].wait() != 0 || n <= 0 ||
          std::sscanf(text, "%llu %llu %llu %llu", &written, &gave_up, &failed, &ran) != 4) {
        ++counts.failed;
        continue;
      }
      counts.written += written;
      counts.gave_up += gave_up;
      counts.failed += failed;
      runs += ran;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  report_counts(state, counts, runs);
}
BENCHMARK(BM_CatalogUpdateEightWritersTwoProcesses)
    ->ArgName("paused")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
