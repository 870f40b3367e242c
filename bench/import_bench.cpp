// Importing 1,000,000 NDJSON rows with three filters (one on a combination of fields) into a
// dataset on the shared file store, the way the import request does it: the body arrives in
// 64 KiB pieces cut anywhere, the NDJSON reader turns complete lines into rows, each row goes into
// the pending import (which writes a chunk file every 8,192 rows and gathers the filters'
// postings), and the generation is published. Measured against zstd at level 3 compressing the
// same NDJSON bytes in the same process: the import parses, encodes, compresses and indexes those
// bytes, so the compressor alone is the floor it is measured against.
//
// Counters: rows per second of each, "vs_zstd" (the import's time over zstd's) and the NDJSON
// bytes. The folder is $TABRIX_BENCH_DIR, else the system's temporary folder; every iteration
// publishes a new generation there.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bench_library.hpp"
#include "run_awaitable.hpp"
#include "tabrix-api/import_route.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/clock.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/sales_schema.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using core::json::Object;

using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;
constexpr std::size_t kRows = 1'000'000;
/// What one read of a request body typically hands over.
constexpr std::size_t kBodyPiece = 64 * 1024;

core::DatasetSchema sales_schema() { return core::test::sales_schema(kDataset); }

/// The body as a client sends it: 50 regions, amounts in cents, a year of days.
std::string sales_ndjson() {
  std::string out;
  out.reserve(kRows * 64);
  for (std::size_t i = 0; i < kRows; ++i) {
    fmt::format_to(std::back_inserter(out), R"({{"Region":"Region {}","Amount":{:.2f},"Day":"2024-{:02}-{:02}"}})",
                   i % 50, static_cast<double>((i * 7919) % 100'000) / 100.0, 1 + i % 12, 1 + i % 28);
    out.push_back('\n');
  }
  return out;
}

/// The body handed over in fixed pieces, as the server's reads would.
class PiecewiseBody final : public api::ByteChunkSource {
 public:
  explicit PiecewiseBody(std::string_view text) : text_(text) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    if (at_ >= text_.size()) co_return std::nullopt;
    const std::size_t n = std::min(kBodyPiece, text_.size() - at_);
    std::string piece(text_.substr(at_, n));
    at_ += n;
    co_return piece;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

/// The rows of `body` into `pending`; false at the first refusal.
asio::awaitable<bool> fill(engine::Engine& engine, engine::PendingImport& pending, api::ByteChunkSource& body) {
  api::NdjsonRowReader reader(body);
  while (true) {
    auto batch = co_await reader.next_batch();
    if (!batch) co_return false;
    if (!*batch) co_return true;
    for (const Object& row : **batch) {
      auto written = co_await engine::write_import_chunks(engine, pending, row, std::nullopt);
      if (!written) co_return false;
    }
  }
}

void BM_ImportNdjsonAgainstZstd(benchmark::State& state) {
  const std::string ndjson = sales_ndjson();
  std::string compressed(ZSTD_compressBound(ndjson.size()), '\0');

  BenchLibrary library("tabrix-import-bench-");
  asio::io_context& io = library.io;
  const store::DocumentStore& store = library.store;
  engine::Engine& engine = *library.engine;
  const core::DatasetManifest first = core::new_manifest(1, "first", engine::utc_now(engine));
  if (!run_until_answered(io, store::create_json(store, engine::dataset_schema_path(kTenant, kDataset), sales_schema())) ||
      !run_until_answered(io, store::create_json(store, engine::dataset_manifest_path(kTenant, kDataset, 1), first)) ||
      !run_until_answered(io, store::create_json(store, engine::dataset_pins_path(kTenant, kDataset), core::first_pins(first)))) {
    state.SkipWithError("could not set up the dataset");
    return;
  }

  double import_seconds = 0;
  double zstd_seconds = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto begun = run_until_answered(io, engine::import_into_dataset(engine, kTenant, kDataset, fmt::format("bench-{}", round++), 0));
    if (!begun || !std::holds_alternative<engine::PendingImport>(*begun)) {
      state.SkipWithError("the import did not begin");
      return;
    }
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    PiecewiseBody body(ndjson);
    if (!run_until_answered(io, fill(engine, pending, body))) {
      state.SkipWithError("a row was refused");
      return;
    }
    auto published = run_until_answered(io, engine::publish_import(engine, std::move(pending)));
    if (!published || published->record_count != kRows) {
      state.SkipWithError("the import did not publish every row");
      return;
    }
    const auto imported = std::chrono::steady_clock::now();
    const std::size_t size = ZSTD_compress(compressed.data(), compressed.size(), ndjson.data(), ndjson.size(), 3);
    if (ZSTD_isError(size) != 0) {
      state.SkipWithError("zstd refused the rows");
      return;
    }
    benchmark::DoNotOptimize(size);
    const auto zstd_done = std::chrono::steady_clock::now();
    import_seconds += std::chrono::duration<double>(imported - began).count();
    zstd_seconds += std::chrono::duration<double>(zstd_done - imported).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["import_rows_per_s"] = static_cast<double>(kRows) * iterations / import_seconds;
  state.counters["zstd_rows_per_s"] = static_cast<double>(kRows) * iterations / zstd_seconds;
  state.counters["vs_zstd"] = import_seconds / zstd_seconds;
  state.counters["ndjson_bytes"] = static_cast<double>(ndjson.size());
}
BENCHMARK(BM_ImportNdjsonAgainstZstd)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
