// A dataset under steady one-operation commits, as a new user's first busy day would make it:
// without maintenance every manifest lists every delta, history and index-delta file of the
// generation, so manifests, stored bytes and commit times grow with the commits; with
// `maintain_dataset` run every 100 commits, as the maintenance pass would visit the dataset,
// compaction and the clean-up keep all three bounded. Every 1,000 commits it prints the current
// manifest's size, the bytes stored under the dataset and the median commit time of the last
// 1,000. At the end every acknowledged operation must be a record of the current version.
//
// Arguments: the number of commits, and 1 to maintain (0 not to). The folder is
// $TABRIX_BENCH_DIR, else the system's temporary folder.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench_library.hpp"
#include "region_dataset.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

void BM_SteadyCommits(benchmark::State& state) {
  const auto commits = static_cast<std::uint64_t>(state.range(0));
  const bool maintain = state.range(1) != 0;
  for (auto _ : state) {
    BenchLibrary library("tabrix-growth-bench-");
    asio::io_context& io = library.io;
    const std::shared_ptr<engine::Engine>& engine = library.engine;
    if (!bench::create_region_dataset(library, kTenant, kDataset)) {
      state.SkipWithError("could not set up the dataset");
      return;
    }
    std::vector<double> times;
    std::uint64_t acknowledged = 0;
    std::uint64_t last_manifest_bytes = 0;
    for (std::uint64_t n = 1; n <= commits; ++n) {
      core::Operation op;
      op.operation_id = fmt::format("op-{}", n);
      op.dataset_id = kDataset;
      op.fields = core::json::Object{{"Region", core::json::Value(op.operation_id)}};
      const auto began = std::chrono::steady_clock::now();
      auto receipts = run_until_answered(io, engine::commit_dataset(engine, kTenant, kDataset, {op}, std::nullopt, 1, false));
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
      if (receipts && receipts->size() == 1 && (*receipts)[0].status == core::ReceiptStatus::Applied) ++acknowledged;
      if (maintain && n % 100 == 0) {
        auto saved = run_until_answered(io, engine::saved_version_ids(*engine, kTenant));
        auto report = saved ? run_until_answered(io, engine::maintain_dataset(engine, kTenant, kDataset, *saved))
                            : std::expected<engine::MaintenanceReport, engine::EngineError>(std::unexpected(saved.error()));
        if (!report) std::fprintf(stderr, "maintenance failed: %s\n", report.error().to_string().c_str());
      }
      if (n % 1000 == 0 || n == commits) {
        const auto pins = run_until_answered(io, engine::load_dataset_pins(*engine, kTenant, kDataset));
        last_manifest_bytes = 0;
        if (pins) {
          const auto stored_manifest = run_until_answered(
              io, library.store.get_object(engine::dataset_manifest_path(kTenant, kDataset, pins->current)));
          if (stored_manifest && *stored_manifest) last_manifest_bytes = (*stored_manifest)->bytes.size();
        }
        std::uint64_t stored = 0;
        if (auto listed = run_until_answered(io, library.store.list_objects(engine::dataset_dir_path(kTenant, kDataset))))
          for (const auto& entry : *listed) stored += entry.size;
        std::vector<double> recent(times.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(times.size(), 1000)), times.end());
        std::nth_element(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(recent.size() / 2), recent.end());
        std::printf("%s %6llu commits: current manifest %8llu bytes, stored %10llu bytes, median commit %.1f ms\n",
                    maintain ? "maintained  " : "unmaintained", static_cast<unsigned long long>(n),
                    static_cast<unsigned long long>(last_manifest_bytes), static_cast<unsigned long long>(stored),
                    recent[recent.size() / 2]);
        std::fflush(stdout);
      }
    }
    const auto manifest = run_until_answered(io, engine::current_manifest(*engine, kTenant, kDataset, std::nullopt));
    if (!manifest || manifest->record_count != acknowledged) state.SkipWithError("an acknowledged operation is missing");
    state.counters["manifest_bytes"] = static_cast<double>(last_manifest_bytes);
  }
}
BENCHMARK(BM_SteadyCommits)->Args({5000, 0})->Args({5000, 1})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
