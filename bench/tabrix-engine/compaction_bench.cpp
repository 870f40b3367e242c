// Compaction of a dataset of 1,000,000 stored records whose current version names 32 delta files
// of 1,000 changed records each (as 32 commits leave it), on the shared file store. The folder is
// $TABRIX_BENCH_DIR, else the system's temporary folder.
//
// Each iteration compacts the same version: between iterations (untimed) that version is stored
// again as the dataset's next one and made current, naming the same chunk and delta files, so
// every iteration reads 1,000,000 records with 32,000 changes laid over them, writes 123 chunk
// files and rebuilds two filters' indexes. Items per second are records per second.
//
// The anchor, in the same run: before each compaction (untimed), reading every record of that
// version through a view, which compaction has to do at the least. The ratio of the two is what
// writing the chunks and indexes costs on top of the read.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench_library.hpp"
#include "chunked_records.hpp"
#include "first_version.hpp"
#include "generated_data.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "maintenance/compaction.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/json_document.hpp"

namespace {

using namespace tabrix;

using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 9;
constexpr std::uint64_t kRecords = 1'000'000;
constexpr std::size_t kDeltaFiles = 32;
constexpr std::size_t kChangesPerDelta = 1'000;

// The generated records' schema with a filter on each of Region (case-folded) and Product.
core::DatasetSchema orders_schema() {
  core::DatasetSchema schema = bench::generated_records_schema(kDataset);
  schema.filters = {core::FilterDef{1, 1, core::FieldType::Text, true, {}, {}},
                    core::FilterDef{2, 2, core::FieldType::Text, false, {}, {}}};
  schema.next_filter_id = 3;
  return schema;
}

// The dataset, built once per process: version 1 of generation 1 with the records in chunks of
// 8,192 and the delta files, each changing the region of 1,000 records picked at random.
struct DeltaHeavyDataset : BenchLibrary {
  core::DatasetManifest version;  ///< the version every iteration compacts, as first stored
  bool ready = false;

  DeltaHeavyDataset() : BenchLibrary("tabrix-compaction-bench-") {
    std::vector<core::Record> records = bench::generated_records(kRecords);
    bool stored = true;
    auto put = [&](const std::string& relative, std::string bytes) {
      stored = stored && run_until_answered(io, store.put_object(engine::dataset_subpath(kTenant, kDataset, relative),
                                                                 std::move(bytes)))
                             .has_value();
    };
    version = core::new_manifest(1, "first", engine::utc_now(*engine));
    version.chunks = bench::encode_chunks(records, 8192, version.generation,
                                          [&](const std::string& path, core::EncodedFrame frame) {
                                            put(path, std::move(frame.bytes));
                                          });
    std::uint64_t random_state = 0x9E3779B97F4A7C15u;
    for (std::size_t d = 0; d < kDeltaFiles; ++d) {
      const std::uint64_t seq = d + 1;
      std::vector<core::DeltaEntry> entries;
      entries.reserve(kChangesPerDelta);
      for (std::size_t k = 0; k < kChangesPerDelta; ++k) {
        core::Record& changed = records[bench::next_random(random_state) % kRecords];
        ++changed.version;
        changed.fields.insert_or_assign(1, core::CellValue(fmt::format("Region {}", k % 40)));
        changed.field_versions.insert_or_assign(1, changed.version);
        entries.push_back({fmt::format("op-{}-{}", d, k), changed});
      }
      core::EncodedFrame frame = core::encode_entries_frame(core::FrameKind::Delta, entries).value();
      std::string path = fmt::format("gen1/deltas/{:012}-bench.bin", seq);
      version.deltas.push_back(core::FileRef{path, seq, frame.checksum, entries.size(), frame.bytes.size()});
      put(path, std::move(frame.bytes));
    }
    version.record_count = kRecords;
    version.next_record_id = kRecords + 1;
    version.next_seq = kDeltaFiles + 1;
    ready = stored && bench::create_first_version(*this, kTenant, kDataset, orders_schema(), version);
  }

  /// Makes the delta-heavy version current again as the dataset's next version; its indexes are
  /// those of the last compaction, which hold the same rows, so that the next rebuild takes the
  /// next index generation instead of clashing with the files already there.
  bool restore() {
    auto pins = run_until_answered(io, engine::read_dataset_pins(*engine, kTenant, kDataset));
    if (!pins) return false;
    auto last = run_until_answered(io, engine::read_manifest(*engine, kTenant, kDataset, pins->value.current));
    if (!last) return false;
    core::DatasetManifest again = version;
    again.version = pins->value.next_version;
    again.indexes = last->indexes;
    core::Pins moved = pins->value;
    moved.current = again.version;
    moved.next_version = again.version + 1;
    return run_until_answered(io, store::create_json(store, engine::dataset_manifest_path(kTenant, kDataset,
                                                                                          again.version),
                                                     again))
               .has_value() &&
           run_until_answered(io, store::put_json(store, engine::dataset_pins_path(kTenant, kDataset), moved))
               .has_value();
  }
};

DeltaHeavyDataset& delta_heavy_dataset() {
  static DeltaHeavyDataset d;
  return d;
}

// Every record of the current version through its view, on a new view each time; how many.
std::uint64_t read_current_version(DeltaHeavyDataset& d) {
  auto manifest = run_until_answered(d.io, engine::current_manifest(*d.engine, kTenant, kDataset, std::nullopt));
  if (!manifest) return 0;
  auto schema = std::make_shared<const core::DatasetSchema>(orders_schema());
  auto view = run_until_answered(d.io, engine::view_for_generation(d.engine, schema, kTenant, kDataset, *manifest));
  if (!view) return 0;
  std::uint64_t seen = 0;
  const engine::RecordBatchStep count = [&](std::vector<core::Record> batch) {
    seen += batch.size();
    return std::expected<void, engine::EngineError>();
  };
  auto read = run_until_answered(d.io, engine::for_each_record_batch(**view, true, count));
  return read ? seen : 0;
}

// The time Google Benchmark reports is the compaction's; "read_ms" is the read of the same version
// before it (untimed), and "vs_read" how many such reads one compaction takes.
void BM_CompactAMillionRecordsWith32Deltas(benchmark::State& state) {
  DeltaHeavyDataset& d = delta_heavy_dataset();
  if (!d.ready) {
    state.SkipWithError("could not set up the 1,000,000-record dataset");
    return;
  }
  double read_seconds = 0;
  double compact_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!d.restore()) {
      state.SkipWithError("could not make the delta-heavy version current again");
      return;
    }
    const auto read_start = std::chrono::steady_clock::now();
    const std::uint64_t read = read_current_version(d);
    read_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - read_start).count();
    if (read != kRecords) {
      state.SkipWithError("the version did not read whole");
      return;
    }
    state.ResumeTiming();
    const auto compact_start = std::chrono::steady_clock::now();
    auto compacted = run_until_answered(d.io, engine::compact_dataset(d.engine, kTenant, kDataset));
    compact_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - compact_start).count();
    if (!compacted || !*compacted) {
      state.SkipWithError(compacted ? "the version was not due" : compacted.error().to_string().c_str());
      return;
    }
  }
  const double turns = static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.counters["read_ms"] = 1000 * read_seconds / turns;
  state.counters["vs_read"] = compact_seconds / read_seconds;
}

BENCHMARK(BM_CompactAMillionRecordsWith32Deltas)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
