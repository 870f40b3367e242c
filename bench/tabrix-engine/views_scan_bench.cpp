// A full read of a stored generation through a view against reading the same bytes with the
// libraries alone, in one process, turn by turn: 1,000,000 records, 900,000 of them in chunks of
// 8192 and 100,000 in ten delta files, laid between the chunk records.
//
// Ours, each turn on a new engine (empty caches, so every frame is read, checked and decompressed
// again): build the view (the delta files become its overlay), then read every record either with
// the walk (`for_each_record_batch`) or page by page (`scan_version_rows`, pages of 8192 as the
// whole-generation passes use). The reference: ZSTD_decompress of every frame's compressed bytes,
// then Boost.JSON's parse of every record's JSON in them (one parse per line).
//
// Decoding runs on the engine's blocking pool, so both sides are timed in the process's CPU
// seconds (all threads). Throughput is the decompressed bytes per second; at the end the run
// prints the ratio ours / reference for each way of reading (above 1: we are faster).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunked_records.hpp"
#include "generated_data.hpp"
#include "paired_turns.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/entry_lines.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace {

using namespace tabrix;
using core::Record;

constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kChunkRecords = 8192;
constexpr std::size_t kDeltaFiles = 10;
constexpr std::uint64_t kTenant = 1;
constexpr std::uint64_t kDataset = 7;

// The stored generation: every frame in a memory store, and the same frames for the reference.
struct Generation {
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  store::DocumentStore store = store::DocumentStore::memory(pool);
  core::DatasetManifest manifest;
  std::vector<std::string> frames;  ///< chunks, then delta files
  std::size_t payload_bytes = 0;    ///< decompressed, all frames
};

const Generation& generation() {
  static const Generation g = [] {
    Generation g;
    boost::asio::io_context io;
    std::vector<Record> records = bench::generated_records(kRecords);
    std::vector<Record> chunked;
    std::vector<core::DeltaEntry> deltas;
    // Every tenth record lives in a delta file, the rest in the chunks around it.
    for (Record& r : records) {
      if (r.record_id % 10 == 0) {
        deltas.push_back({"op-" + std::to_string(r.record_id), std::move(r)});
      } else {
        chunked.push_back(std::move(r));
      }
    }
    auto store_frame = [&](const std::string& relative, core::EncodedFrame frame, std::size_t payload) {
      store::test::run_on(io, g.store.put_object(engine::dataset_subpath(kTenant, kDataset, relative), frame.bytes))
          .value();
      g.payload_bytes += payload;
      g.frames.push_back(std::move(frame.bytes));
    };
    g.manifest.version = 2;
    g.manifest.generation = 1;
    g.manifest.commit_id = "bench";
    auto keep_chunk = [&](const std::string& path, core::EncodedFrame frame) {
      const std::size_t payload = core::decode_frame(core::FrameKind::Chunk, frame.bytes)->size();
      store_frame(path, std::move(frame), payload);
    };
    g.manifest.chunks = bench::encode_chunks(chunked, kChunkRecords, 1, keep_chunk);
    const std::size_t per_file = deltas.size() / kDeltaFiles;
    for (std::size_t n = 0; n < kDeltaFiles; ++n) {
      const std::span<const core::DeltaEntry> part(deltas.data() + n * per_file, per_file);
      auto frame = core::encode_entries_frame(core::FrameKind::Delta, part).value();
      const std::string path = engine::delta_chunk_path(1, n + 1, "bench");
      g.manifest.deltas.push_back({path, n + 1, frame.checksum, part.size(), frame.bytes.size()});
      const std::size_t payload = core::decode_frame(core::FrameKind::Delta, frame.bytes)->size();
      store_frame(path, std::move(frame), payload);
    }
    g.manifest.record_count = kRecords;
    g.manifest.next_record_id = kRecords + 1;
    g.manifest.next_seq = kDeltaFiles + 1;
    return g;
  }();
  return g;
}

// ---------------------------------------------------------------------------------------------
// The two sides

// A view of the generation on a new engine, whose caches hold nothing yet.
std::shared_ptr<engine::GenerationView> fresh_view(boost::asio::io_context& io) {
  const Generation& g = generation();
  auto e = std::make_shared<engine::Engine>(g.store, engine::EngineSettings{}, qvr::platform::real_clock());
  auto schema = std::make_shared<const core::DatasetSchema>();
  return store::test::run_on(io, engine::view_for_generation(e, schema, kTenant, kDataset, g.manifest)).value();
}

std::size_t walk_all() {
  boost::asio::io_context io;
  auto view = fresh_view(io);
  std::size_t seen = 0;
  const engine::RecordBatchStep step = [&](std::vector<Record> batch) -> std::expected<void, engine::EngineError> {
    seen += batch.size();
    benchmark::DoNotOptimize(batch.data());
    return {};
  };
  store::test::run_on(io, engine::for_each_record_batch(*view, false, step)).value();
  return seen;
}

std::size_t scan_all() {
  boost::asio::io_context io;
  auto view = fresh_view(io);
  const engine::RecordPredicate every = [](const Record&) { return true; };
  std::size_t seen = 0;
  std::uint64_t after = 0;
  for (;;) {
    auto page = store::test::run_on(io, engine::scan_version_rows(*view, after, 8192, nullptr, false, every)).value();
    seen += page.rows.size();
    benchmark::DoNotOptimize(page.rows.data());
    if (!page.next) break;
    after = *page.next;
  }
  return seen;
}

using bench::boost_parse_lines;

void reference_read(std::string& out) {
  const Generation& g = generation();
  for (std::size_t n = 0; n < g.frames.size(); ++n) {
    const std::string_view content = std::string_view(g.frames[n]).substr(core::frame_layout::kHeaderSize);
    const std::size_t size = ZSTD_decompress(out.data(), out.size(), content.data(), content.size());
    if (ZSTD_isError(size)) std::abort();
    std::string_view payload(out.data(), size);
    if (n < g.manifest.chunks.size()) {
      // The JSON section follows the count and the entry table.
      std::uint32_t count = 0;
      std::memcpy(&count, payload.data(), 4);
      payload.remove_prefix(4 + 16 * std::size_t{count});
    }
    boost_parse_lines(payload);
  }
}

// ---------------------------------------------------------------------------------------------
// Pairs

using bench::PairRow;

enum Pair { Walk, Scan, kPairs };
PairRow g_rows[kPairs] = {
    {"walk (for_each_record_batch) vs ZSTD_decompress + Boost.JSON"},
    {"scan pages of 8192 (scan_version_rows) vs the same"},
};

constexpr int kTurns = 5;

// A read that misses a record would look fast for the wrong reason: it stops the run instead.
template <class Ours>
void run_pair(benchmark::State& state, Pair pair, Ours&& ours) {
  const Generation& g = generation();
  // Room for the largest payload: every frame declares its own length.
  std::string out;
  std::size_t largest = 0;
  for (const std::string& f : g.frames) {
    std::uint64_t declared = 0;
    std::memcpy(&declared, f.data() + core::frame_layout::kLengthOffset, 8);
    largest = std::max<std::size_t>(largest, declared);
  }
  out.resize(largest);
  bench::run_pair_turns(
      state, CLOCK_PROCESS_CPUTIME_ID, g_rows[pair], g.payload_bytes,
      [&] {
        if (ours() != kRecords) std::abort();
      },
      [&] { reference_read(out); });
}

void BM_WalkGeneration(benchmark::State& state) { run_pair(state, Walk, walk_all); }
void BM_ScanGeneration(benchmark::State& state) { run_pair(state, Scan, scan_all); }

BENCHMARK(BM_WalkGeneration)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanGeneration)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);

void print_summary() {
  const Generation& g = generation();
  std::printf("\n%zu records, %zu chunks, %zu delta files, %.1f MB decompressed\n", kRecords, g.manifest.chunks.size(),
              g.manifest.deltas.size(), static_cast<double>(g.payload_bytes) / 1e6);
  std::printf("%-62s %10s %10s %7s\n", "pair (MB/s, median of turns)", "ours", "reference", "ratio");
  for (const PairRow& row : g_rows) {
    if (row.ours_mbps == 0) continue;
    std::printf("%-62s %10.0f %10.0f %7.2f\n", row.what, row.ours_mbps, row.reference_mbps,
                row.ours_mbps / row.reference_mbps);
  }
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
