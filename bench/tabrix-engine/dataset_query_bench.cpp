// The paged dataset row query over a stored generation of 1,000,000 rows (chunks of 8192, as a
// reload writes them) with a filter index on a text field, read as requests read it: every page
// through `query_dataset_with`, which opens the dataset's view afresh each time.
//
// A reader's row filter (`ValueRules`, one value of one field) that lets 1 % of the rows by, every
// page read (pages of 5000), answered by the field's index against the same filter on a copy of
// the field that has no index, which the query can only answer by testing every row. Two
// selections: one batch of contiguous record ids, whose rows lie in two chunks, and every
// hundredth row, which lie in every chunk (there the index saves the rows' decoding, not the
// chunks'). Beside it, the first page of 5000 rows under `AllRows`.
//
// Building and storing the generation and its index is done once per process, untimed. A view
// never outlives one page here, so its chunk slots cannot carry work from one pass to the next;
// what would make later passes nearly free is the engine's chunk and index caches, so every timed
// pass runs on a new engine over the same store (the one exception is named as such). The files
// are read through the operating system's page cache, which the set-up leaves warm: the figures
// are of reading, checking, decompressing and decoding, not of the disk. Times are wall-clock
// (decoding runs on the store's blocking pool while the reader waits).
//
// Chunks decoded: a pass's engine starts with an empty chunk cache large enough to keep every
// chunk it decodes, so the chunks the cache holds afterwards are the chunks the pass decoded. The
// views' chunk slots cannot tell: a scan lets go of each slot once it has passed the chunk.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_library.hpp"
#include "chunked_records.hpp"
#include "first_version.hpp"
#include "generated_data.hpp"
#include "paired_turns.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"
#include "tabrix-engine/views/index_rebuild.hpp"
#include "tabrix-engine/views/views.hpp"

namespace {

using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 4;
constexpr std::uint64_t kDataset = 21;
constexpr std::uint64_t kRows = 1'000'000;
constexpr std::size_t kChunkRows = 8192;
constexpr std::uint64_t kPageRows = 5000;
constexpr std::uint64_t kBatchRows = 10'000;  ///< contiguous ids per "Batch" value: 1 % of the rows
constexpr std::uint64_t kTags = 100;          ///< "Tag" values, dealt round: each is 1 % of the rows

// Batch and Tag have an index each; their copies hold the same texts and have none.
enum Field : std::uint32_t { Region = 1, Amount, Day, Batch, BatchCopy, Tag, TagCopy };

core::FilterDef text_filter(std::uint32_t filter_id, std::uint32_t field_id) {
  return {filter_id, field_id, core::FieldType::Text, true, {}, {core::FilterSource::Manual}};
}

core::DatasetSchema orders_schema() {
  core::DatasetSchema schema;
  schema.dataset_id = kDataset;
  schema.name = "Orders";
  schema.fields = {{Region, "Region", core::FieldType::Text},
                   {Amount, "Amount", core::FieldType::Number},
                   {Day, "Day", core::FieldType::Date},
                   {Batch, "Batch", core::FieldType::Text},
                   {BatchCopy, "Batch (no index)", core::FieldType::Text},
                   {Tag, "Tag", core::FieldType::Text},
                   {TagCopy, "Tag (no index)", core::FieldType::Text}};
  schema.next_field_id = TagCopy + 1;
  schema.filters = {text_filter(1, Batch), text_filter(2, Tag)};
  schema.next_filter_id = 3;
  return schema;
}

std::string batch_of(std::uint64_t id) { return fmt::format("batch-{:03}", (id - 1) / kBatchRows); }
std::string tag_of(std::uint64_t id) { return fmt::format("tag-{:02}", id % kTags); }

core::Record order(std::uint64_t id, std::uint64_t& state) {
  static constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};
  const std::uint64_t r = bench::next_random(state);
  core::Record rec;
  rec.record_id = id;
  rec.version = 1;
  const std::string batch = batch_of(id);
  const std::string tag = tag_of(id);
  rec.fields = {{Region, kRegions[r % 5]},
                {Amount, static_cast<double>((r >> 16) % 1'000'000) / 100.0},
                {Day, fmt::format("2024-01-{:02}", 1 + (r >> 40) % 28)},
                {Batch, batch},
                {BatchCopy, batch},
                {Tag, tag},
                {TagCopy, tag}};
  for (const auto& [field, value] : rec.fields) rec.field_versions.emplace(field, 1);
  return rec;
}

// The dataset as stored: schema, chunks, the index files of its two filters, manifest and pins.
// Records are made and encoded one chunk at a time, so a million of them are never held at once.
struct StoredOrders : BenchLibrary {
  StoredOrders() : BenchLibrary("tabrix-dataset-query-bench-") {
    const core::DatasetSchema schema = orders_schema();
    manifest = core::new_manifest(1, "first", engine::utc_now(*engine));
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    const bool stored = bench::store_record_chunks(io, store, kTenant, kDataset, manifest, kRows, kChunkRows,
                                                   [&](std::uint64_t id) { return order(id, state); });
    auto shared_schema = std::make_shared<const core::DatasetSchema>(schema);
    auto view = run_until_answered(io, engine::view_for_generation(engine, shared_schema, kTenant, kDataset, manifest));
    if (!stored || !view) return;
    auto indexes = run_until_answered(io, engine::rebuild_indexes_blocking(**view, schema.filters));
    if (!indexes) return;
    manifest.indexes = std::move(*indexes);
    ready = bench::create_first_version(*this, kTenant, kDataset, schema, manifest);
    // The set-up's reads leave nothing behind that a pass could profit from, nor hold memory.
    engine::invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
  }

  // An engine over the same store with nothing cached, whose chunk cache keeps every chunk.
  [[nodiscard]] std::shared_ptr<engine::Engine> fresh_engine() const {
    engine::CacheSettings caches;
    caches.chunk_cache_bytes = std::uint64_t{1} << 34;  // weights, not allocations: far above the generation's
    return engine::new_engine(store, caches, qvr::platform::real_clock());
  }

  // The chunks of the generation that `e`'s chunk cache holds.
  [[nodiscard]] std::size_t cached_chunks(engine::Engine& e) const {
    std::size_t held = 0;
    for (const core::ChunkRef& chunk : manifest.chunks)
      if (e.caches().chunk_cache.get({chunk.path, kTenant, kDataset, chunk.checksum}, e.clock().now()))
        ++held;
    return held;
  }

  core::DatasetManifest manifest;
  bool ready = false;
};

StoredOrders& orders() {
  static StoredOrders stored;
  return stored;
}

// One read of the dataset under `filter`, page after page until the last (or only the first).
struct Pass {
  double seconds = 0;
  std::vector<std::uint64_t> ids;  ///< every row read, in order
  std::size_t pages = 0;
  std::size_t chunks_decoded = 0;  ///< on a fresh engine; unknown on a warm one
  std::optional<std::string> error;
};

Pass read_pages(const std::shared_ptr<engine::Engine>& e, const core::RowFilter& filter, bool every_page) {
  StoredOrders& d = orders();
  const engine::ReadScope scope = engine::ReadScope::for_request();
  Pass pass;
  std::uint64_t cursor = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto page = run_until_answered(d.io, engine::query_dataset_with(e, scope, std::nullopt, kTenant, kDataset, cursor,
                                                                    kPageRows, std::nullopt, filter));
    if (!page) {
      pass.error = page.error().to_string();
      return pass;
    }
    ++pass.pages;
    for (const core::Record& r : page->rows) pass.ids.push_back(r.record_id);
    benchmark::DoNotOptimize(page->rows.data());
    if (!every_page || !page->next_cursor) break;
    cursor = *page->next_cursor;
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return pass;
}

// A pass on a new engine; the engine (and the chunks it cached) goes after the clock stops.
Pass cold_pass(const core::RowFilter& filter, bool every_page) {
  auto e = orders().fresh_engine();
  Pass pass = read_pages(e, filter, every_page);
  pass.chunks_decoded = orders().cached_chunks(*e);
  return pass;
}

// ---------------------------------------------------------------------------------------------
// A 1 % reader filter: by the index against by every row

struct Selection {
  const char* what;
  const char* indexed_field;
  const char* unindexed_field;
  std::string value;
  std::uint64_t first_id;  ///< the lowest record id holding the value
};

const Selection kClustered{"one batch (10,000 contiguous ids)", "Batch", "Batch (no index)", batch_of(420'001),
                           420'001};
const Selection kScattered{"one tag (every 100th row)", "Tag", "Tag (no index)", tag_of(37), 37};

core::RowFilter any_of(const char* field, const std::string& value) {
  return core::ValueRules{{core::ValueRule{{field, {value}}}}};
}

struct SummaryRow {
  const char* what = nullptr;
  double index_ms = 0;
  double scan_ms = 0;
  std::size_t index_chunks = 0;
  std::size_t scan_chunks = 0;
  std::size_t rows = 0;
};
SummaryRow g_summary[2];

constexpr int kTurns = 5;

// Each iteration reads by the index, then by the scan, both on new engines, so both see the same
// machine; the time Google Benchmark reports is the index's, the scan's is a counter. A pass that
// reads other rows than the selection (or the two passes disagree) stops the run instead of
// looking fast.
void run_selection(benchmark::State& state, const Selection& s, SummaryRow& row) {
  if (!orders().ready) {
    state.SkipWithError("could not set up the 1,000,000-row dataset");
    return;
  }
  const core::RowFilter by_index = any_of(s.indexed_field, s.value);
  const core::RowFilter by_scan = any_of(s.unindexed_field, s.value);
  const auto checked = [&](Pass pass) -> std::optional<Pass> {
    if (pass.error) {
      state.SkipWithError(pass.error->c_str());
      return std::nullopt;
    }
    if (pass.ids.size() != kRows / 100 || pass.ids.front() != s.first_id) {
      state.SkipWithError("a pass did not read exactly the selected rows");
      return std::nullopt;
    }
    return pass;
  };
  // One untimed pass of each brings the heap's pages in for both and checks they agree.
  {
    auto index = checked(cold_pass(by_index, true));
    auto scan = index ? checked(cold_pass(by_scan, true)) : std::nullopt;
    if (!scan) return;
    if (index->ids != scan->ids) {
      state.SkipWithError("the index and the scan read different rows");
      return;
    }
  }
  std::vector<double> index_seconds;
  std::vector<double> scan_seconds;
  for (auto _ : state) {
    auto index = checked(cold_pass(by_index, true));
    auto scan = index ? checked(cold_pass(by_scan, true)) : std::nullopt;
    if (!scan) return;
    state.SetIterationTime(index->seconds);
    index_seconds.push_back(index->seconds);
    scan_seconds.push_back(scan->seconds);
    row = {s.what, 0, 0, index->chunks_decoded, scan->chunks_decoded, index->ids.size()};
    state.counters["pages"] = static_cast<double>(index->pages);
  }
  row.index_ms = bench::median(index_seconds) * 1e3;
  row.scan_ms = bench::median(scan_seconds) * 1e3;
  state.counters["rows"] = static_cast<double>(row.rows);
  state.counters["index_ms"] = row.index_ms;
  state.counters["scan_ms"] = row.scan_ms;
  state.counters["index_chunks"] = static_cast<double>(row.index_chunks);
  state.counters["scan_chunks"] = static_cast<double>(row.scan_chunks);
  state.counters["scan/index"] = row.scan_ms / row.index_ms;
}

void BM_OnePercentClustered(benchmark::State& state) { run_selection(state, kClustered, g_summary[0]); }
void BM_OnePercentScattered(benchmark::State& state) { run_selection(state, kScattered, g_summary[1]); }

BENCHMARK(BM_OnePercentClustered)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePercentScattered)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// One page under AllRows

bool first_page_ok(benchmark::State& state, const Pass& pass) {
  if (pass.error) {
    state.SkipWithError(pass.error->c_str());
    return false;
  }
  if (pass.ids.size() != kPageRows || pass.ids.front() != 1 || pass.ids.back() != kPageRows) {
    state.SkipWithError("the page is not the first 5000 rows");
    return false;
  }
  return true;
}

// A new engine per page: the schema, pins, manifest and the first chunk are read and decoded.
void BM_AllRowsFirstPageColdEngine(benchmark::State& state) {
  if (!orders().ready) {
    state.SkipWithError("could not set up the 1,000,000-row dataset");
    return;
  }
  std::size_t chunks = 0;
  for (auto _ : state) {
    const Pass pass = cold_pass(core::AllRows{}, false);
    if (!first_page_ok(state, pass)) return;
    state.SetIterationTime(pass.seconds);
    chunks = pass.chunks_decoded;
  }
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPageRows));
}

// The exception: one engine for every page, as a server answers the same request again. Its
// caches are warm after the first page, so this measures the page's own work (a new view, the
// merge and decoding of 5000 rows) without any chunk decoded.
void BM_AllRowsFirstPageWarmEngine(benchmark::State& state) {
  if (!orders().ready) {
    state.SkipWithError("could not set up the 1,000,000-row dataset");
    return;
  }
  auto e = orders().fresh_engine();
  if (!first_page_ok(state, read_pages(e, core::AllRows{}, false))) return;
  for (auto _ : state) {
    const Pass pass = read_pages(e, core::AllRows{}, false);
    if (!first_page_ok(state, pass)) return;
    state.SetIterationTime(pass.seconds);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPageRows));
}

BENCHMARK(BM_AllRowsFirstPageColdEngine)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllRowsFirstPageWarmEngine)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_summary() {
  std::printf("\n%llu rows in %zu chunks of %zu; pages of %llu; a 1 %% reader filter, every page read\n",
              static_cast<unsigned long long>(kRows), orders().manifest.chunks.size(), kChunkRows,
              static_cast<unsigned long long>(kPageRows));
  std::printf("%-36s %7s %10s %10s %8s %8s %10s\n", "selection (median of turns)", "rows", "index ms", "scan ms",
              "idx chk", "scan chk", "scan/index");
  for (const SummaryRow& row : g_summary) {
    if (row.what == nullptr) continue;
    std::printf("%-36s %7zu %10.1f %10.1f %8zu %8zu %10.1f\n", row.what, row.rows, row.index_ms, row.scan_ms,
                row.index_chunks, row.scan_chunks, row.scan_ms / row.index_ms);
  }
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
