// Frame encoding and decoding against zstd level 3 called directly on the same payload: the
// difference is what the header, the CRC and the bounded, growing output buffer cost.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generated_data.hpp"
#include "tabrix-core/storage/codec.hpp"

namespace {

using tabrix::core::FrameKind;
namespace json = tabrix::core::json;

// About 1 MiB of delta entries as the commit path writes them: an operation id and a record with
// a handful of fields of every type, their versions and the deletion mark.
const std::string& delta_payload() {
  static const std::string payload = [] {
    static constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};
    static constexpr const char* kProducts[] = {
        "Chai", "Chang", "Aniseed Syrup", "Tofu", "Konbu", "Pavlova", "Ikura", "Queso Cabrales"};
    // The fixed seed makes every run encode the same bytes, so sizes and ratios can be compared
    // between runs. The lambda advances this one state by reference, so adding or removing a draw
    // changes all the entries after it.
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    auto next = [&state] { return tabrix::bench::next_random(state); };
    std::vector<json::Value> entries;
    std::size_t approx = 0;
    // Stops on the running estimate, not on a measured size: at 230 a step, 4,559 entries give
    // 1,048,570, still under 1,048,576, so the loop ends after 4,560.
    for (std::uint64_t id = 1; approx < (1u << 20); ++id) {
      const std::uint64_t r = next();
      json::Object fields{
          {"0", kRegions[r % 5]},
          {"1", kProducts[(r >> 8) % 8]},
          {"2", static_cast<double>((r >> 16) % 1000000) / 100.0},
          {"3", static_cast<std::uint64_t>((r >> 40) % 500)},
          {"4", "2024-" + std::to_string(1 + (r >> 20) % 12) + "-" +
                    std::to_string(1 + (r >> 24) % 28) + "T08:30:00Z"},
      };
      json::Object versions{{"0", 1}, {"1", 1}, {"2", (r >> 50) % 4 + 1}, {"3", 1}, {"4", 2}};
      // The record's version uses the same bits as the version of field "2" above and comes out
      // one higher. If those bits give 0, the field has version 1 and the record 2, so no field is
      // ever newer than its record. About one record in 256 is marked deleted.
      json::Object record{{"recordId", id},
                          {"version", (r >> 50) % 4 + 2},
                          {"fields", std::move(fields)},
                          {"fieldVersions", std::move(versions)},
                          {"deleted", (r & 0xFF) == 0}};
      entries.emplace_back(json::Object{{"operationId", "op-" + std::to_string(next() % 100000000)},
                                        {"record", std::move(record)}});
      approx += 230;
    }
    return tabrix::core::encode_json_lines(entries);
  }();
  return payload;
}

// Call it after the timed loop, when iterations() holds the full count. Every rate counts
// uncompressed payload bytes, also for decoding, so the benchmarks compare directly.
void report(benchmark::State& state, std::size_t compressed) {
  const std::string& payload = delta_payload();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
  state.counters["ratio"] = static_cast<double>(payload.size()) / static_cast<double>(compressed);
}

void BM_EncodeFrame(benchmark::State& state) {
  const std::string& payload = delta_payload();
  std::size_t size = 0;
  for (auto _ : state) {
    auto frame = tabrix::core::encode_frame(FrameKind::Delta, payload);
    if (!frame) state.SkipWithError("encode failed");
    size = frame->bytes.size();
    benchmark::DoNotOptimize(frame);
  }
  report(state, size);
}

void BM_DecodeFrame(benchmark::State& state) {
  const std::string& payload = delta_payload();
  const auto frame = tabrix::core::encode_frame(FrameKind::Delta, payload);
  for (auto _ : state) {
    auto decoded = tabrix::core::decode_frame(FrameKind::Delta, frame->bytes, frame->checksum);
    if (!decoded || decoded->size() != payload.size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(decoded);
  }
  report(state, frame->bytes.size());
}

void BM_ZstdCompressReference(benchmark::State& state) {
  const std::string& payload = delta_payload();
  // ZSTD_compressBound is the worst-case size, so compression cannot run out of room. The buffer
  // is allocated once, outside the timed loop.
  std::string out(ZSTD_compressBound(payload.size()), '\0');
  std::size_t size = 0;
  for (auto _ : state) {
    size = ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), 3);
    if (ZSTD_isError(size)) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, size);
}

void BM_ZstdDecompressReference(benchmark::State& state) {
  const std::string& payload = delta_payload();
  std::string compressed(ZSTD_compressBound(payload.size()), '\0');
  // The compression runs before resize does, because it is the argument. Cutting the buffer to the
  // returned size matters: ZSTD_decompress needs the exact compressed size and would fail on the
  // leftover zero bytes.
  compressed.resize(
      ZSTD_compress(compressed.data(), compressed.size(), payload.data(), payload.size(), 3));
  std::string out(payload.size(), '\0');
  for (auto _ : state) {
    const std::size_t n =
        ZSTD_decompress(out.data(), out.size(), compressed.data(), compressed.size());
    // One comparison covers both failures: a zstd error code is a value that cannot equal the
    // payload size, and short output differs from it too.
    if (n != payload.size()) state.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, compressed.size());
}

// Google Benchmark runs them in this order, which puts each of ours directly before its zstd
// reference in the output.
BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZstdCompressReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZstdDecompressReference)->Unit(benchmark::kMicrosecond);

}  // namespace
