// The first read of a stored dataset's columns, on an engine just opened (empty caches), against
// zstd decompressing the same chunk frames, in one process, turn by turn: 1,000,000 records of seven
// fields (two whole numbers, three fractions, a group number and a word, shaped as the query
// benchmark's table T), in chunks of 8192.
//
// Ours: every chunk's columns through `for_each_chunk_columns`, as a query's read takes them: two
// number fields with the record marks (a filtered COUNT), or the word field (a GROUP BY on a text).
// The reference: ZSTD_decompress of every frame's compressed bytes, nothing read from them: the
// least any read of these frames must do. Both sides use the same number of threads: the engine's
// blocking pool of 1 or 4 threads, and as many threads taking the frames in turn for zstd.
//
// Times are wall-clock seconds (both sides use several threads); throughput is the decompressed
// bytes per second. At the end the run prints the ratio ours / reference for each pair (above 1:
// we are faster) and what four threads gain over one on each side.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chunked_records.hpp"
#include "generated_data.hpp"
#include "paired_turns.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/chunk_columns.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace {

using namespace tabrix;
using core::CellValue;
using core::Record;

constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kChunkRecords = 8192;
constexpr std::uint64_t kTenant = 1;
constexpr std::uint64_t kDataset = 7;

Record t_record(std::uint64_t id, std::uint64_t& state) {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    std::uint64_t s = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 10'000; ++i) {
      std::uint64_t r = bench::next_random(s);
      std::string word(3 + r % 8, 'a');
      for (char& c : word) c = static_cast<char>('a' + (r % 26)), r /= 26;
      out.push_back(std::move(word));
    }
    return out;
  }();
  const std::uint64_t r = bench::next_random(state), s = bench::next_random(state);
  Record rec;
  rec.record_id = id;
  rec.version = 1;
  rec.fields = {{1, CellValue(static_cast<double>(id))},
                {2, CellValue(static_cast<double>(1 + r % 100'000))},
                {3, CellValue(static_cast<double>(1 + (r >> 20) % 1000))},
                {4, CellValue(static_cast<double>((r >> 10) % 100'000) / 100)},
                {5, CellValue(static_cast<double>((s & 0xFFFFFFFF) % 1'000'000) / 1000)},
                {6, CellValue(static_cast<double>((s >> 32) % 1'000'000) / 1'000'000)},
                {7, CellValue(words[(r >> 40) % words.size()])}};
  for (std::uint32_t f = 1; f <= 7; ++f) rec.field_versions.insert_or_assign(f, 1);
  return rec;
}

// The stored generation, in one memory store per pool size, and its frames for the reference.
struct Generation {
  core::DatasetManifest manifest;
  std::vector<std::string> frames;
  std::size_t payload_bytes = 0;  ///< decompressed, all frames
  std::size_t largest_payload = 0;
};

const Generation& generation() {
  static const Generation g = [] {
    Generation g;
    g.manifest.version = 2;
    g.manifest.generation = 1;
    g.manifest.commit_id = "bench";
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    std::vector<Record> part;
    for (std::uint64_t first = 1; first <= kRecords; first += kChunkRecords) {
      part.clear();
      for (std::uint64_t id = first; id < first + kChunkRecords && id <= kRecords; ++id) part.push_back(t_record(id, state));
      const auto keep = [&](const std::string&, core::EncodedFrame frame) {
        const std::size_t payload = core::decode_frame(core::FrameKind::Chunk, frame.bytes)->size();
        g.payload_bytes += payload;
        g.largest_payload = std::max(g.largest_payload, payload);
        g.frames.push_back(std::move(frame.bytes));
      };
      g.manifest.chunks.push_back(bench::encode_chunk_file(part, g.manifest.chunks.size(), 1, keep));
    }
    g.manifest.record_count = kRecords;
    g.manifest.next_record_id = kRecords + 1;
    g.manifest.next_seq = 1;
    return g;
  }();
  return g;
}

// The generation's frames in a memory store whose blocking pool has `threads` threads.
struct PooledStore {
  std::shared_ptr<qvr::platform::BlockingPool> pool;
  store::DocumentStore store;

  explicit PooledStore(std::size_t threads)
      : pool(std::make_shared<qvr::platform::BlockingPool>(threads)), store(store::DocumentStore::memory(pool)) {
    const Generation& g = generation();
    boost::asio::io_context io;
    for (std::size_t k = 0; k < g.frames.size(); ++k) {
      store::test::run_on(io, store.put_object(engine::dataset_subpath(kTenant, kDataset, g.manifest.chunks[k].path),
                                               g.frames[k]))
          .value();
    }
  }
};

PooledStore& pooled(std::size_t threads) {
  static PooledStore one(1), four(4);
  return threads == 1 ? one : four;
}

// Every chunk's columns of `requests` on a new engine over the store; the records the marks count.
std::size_t first_read(std::size_t threads, const std::vector<engine::ColumnRequest>& requests) {
  const Generation& g = generation();
  boost::asio::io_context io;
  auto e = std::make_shared<engine::Engine>(pooled(threads).store, engine::EngineSettings{}, qvr::platform::real_clock());
  auto schema = std::make_shared<const core::DatasetSchema>();
  auto view = store::test::run_on(io, engine::view_for_generation(e, schema, kTenant, kDataset, g.manifest)).value();
  std::vector<std::size_t> positions(g.manifest.chunks.size());
  for (std::size_t k = 0; k < positions.size(); ++k) positions[k] = k;
  std::size_t seen = 0;
  const engine::ChunkColumnsStep take = [&](std::size_t, engine::ChunkColumns columns) {
    seen += columns.marks->marks()->ids.size();
    benchmark::DoNotOptimize(columns.columns.data());
    return true;
  };
  store::test::run_on(io, engine::for_each_chunk_columns(*view, positions, requests, take)).value();
  return seen;
}

// Every frame decompressed by `threads` threads taking frames in turn.
void reference_read(std::size_t threads) {
  const Generation& g = generation();
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    std::string out(g.largest_payload, '\0');
    for (std::size_t n; (n = next.fetch_add(1)) < g.frames.size();) {
      const std::string_view content = std::string_view(g.frames[n]).substr(core::frame_layout::kHeaderSize);
      const std::size_t size = ZSTD_decompress(out.data(), out.size(), content.data(), content.size());
      if (ZSTD_isError(size)) std::abort();
      benchmark::DoNotOptimize(out.data());
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
}

using bench::PairRow;

enum Pair { Numbers1, Numbers4, Words1, Words4, kPairs };
PairRow g_rows[kPairs] = {
    {"2 number columns + marks, 1 thread vs ZSTD_decompress, 1"},
    {"2 number columns + marks, 4 threads vs ZSTD_decompress, 4"},
    {"1 text column + marks, 1 thread vs ZSTD_decompress, 1"},
    {"1 text column + marks, 4 threads vs ZSTD_decompress, 4"},
};

const std::vector<engine::ColumnRequest> kNumbers = {{5, formula::FormulaType::Number, false},
                                                     {6, formula::FormulaType::Number, false}};
const std::vector<engine::ColumnRequest> kWords = {{7, formula::FormulaType::Text, false}};

constexpr int kTurns = 7;

// A read that misses a record would look fast for the wrong reason: it stops the run instead.
void run_pair(benchmark::State& state, Pair pair, std::size_t threads, const std::vector<engine::ColumnRequest>& requests) {
  (void)pooled(threads);
  bench::run_pair_turns(
      state, CLOCK_MONOTONIC, g_rows[pair], generation().payload_bytes,
      [&] {
        if (first_read(threads, requests) != kRecords) std::abort();
      },
      [&] { reference_read(threads); });
}

void BM_NumbersOneThread(benchmark::State& state) { run_pair(state, Numbers1, 1, kNumbers); }
void BM_NumbersFourThreads(benchmark::State& state) { run_pair(state, Numbers4, 4, kNumbers); }
void BM_WordsOneThread(benchmark::State& state) { run_pair(state, Words1, 1, kWords); }
void BM_WordsFourThreads(benchmark::State& state) { run_pair(state, Words4, 4, kWords); }

BENCHMARK(BM_NumbersOneThread)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumbersFourThreads)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordsOneThread)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordsFourThreads)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);

void print_summary() {
  const Generation& g = generation();
  std::printf("\n%zu records, %zu chunks, %.1f MB decompressed; wall-clock time\n", kRecords, g.manifest.chunks.size(),
              static_cast<double>(g.payload_bytes) / 1e6);
  std::printf("%-62s %8s %8s %8s %7s\n", "pair (median of turns)", "ours ms", "ref ms", "ours MB/s", "ratio");
  for (const PairRow& row : g_rows) {
    if (row.ours_mbps == 0) continue;
    std::printf("%-62s %8.1f %8.1f %8.0f %7.2f\n", row.what, 1e3 * row.megabytes / row.ours_mbps,
                1e3 * row.megabytes / row.reference_mbps, row.ours_mbps, row.ours_mbps / row.reference_mbps);
  }
  for (const auto& [one, four] : {std::pair{Numbers1, Numbers4}, std::pair{Words1, Words4}}) {
    if (g_rows[one].ours_mbps == 0 || g_rows[four].ours_mbps == 0) continue;
    std::printf("four threads over one, %-40s ours %.2fx, zstd %.2fx\n", g_rows[one].what,
                g_rows[four].ours_mbps / g_rows[one].ours_mbps, g_rows[four].reference_mbps / g_rows[one].reference_mbps);
  }
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
