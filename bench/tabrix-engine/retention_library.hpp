#pragma once
// The library of the maintenance benchmarks: 1,000 datasets of tenant 3 on the shared file store,
// every tenth a snapshot dataset with a retention rule over 100,000 rows, the others an empty
// first version; an engine on the machine's clock over it, every store read counted (and among
// them the reads of chunks). The folder is $TABRIX_BENCH_DIR, else the system's temporary folder.
//
// The rule keeps every date of the last 30 days, then Mondays for a year, and the rows already
// hold only such dates, as they do once retention has run on an earlier day: a pass over the
// library is retention's steady state, which removes nothing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_folder.hpp"
#include "chunked_records.hpp"
#include "generated_data.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::bench {

inline constexpr std::uint64_t kRetentionTenant = 3;
inline constexpr std::uint64_t kLibraryDatasets = 1'000;
inline constexpr std::uint64_t kRetainedEvery = 10;  // every tenth dataset has a rule
inline constexpr std::uint64_t kRetainedRows = 100'000;

/// Counts the reads that reach the files, and among them the reads of chunks.
class CountedReads final : public store::ForwardingStore {
 public:
  explicit CountedReads(std::shared_ptr<store::ObjectStore> inner)
      : store::ForwardingStore("CountedReads", std::move(inner)) {}
  using store::ForwardingStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    reads.fetch_add(1, std::memory_order_relaxed);
    if (path.as_str().find("/chunks/") != std::string_view::npos) chunk_reads.fetch_add(1, std::memory_order_relaxed);
    return inner().get(path, options);
  }
  std::atomic<std::uint64_t> reads{0};
  std::atomic<std::uint64_t> chunk_reads{0};
};

inline core::SnapshotRetention thinning_rule() {
  return core::SnapshotRetention{core::Span{30, core::SpanUnit::Days},
                                 core::ThenKeep{std::vector<std::uint8_t>{1}, std::nullopt},
                                 core::Span{1, core::SpanUnit::Years}};
}

/// The snapshot dates the rule keeps today: the last 30 days, then the Mondays of the year before.
inline std::vector<std::string> kept_dates(const core::NaiveDateTime& today) {
  std::vector<std::string> dates;
  for (std::int64_t back = 0; back < 330; ++back) {
    const auto day = core::NaiveDateTime::from_days(today.days() - back).value();
    const bool monday = (day.days() + 4) % 7 == 1;  // 1970-01-01 was a Thursday
    if (back > 30 && !monday) continue;
    dates.push_back(fmt::format("{:04}-{:02}-{:02}", day.year(), day.month(), day.day()));
  }
  return dates;
}

struct RetentionLibrary {
  BenchFolder folder{"tabrix-retention-bench-"};
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  std::shared_ptr<CountedReads> counted =
      std::make_shared<CountedReads>(store::SharedFileStore::open(folder.path).value());
  store::DocumentStore store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(counted), pool);
  std::shared_ptr<engine::Engine> engine =
      std::make_shared<engine::Engine>(store, engine::EngineSettings{}, qvr::platform::real_clock());
  bool ready = false;

  RetentionLibrary() {
    const core::NaiveDateTime today = core::NaiveDateTime::from_days(engine::utc_now(*engine).wall().days()).value();
    const std::vector<std::string> dates = kept_dates(today);
    std::vector<core::Record> records;
    records.reserve(kRetainedRows);
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    static constexpr const char* kItems[] = {"Chai", "Chang", "Aniseed Syrup", "Tofu", "Konbu", "Pavlova"};
    for (std::uint64_t id = 1; id <= kRetainedRows; ++id) {
      const std::uint64_t r = next_random(state);
      core::Record rec;
      rec.record_id = id;
      rec.version = 1;
      rec.fields = {{1, dates[(id - 1) * dates.size() / kRetainedRows]}, {2, kItems[r % 6]}, {3, (r >> 8) % 500}};
      rec.field_versions = {{1, 1}, {2, 1}, {3, 1}};
      records.push_back(std::move(rec));
    }
    // The chunks are encoded once and laid into every retained dataset's folder directly: the
    // store's own durable writes would make the set-up the longest part of the run.
    std::vector<std::pair<std::string, std::string>> chunk_files;
    core::DatasetManifest retained = core::new_manifest(1, "first", engine::utc_now(*engine));
    retained.chunks = encode_chunks(records, 8192, 1, [&](const std::string& path, core::EncodedFrame frame) {
      chunk_files.emplace_back(path, std::move(frame.bytes));
    });
    retained.record_count = kRetainedRows;
    retained.next_record_id = kRetainedRows + 1;
    const core::DatasetManifest empty = core::new_manifest(1, "first", engine::utc_now(*engine));

    core::Catalog catalog;
    bool stored = true;
    auto put = [&](auto written) { stored = stored && run_until_answered(io, std::move(written)).has_value(); };
    for (std::uint64_t dataset = 1; dataset <= kLibraryDatasets; ++dataset) {
      core::DatasetSummary summary;
      summary.dataset_id = dataset;
      summary.name = fmt::format("Dataset {}", dataset);
      catalog.datasets.insert_or_assign(dataset, summary);
      core::DatasetSchema schema;
      schema.dataset_id = dataset;
      schema.name = summary.name;
      schema.fields = {{1, "Taken", core::FieldType::Date},
                       {2, "Item", core::FieldType::Text},
                       {3, "Quantity", core::FieldType::Number}};
      schema.next_field_id = 4;
      const bool has_rule = dataset % kRetainedEvery == 0;
      if (has_rule) {
        schema.rows.snapshot = core::SnapshotSettings{"Taken", false, false, thinning_rule()};
        const std::filesystem::path chunks =
            folder.path / engine::dataset_subpath(kRetentionTenant, dataset, "gen1/chunks");
        std::filesystem::create_directories(chunks);
        for (const auto& [path, bytes] : chunk_files)
          std::ofstream(folder.path / engine::dataset_subpath(kRetentionTenant, dataset, path), std::ios::binary)
              << bytes;
      }
      const core::DatasetManifest& version = has_rule ? retained : empty;
      put(store::put_json(store, engine::dataset_manifest_path(kRetentionTenant, dataset, 1), version));
      put(store::put_json(store, engine::dataset_pins_path(kRetentionTenant, dataset), core::first_pins(version)));
      put(store::put_json(store, engine::dataset_schema_path(kRetentionTenant, dataset), schema));
    }
    put(store::put_json(store, engine::catalog_path(kRetentionTenant), catalog));
    ready = stored;
  }

  /// Forgets every remembered retention plan, so that the next pass plans each rule afresh.
  void forget_plans() {
    engine->caches().retention_plans.remove_if([](const engine::TtlKey&) { return true; });
  }
};

/// Times `pass` (false: it failed, or did other than the steady state does) over `library`: one
/// untimed pass first, then one per iteration, each after forgetting the plans (untimed) unless
/// `remembered`. Counters over the timed passes: store reads per dataset, and chunk reads per
/// dataset with a rule.
inline void time_library_passes(benchmark::State& state, RetentionLibrary& library, bool remembered,
                                const std::function<bool()>& pass) {
  if (!library.ready || !pass()) {
    state.SkipWithError("the library could not be set up, or its first pass failed");
    return;
  }
  const std::uint64_t reads_before = library.counted->reads.load();
  const std::uint64_t chunks_before = library.counted->chunk_reads.load();
  for (auto _ : state) {
    if (!remembered) {
      state.PauseTiming();
      library.forget_plans();
      state.ResumeTiming();
    }
    if (!pass()) {
      state.SkipWithError("a pass failed");
      return;
    }
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["reads_per_dataset"] =
      static_cast<double>(library.counted->reads.load() - reads_before) / (passes * kLibraryDatasets);
  state.counters["chunk_reads_per_retained_dataset"] =
      static_cast<double>(library.counted->chunk_reads.load() - chunks_before) /
      (passes * (kLibraryDatasets / kRetainedEvery));
}

}  // namespace tabrix::bench
