// Copying a dataset of 1,000,000 rows (three filters, one on a combination of fields) on the
// shared file store, measured against a plain import of the same rows into a dataset of the same
// schema. A copy is an import whose rows come from pages of the source's version instead of from
// the caller, so the import is the floor it is measured against: what the copy costs beyond it is
// the reading of the source, 5,000 rows a page.
//
// Counters: rows per second of each, "copy_vs_import" (the copy's time over the import's), and the
// peak resident set of each in MiB: the process's high-water mark, reset before each (Linux's
// /proc/self/clear_refs) and taken after, so what the process held already counts in both. Neither
// holds the rows whole: the import takes its rows from a generator, the copy a page at a time; the
// copy's reads fill the engine's chunk cache, which the import never reads. The folder is $TABRIX_BENCH_DIR, else the system's
// temporary folder; every iteration makes one copy and publishes one import there.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <variant>

#include "bench_library.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/datasets/dataset_copy.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/sales_schema.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using core::json::Object;
using core::json::Value;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kSource = 7;
constexpr std::uint64_t kImported = 8;
constexpr std::size_t kRows = 1'000'000;

/// Row `i`: 50 regions, amounts in cents, a year of days.
Object sales_row(std::size_t i) {
  return Object{{"Region", Value(fmt::format("Region {}", i % 50))},
                {"Amount", Value(static_cast<double>((i * 7919) % 100'000) / 100.0)},
                {"Day", Value(fmt::format("2024-{:02}-{:02}", 1 + i % 12, 1 + i % 28))}};
}

/// The process's peak resident set in KiB since the last `reset_peak_rss`; 0 when unknown.
double peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6));
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// Dataset `dataset` "Sales" listed in the catalog, with an empty first version.
bool put_dataset(BenchLibrary& library, std::uint64_t dataset) {
  core::DatasetSchema schema = core::test::sales_schema(dataset);
  for (core::FilterDef& filter : schema.filters) filter.sources = {core::FilterSource::Manual};
  engine::CatalogChange list = [&](core::Catalog& c) -> std::expected<void, engine::EngineError> {
    core::DatasetSummary entry;
    entry.dataset_id = dataset;
    entry.name = fmt::format("Sales {}", dataset);
    c.datasets.insert_or_assign(dataset, entry);
    c.next_dataset_id = std::max(c.next_dataset_id, dataset + 1);
    return {};
  };
  const core::DatasetManifest first = core::new_manifest(0, "first", engine::utc_now(*library.engine));
  asio::io_context& io = library.io;
  const store::DocumentStore& store = library.store;
  return run_until_answered(io, engine::update_catalog(*library.engine, kTenant, std::move(list))) &&
         run_until_answered(io, store::create_json(store, engine::dataset_schema_path(kTenant, dataset), schema)) &&
         run_until_answered(io, store::create_json(store, engine::dataset_manifest_path(kTenant, dataset, 1), first)) &&
         run_until_answered(io, store::create_json(store, engine::dataset_pins_path(kTenant, dataset),
                                                   core::first_pins(first)));
}

/// Every generated row imported into `dataset` under `id`; false when the import fails.
asio::awaitable<bool> import_rows(engine::Engine& engine, std::uint64_t dataset, std::string id) {
  auto begun = co_await engine::import_into_dataset(engine, kTenant, dataset, std::move(id), 0);
  if (!begun || !std::holds_alternative<engine::PendingImport>(*begun)) co_return false;
  engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
  for (std::size_t i = 0; i < kRows; ++i) {
    if (!co_await engine::write_import_chunks(engine, pending, sales_row(i), std::nullopt)) {
      co_await engine::abort_import(engine, std::move(pending));
      co_return false;
    }
  }
  auto published = co_await engine::publish_import(engine, std::move(pending));
  co_return published && published->record_count == kRows;
}

void BM_CopyAgainstImport(benchmark::State& state) {
  BenchLibrary library("tabrix-copy-bench-");
  asio::io_context& io = library.io;
  if (!put_dataset(library, kSource) || !put_dataset(library, kImported) ||
      !run_until_answered(io, import_rows(*library.engine, kSource, "source"))) {
    state.SkipWithError("could not set up the source");
    return;
  }

  double copy_seconds = 0;
  double import_seconds = 0;
  double copy_peak = 0;
  double import_peak = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    ++round;
    reset_peak_rss();
    const auto began = std::chrono::steady_clock::now();
    auto copied = run_until_answered(io, engine::copy_dataset(library.engine, kTenant, kSource,
                                                              fmt::format("Copy {}", round), 1));
    const auto copy_done = std::chrono::steady_clock::now();
    copy_peak = std::max(copy_peak, peak_rss_kib());
    if (!copied) {
      state.SkipWithError(copied.error().to_string().c_str());
      return;
    }
    reset_peak_rss();
    const auto import_began = std::chrono::steady_clock::now();
    if (!run_until_answered(io, import_rows(*library.engine, kImported, fmt::format("plain-{}", round)))) {
      state.SkipWithError("the plain import failed");
      return;
    }
    const auto imported = std::chrono::steady_clock::now();
    import_peak = std::max(import_peak, peak_rss_kib());
    copy_seconds += std::chrono::duration<double>(copy_done - began).count();
    import_seconds += std::chrono::duration<double>(imported - import_began).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["copy_rows_per_s"] = static_cast<double>(kRows) * iterations / copy_seconds;
  state.counters["import_rows_per_s"] = static_cast<double>(kRows) * iterations / import_seconds;
  state.counters["copy_vs_import"] = copy_seconds / import_seconds;
  state.counters["copy_peak_rss_mib"] = copy_peak / 1024;
  state.counters["import_peak_rss_mib"] = import_peak / 1024;
}
BENCHMARK(BM_CopyAgainstImport)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
