// Appends of 1,000,000 rows into a snapshot dataset of 1,000,000 stored records on the shared file
// store, as a request runs them: the rows staged as an upload, the rules over the upload and the
// stored dates, and the next version written and published. The folder is $TABRIX_BENCH_DIR, else
// the system's temporary folder.
//
// Two stored datasets, each built once per process (chunks as a reload writes them, and the
// indexes of its filters): one whose every record has a snapshot date, so the kept chunks stay as
// they are and the stored indexes are patched; and one where every tenth record has none, so the
// append rewrites every kept record with the fill date and builds the indexes from the rows. Each
// iteration appends to the dataset as built: the pins are put back between iterations, untimed.
// Items per second are appended rows per second.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bench_library.hpp"
#include "chunked_records.hpp"
#include "generated_data.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/imports/append_flow.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kRows = 1'000'000;
constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};

core::DatasetSchema stock_schema(std::uint64_t dataset) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "Stock";
  schema.fields = {{1, "Region", core::FieldType::Text},
                   {2, "Amount", core::FieldType::Number},
                   {3, "Day", core::FieldType::Date}};
  schema.next_field_id = 4;
  core::FilterDef region{1, 1, core::FieldType::Text, true, {}, {}};
  core::FilterDef day{2, 3, core::FieldType::Date, false, {}, {core::FilterSource::SnapshotField}};
  schema.filters = {region, day};
  schema.next_filter_id = 3;
  schema.rows.snapshot = core::SnapshotSettings{"Day", false, false, {}};
  return schema;
}

// A stored record's day: one of the 28 first days of January 2024, never the appended rows' date.
std::string stored_day(std::uint64_t n) { return fmt::format("2024-01-{:02}", 1 + n % 28); }

// One stored snapshot dataset and the engine that appends to it, for the whole process.
struct StoredDataset : BenchLibrary {
  StoredDataset(std::uint64_t dataset, bool blanks) : BenchLibrary("tabrix-append-bench-"), dataset(dataset) {
    const core::DatasetSchema schema = stock_schema(dataset);
    core::DatasetManifest first = core::new_manifest(1, "first", engine::utc_now(*engine));
    std::vector<core::Record> records;
    records.reserve(kRows);
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    for (std::uint64_t id = 1; id <= kRows; ++id) {
      const std::uint64_t r = bench::next_random(state);
      core::Record rec;
      rec.record_id = id;
      rec.version = 1;
      rec.fields = {{1, kRegions[r % 5]}, {2, static_cast<double>((r >> 16) % 100000) / 100.0}};
      rec.field_versions = {{1, 1}, {2, 1}};
      if (!blanks || id % 10 != 0) {
        rec.fields.insert_or_assign(3, core::CellValue(stored_day(r >> 40)));
        rec.field_versions.insert_or_assign(3, 1);
      }
      records.push_back(std::move(rec));
    }
    bool stored = true;
    first.chunks = bench::encode_chunks(records, 8192, first.generation, [&](const std::string& path,
                                                                             core::EncodedFrame frame) {
      stored = stored && run_until_answered(io, store.put_object(engine::dataset_subpath(kTenant, dataset, path),
                                                                 std::move(frame.bytes)))
                             .has_value();
    });
    records.clear();
    first.record_count = kRows;
    first.next_record_id = kRows + 1;
    first.next_seq = 1;
    auto shared_schema = std::make_shared<const core::DatasetSchema>(schema);
    auto view = run_until_answered(io, engine::view_for_generation(engine, shared_schema, kTenant, dataset, first));
    if (!view) return;
    auto indexes = run_until_answered(io, engine::rebuild_indexes_blocking(**view, schema.filters));
    if (!indexes) return;
    first.indexes = std::move(*indexes);
    base_pins = core::first_pins(first);
    ready = stored &&
            run_until_answered(io, store::put_json(store, engine::dataset_schema_path(kTenant, dataset), schema)) &&
            run_until_answered(io, store::put_json(store, engine::dataset_manifest_path(kTenant, dataset, 1), first)) &&
            reset();
  }

  // Puts the dataset back as built: its first version current again, later manifests gone.
  bool reset() {
    auto read = run_until_answered(io, engine::read_dataset_pins(*engine, kTenant, dataset));
    const core::Pins now = read ? read->value : base_pins;
    for (std::uint64_t v = 2; v < now.next_version; ++v)
      if (!run_until_answered(io, store.delete_object(engine::dataset_manifest_path(kTenant, dataset, v)))) return false;
    if (!run_until_answered(io, store::put_json(store, engine::dataset_pins_path(kTenant, dataset), base_pins)))
      return false;
    engine::invalidate_dataset_caches(engine->caches(), kTenant, dataset);
    return true;
  }

  std::uint64_t dataset = 0;
  core::Pins base_pins;
  std::uint64_t appends = 0;
  bool ready = false;
};

// The rows every append stages: a date of their own, so that nothing collides.
const std::vector<core::json::Object>& appended_rows() {
  static const std::vector<core::json::Object> rows = [] {
    std::vector<core::json::Object> out;
    out.reserve(kRows);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::uint64_t i = 0; i < kRows; ++i) {
      const std::uint64_t r = bench::next_random(state);
      out.push_back(core::json::Object{{"Region", core::json::Value(kRegions[r % 5])},
                                       {"Amount", core::json::Value(static_cast<double>((r >> 16) % 100000) / 100.0)},
                                       {"Day", core::json::Value("2024-06-30")}});
    }
    return out;
  }();
  return rows;
}

asio::awaitable<std::expected<core::AppendResult, engine::EngineError>> append_all(StoredDataset& d, std::string id,
                                                                                   engine::AppendOptions options) {
  auto begun = co_await engine::begin_append(*d.engine, kTenant, d.dataset, std::move(id), 0);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  engine::AppendSession& session = std::get<engine::AppendSession>(*begun);
  for (const core::json::Object& row : appended_rows()) {
    core::json::Object copy = row;
    auto pushed = co_await engine::push_append_row(*d.engine, session, std::move(copy));
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
  }
  auto finished = co_await engine::finish_append(d.engine, session, options);
  co_await engine::close_append_session(session);
  co_return finished;
}

void run_appends(benchmark::State& state, StoredDataset& d, const engine::AppendOptions& options) {
  if (!d.ready) {
    state.SkipWithError("could not set up the 1,000,000-record dataset");
    return;
  }
  (void)appended_rows();
  for (auto _ : state) {
    auto done = run_until_answered(d.io, append_all(d, fmt::format("bench-{}", d.appends++), options));
    state.PauseTiming();
    if (!done) {
      state.SkipWithError(done.error().to_string().c_str());
      break;
    }
    if (done->import.record_count != kRows || !d.reset()) {
      state.SkipWithError("the append did not publish every row, or the dataset could not be put back");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_AppendAMillionRowsKeepingTheStoredChunks(benchmark::State& state) {
  static StoredDataset d(8, false);
  run_appends(state, d, {});
}

void BM_AppendAMillionRowsRewritingStoredBlanks(benchmark::State& state) {
  static StoredDataset d(9, true);
  engine::AppendOptions options;
  options.existing_fill = "2024-02-15";
  run_appends(state, d, options);
}

BENCHMARK(BM_AppendAMillionRowsKeepingTheStoredChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AppendAMillionRowsRewritingStoredBlanks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
