// Importing 100,000 rows with three filters (one on a combination of fields) into a dataset on the
// shared file store, begin to publication, against zstd at level 3 compressing the same rows as
// NDJSON text: the import encodes, compresses and indexes the rows, so the compressor alone is the
// floor it is measured against. Counters: rows per second of each, and "vs_zstd", the import's
// time over zstd's. The folder is $TABRIX_BENCH_DIR, else the system's temporary folder.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <zstd.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_folder.hpp"
#include "tabrix-core/json/write.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/import_publish.hpp"
#include "tabrix-engine/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/clock.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using core::json::Object;
using core::json::Value;

using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;
constexpr std::size_t kRows = 100'000;

core::DatasetSchema sales_schema() {
  core::DatasetSchema schema;
  schema.dataset_id = kDataset;
  schema.name = "Sales";
  schema.fields = {{1, "Region", core::FieldType::Text},
                   {2, "Amount", core::FieldType::Number},
                   {3, "Day", core::FieldType::Date}};
  schema.next_field_id = 4;
  core::FilterDef region{1, 1, core::FieldType::Text, true, {}, {}};
  core::FilterDef amount{2, 2, core::FieldType::Number, false, {}, {}};
  core::FilterDef region_day{3, 1, core::FieldType::Text, false, {}, {}};
  region_day.fields = {{1, core::FieldType::Text, true}, {3, core::FieldType::Date, false}};
  schema.filters = {region, amount, region_day};
  schema.next_filter_id = 4;
  return schema;
}

// Rows as an import request brings them: 50 regions, amounts in cents, a year of days.
std::vector<Object> sales_rows() {
  std::vector<Object> rows;
  rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    Object row;
    row.insert("Region", Value(fmt::format("Region {}", i % 50)));
    row.insert("Amount", Value(static_cast<double>((i * 7919) % 100'000) / 100.0));
    row.insert("Day", Value(fmt::format("2024-{:02}-{:02}", 1 + i % 12, 1 + i % 28)));
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_ImportRowsAgainstZstd(benchmark::State& state) {
  const std::vector<Object> rows = sales_rows();
  std::string ndjson;
  for (const Object& row : rows) {
    core::json::write_compact(ndjson, Value(row));
    ndjson.push_back('\n');
  }
  std::string compressed(ZSTD_compressBound(ndjson.size()), '\0');

  BenchFolder library("tabrix-import-bench-");
  asio::io_context io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(4);
  auto store = store::DocumentStore::routed(
      std::make_shared<store::TenantRouter>(store::SharedFileStore::open(library.path).value()), pool);
  engine::Engine engine(store, engine::EngineSettings{}, store::real_clock());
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
    for (const Object& row : rows) {
      if (!run_until_answered(io, engine::write_import_chunks(engine, pending, row, std::nullopt))) {
        state.SkipWithError("a row was refused");
        return;
      }
    }
    if (!run_until_answered(io, engine::publish_import(engine, std::move(pending)))) {
      state.SkipWithError("the import did not publish");
      return;
    }
    const auto imported = std::chrono::steady_clock::now();
    const std::size_t size =
        ZSTD_compress(compressed.data(), compressed.size(), ndjson.data(), ndjson.size(), 3);
    benchmark::DoNotOptimize(size);
    const auto zstd_done = std::chrono::steady_clock::now();
    import_seconds += std::chrono::duration<double>(imported - began).count();
    zstd_seconds += std::chrono::duration<double>(zstd_done - imported).count();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["import_rows_per_s"] = static_cast<double>(kRows) * iterations / import_seconds;
  state.counters["zstd_rows_per_s"] = static_cast<double>(kRows) * iterations / zstd_seconds;
  state.counters["vs_zstd"] = import_seconds / zstd_seconds;
}
BENCHMARK(BM_ImportRowsAgainstZstd)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
