// Chunk frames of 100,000 records, written and read, against the same records as a plain JSON-lines
// frame (the table of a chunk is what lets one record be read alone; this shows what it costs), and
// 10,000 index delta entries applied to a field index.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generated_data.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/storage/record.hpp"

namespace {

using namespace tabrix::core;

constexpr std::size_t kRecords = 100'000;
constexpr std::size_t kDeltaEntries = 10'000;

using tabrix::bench::next_random;

const std::vector<Record>& records() {
  static const std::vector<Record> out = tabrix::bench::generated_records(kRecords);
  return out;
}

void BM_EncodeChunk(benchmark::State& state) {
  const auto& rs = records();
  for (auto _ : state) benchmark::DoNotOptimize(encode_chunk(rs));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rs.size()));
}
BENCHMARK(BM_EncodeChunk)->Unit(benchmark::kMillisecond);

void BM_EncodeJsonLinesFrame(benchmark::State& state) {
  const auto& rs = records();
  for (auto _ : state) {
    std::string payload;
    json::append_json_lines<Record>(payload, rs);
    benchmark::DoNotOptimize(encode_frame(FrameKind::Delta, payload));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rs.size()));
}
BENCHMARK(BM_EncodeJsonLinesFrame)->Unit(benchmark::kMillisecond);

void BM_DecodeChunk(benchmark::State& state) {
  const std::string frame = encode_chunk(records())->bytes;
  for (auto _ : state) {
    auto chunk = decode_chunk(frame);
    benchmark::DoNotOptimize(decode_chunk_records(*chunk));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_DecodeChunk)->Unit(benchmark::kMillisecond);

void BM_DecodeJsonLinesFrame(benchmark::State& state) {
  std::string payload;
  json::append_json_lines<Record>(payload, records());
  const std::string frame = encode_frame(FrameKind::Delta, payload)->bytes;
  for (auto _ : state) {
    auto lines = decode_frame(FrameKind::Delta, frame);
    benchmark::DoNotOptimize(json::read_json_lines<Record>(*lines));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}
BENCHMARK(BM_DecodeJsonLinesFrame)->Unit(benchmark::kMillisecond);

// One record read from a decoded chunk: what the table buys.
void BM_DecodeOneChunkRecord(benchmark::State& state) {
  auto chunk = decode_chunk(encode_chunk(records())->bytes);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(decode_chunk_record(*chunk, i));
    i = (i + 7919) % kRecords;
  }
}
BENCHMARK(BM_DecodeOneChunkRecord);

// A filter on one field whose 500 keys hold all records; the entries move records between keys, as
// a commit of 10,000 edits does.
void BM_ApplyIndexDelta(benchmark::State& state) {
  IndexState base{1, 4, {}, {}};
  for (const Record& r : records()) {
    const std::string key = std::to_string(*r.fields.at(4).if_unsigned());
    base.postings[key].label = key;
    base.postings[key].ids.insert(r.record_id);
  }
  std::vector<IndexDeltaEntry> entries;
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i < kDeltaEntries; ++i) {
    const Record& r = records()[next_random(seed) % kRecords];
    const std::string old_key = std::to_string(*r.fields.at(4).if_unsigned());
    const std::string new_key = std::to_string(next_random(seed) % 600);
    entries.push_back({4, std::nullopt, r.record_id, old_key, new_key, new_key});
  }
  for (auto _ : state) {
    state.PauseTiming();
    IndexState index = base;
    state.ResumeTiming();
    for (const IndexDeltaEntry& e : entries) apply_index_delta(index, e);
    benchmark::DoNotOptimize(index);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDeltaEntries));
}
BENCHMARK(BM_ApplyIndexDelta)->Unit(benchmark::kMillisecond);

}  // namespace
