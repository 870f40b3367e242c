// A reader's page of dataset history over 100,000 stored history entries (200 files of 500, as
// 200 commits of 500 changed rows write them) of 20,000 records, read as requests read it:
// through `reader_dataset_history`, which opens the dataset's view afresh each time, so no history
// file read by one pass helps the next (history files live in the view, never in an engine cache).
// The reader's filter admits one version in five; the reader made one change in ten.
//
// Pages of 50: the newest page, which reads the newest files only; and a page deep in the history
// (cursor 1,000), for which the reader's mode walks every entry above the cursor to know what each
// operation wrote, reading those files a few at once before it walks. Beside them, the listing's
// page at the same cursor, which reads only the files it needs, and the anchor: reading and
// decoding all 200 files one after another on the benchmark's thread with nothing else done, what
// a walk over the whole history would cost if it read each file only when it reached it.
//
// The dataset is built and stored once per process, untimed, on the shared file store; its files
// are read through the operating system's page cache, which the set-up leaves warm, so the
// figures are of reading, checking, decompressing and decoding, not of the disk.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_library.hpp"
#include "chunked_records.hpp"
#include "first_version.hpp"
#include "generated_data.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/dataset_history.hpp"
#include "views/view_loading.hpp"

namespace {

using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 4;
constexpr std::uint64_t kDataset = 33;
constexpr std::uint64_t kRecords = 20'000;
constexpr std::uint64_t kFiles = 200;
constexpr std::uint64_t kPerFile = 500;
constexpr std::uint64_t kEntries = kFiles * kPerFile;
constexpr std::uint64_t kReader = 3;
constexpr std::uint64_t kPage = 50;
constexpr std::uint64_t kDeepCursor = 1000;

enum Field : std::uint32_t { Region = 1, Amount, Day };
constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};

core::Record version(std::uint64_t id, std::uint64_t v, std::uint64_t r) {
  core::Record rec;
  rec.record_id = id;
  rec.version = v;
  rec.fields = {{Region, kRegions[r % 5]},
                {Amount, static_cast<double>((r >> 8) % 100'000) / 100.0},
                {Day, fmt::format("2024-01-{:02}", 1 + (r >> 32) % 28)}};
  for (const auto& [field, value] : rec.fields) rec.field_versions.emplace(field, v);
  return rec;
}

struct StoredHistory : BenchLibrary {
  StoredHistory() : BenchLibrary("tabrix-dataset-history-bench-") {
    core::DatasetSchema schema;
    schema.dataset_id = kDataset;
    schema.name = "Orders";
    schema.fields = {{Region, "Region", core::FieldType::Text},
                     {Amount, "Amount", core::FieldType::Number},
                     {Day, "Day", core::FieldType::Date}};
    schema.next_field_id = Day + 1;
    manifest = core::new_manifest(1, "first", engine::utc_now(*engine));
    bool stored = true;
    const auto keep = [&](const std::string& path, core::EncodedFrame frame) {
      stored = stored && run_until_answered(io, store.put_object(engine::dataset_subpath(kTenant, kDataset, path),
                                                                 std::move(frame.bytes)))
                             .has_value();
    };
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    std::vector<core::Record> current;
    for (std::uint64_t id = 1; id <= kRecords; ++id) current.push_back(version(id, 1, bench::next_random(state)));
    std::vector<core::HistoryEntry> file;
    for (std::uint64_t f = 0; f < kFiles; ++f) {
      file.clear();
      for (std::uint64_t k = 0; k < kPerFile; ++k) {
        const std::uint64_t r = bench::next_random(state);
        core::Record& now = current[r % kRecords];
        const std::uint64_t who = 1 + (r >> 20) % 10;
        file.push_back({now, fmt::format("op-{}-{}", f, k), engine::utc_now(*engine), who});
        now = version(now.record_id, now.version + 1, bench::next_random(state));
      }
      const std::string path = engine::history_chunk_path(manifest.generation, f + 1, fmt::format("h{}", f));
      core::EncodedFrame frame = core::encode_entries_frame(core::FrameKind::History, file).value();
      manifest.history.push_back({path, f + 1, frame.checksum, file.size(), frame.bytes.size()});
      keep(path, std::move(frame));
    }
    manifest.chunks = bench::encode_chunks(std::span<const core::Record>(current), 8192, manifest.generation, keep);
    manifest.record_count = kRecords;
    manifest.next_record_id = kRecords + 1;
    manifest.next_seq = kFiles + 1;
    ready = stored && bench::create_first_version(*this, kTenant, kDataset, schema, manifest);
  }

  core::DatasetManifest manifest;
  bool ready = false;
};

StoredHistory& stored_history() {
  static StoredHistory stored;
  return stored;
}

bool set_up(benchmark::State& state, const StoredHistory& d) {
  if (!d.ready) state.SkipWithError("could not set up the history of 100,000 entries");
  return d.ready;
}

const core::RowFilter kEmea = core::ValueRules{{core::ValueRule{{"Region", {"EMEA"}}}}};

void read_page(benchmark::State& state, std::optional<core::RowFilter> filter, std::optional<std::uint64_t> cursor) {
  StoredHistory& d = stored_history();
  if (!set_up(state, d)) return;
  const engine::ReadScope scope = engine::ReadScope::for_request();
  const engine::HistoryRequest request{std::nullopt, std::nullopt, cursor, kPage};
  std::size_t items = 0;
  for (auto _ : state) {
    auto page = run_until_answered(
        d.io, engine::reader_dataset_history(d.engine, scope, kTenant, kDataset, filter, kReader, request));
    if (!page) {
      state.SkipWithError(page.error().to_string().c_str());
      return;
    }
    if (page->items.size() != kPage || !page->next_cursor) {
      state.SkipWithError("the page is not full");
      return;
    }
    items = page->items.size();
    benchmark::DoNotOptimize(page->items.data());
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["entries"] = static_cast<double>(kEntries);
}

void BM_ReaderNewestPage(benchmark::State& state) { read_page(state, kEmea, std::nullopt); }
void BM_ReaderDeepPage(benchmark::State& state) { read_page(state, kEmea, kDeepCursor); }
void BM_ListingDeepPage(benchmark::State& state) { read_page(state, std::nullopt, kDeepCursor); }

// Every history file read and decoded in manifest order, one after another, as the walk meets them.
void BM_DecodeEveryHistoryFile(benchmark::State& state) {
  StoredHistory& d = stored_history();
  if (!set_up(state, d)) return;
  for (auto _ : state) {
    std::size_t entries = 0;
    for (const core::FileRef& file : d.manifest.history) {
      auto bytes = run_until_answered(d.io, engine::read_manifest_file(*d.engine, kTenant, kDataset, file.path));
      if (!bytes) {
        state.SkipWithError(bytes.error().to_string().c_str());
        return;
      }
      auto payload = core::decode_frame(core::FrameKind::History, *bytes, file.checksum);
      auto lines = payload ? core::read_entry_lines<core::HistoryEntry>(*payload)
                           : std::expected<std::vector<core::HistoryEntry>, core::FrameError>(
                                 std::unexpected(payload.error()));
      if (!lines) {
        state.SkipWithError(lines.error().to_string().c_str());
        return;
      }
      entries += lines->size();
      benchmark::DoNotOptimize(lines->data());
    }
    if (entries != kEntries) {
      state.SkipWithError("the files did not hold every entry");
      return;
    }
  }
}

BENCHMARK(BM_ReaderNewestPage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderDeepPage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingDeepPage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEveryHistoryFile)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
