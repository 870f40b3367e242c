// A Workbench script's read of a whole dataset through the host (the run's `QueryContext`, whose
// `read_dataset_rows` looks up the caller's row access once per run and reads at the run's
// version) against a direct engine scan that makes the same rows, turn by turn in one run:
// 1,000,000 stored rows of 10 fields (five texts, four numbers, a date), in chunks of 8192, every
// field asked for.
//
// Ours: a new context for an admin of the workspace (every row visible) over a new API state, and
// its `read_dataset_rows` into a row builder that keeps each record's ten values as a row, as the
// runner's scan builds it. The reference: the engine's calls alone, with nothing of the host
// around them: the view (`open_dataset_view`), pages of 8192 (`scan_version_rows`), and each
// record's ten cells turned into values of their field's type (`cell_to_formula_value`) in a row
// of its own. Both give the same 1,000,000 rows; a pass that gives other rows stops the run.
//
// Every pass runs on a new engine over the same memory store, so that both decode every chunk
// (a warm chunk cache would make either nearly free); chunks are decoded on the engine's blocking
// pool, so passes are timed in the process's CPU seconds. The figure is rows per second, and the
// closing line the ratio ours / reference (1 is as fast; the goal is at least 0.9).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_api_state.hpp"
#include "chunked_records.hpp"
#include "generated_data.hpp"
#include "paired_turns.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "query/context.hpp"
#include "query/dataset_reads.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/json_document.hpp"

namespace {

using namespace tabrix;
using bench::run_until_answered;
using formula::FormulaValue;

constexpr std::uint64_t kTenant = 6;
constexpr std::uint64_t kDataset = 31;
constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kChunkRows = 8192;
constexpr std::size_t kColumns = 10;
constexpr int kTurns = 5;

core::DatasetSchema wide_schema() {
  core::DatasetSchema schema;
  schema.dataset_id = kDataset;
  schema.name = "Orders";
  using core::FieldType;
  schema.fields = {{1, "Region", FieldType::Text},   {2, "Product", FieldType::Text}, {3, "Amount", FieldType::Number},
                   {4, "Quantity", FieldType::Number}, {5, "Day", FieldType::Date},     {6, "Customer", FieldType::Text},
                   {7, "Price", FieldType::Number},    {8, "Discount", FieldType::Number}, {9, "Channel", FieldType::Text},
                   {10, "Note", FieldType::Text}};
  schema.next_field_id = 11;
  return schema;
}

core::Record wide_record(std::uint64_t id, std::uint64_t& state) {
  static constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};
  static constexpr const char* kProducts[] = {"Chai", "Chang", "Aniseed Syrup", "Tofu", "Konbu", "Pavlova"};
  static constexpr const char* kChannels[] = {"web", "store", "partner"};
  const std::uint64_t r = bench::next_random(state);
  core::Record rec;
  rec.record_id = id;
  rec.version = 1;
  rec.fields = {{1, kRegions[r % 5]},
                {2, kProducts[(r >> 8) % 6]},
                {3, static_cast<double>((r >> 16) % 1'000'000) / 100.0},
                {4, static_cast<double>((r >> 40) % 500)},
                {5, fmt::format("2024-{:02}-{:02}", 1 + (r >> 20) % 12, 1 + (r >> 28) % 28)},
                {6, fmt::format("C{:06}", (r >> 12) % 100'000)},
                {7, static_cast<double>((r >> 24) % 10'000) / 10.0},
                {8, static_cast<double>((r >> 34) % 30) / 100.0},
                {9, kChannels[(r >> 44) % 3]},
                {10, fmt::format("order {} of the week {}", id, (r >> 50) % 52)}};
  for (const auto& entry : rec.fields) rec.field_versions.emplace(entry.first, 1);
  return rec;
}

// The dataset as stored: schema, chunks, manifest and pins, in one memory store.
struct StoredOrders {
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  store::DocumentStore store = store::DocumentStore::memory(pool);
  bool ready = false;

  StoredOrders() {
    boost::asio::io_context io;
    const core::DatasetSchema schema = wide_schema();
    core::DatasetManifest manifest = core::new_manifest(1, "first", core::UtcDateTime{});
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    const bool stored = bench::store_record_chunks(io, store, kTenant, kDataset, manifest, kRows, kChunkRows,
                                                   [&](std::uint64_t id) { return wide_record(id, state); });
    ready = stored &&
            run_until_answered(io, store::create_json(store, engine::dataset_schema_path(kTenant, kDataset), schema)) &&
            run_until_answered(io, store::create_json(store, engine::dataset_manifest_path(kTenant, kDataset, 1), manifest)) &&
            run_until_answered(io, store::create_json(store, engine::dataset_pins_path(kTenant, kDataset),
                                                      core::first_pins(manifest)));
  }
};

const StoredOrders& stored_orders() {
  static const StoredOrders orders;
  if (!orders.ready) {
    std::fprintf(stderr, "the dataset could not be stored\n");
    std::abort();
  }
  return orders;
}

std::shared_ptr<engine::Engine> fresh_engine() {
  return std::make_shared<engine::Engine>(stored_orders().store, engine::EngineSettings{}, qvr::platform::real_clock());
}

std::vector<std::string> column_names() {
  std::vector<std::string> names;
  for (const core::FieldDef& f : wide_schema().fields) names.push_back(f.name);
  return names;
}

// ---- Ours ----

std::vector<query::Row> read_through_host() {
  boost::asio::io_context io;
  // A new state brings a new engine over the stored dataset.
  api::ApiState state = tabrix::bench::bench_api_state(api::ServerSettings{}, stored_orders().store, stored_orders().pool, io);
  core::Principal admin;
  admin.user_id = 1;
  core::Membership membership;
  membership.tenant_id = kTenant;
  membership.role = core::AccountRole::Admin;
  admin.memberships = {membership};
  auto context = api::new_query_context(std::move(state), std::move(admin), kTenant, "bench", nullptr, {},
                                        query::ClockTexts{"2024-03-05T00:00:00", "2024-03-05T12:00:00"});
  auto request = std::make_shared<query::DatasetReadRequest>();
  request->stored_columns = column_names();
  request->view_handle = kDataset;
  auto builder = std::make_shared<query::ScanRowBuilder>();
  for (std::size_t c = 0; c < kColumns; ++c) builder->needed.push_back(c);
  builder->width = kColumns;
  request->row_builder = builder;
  auto read = run_until_answered(io, context->read_dataset_rows(request));
  if (!read) {
    std::fprintf(stderr, "read_dataset_rows: %s\n", read.error().message.c_str());
    std::abort();
  }
  return std::move(read->rows);
}

// ---- The reference ----

std::vector<query::Row> scan_directly() {
  boost::asio::io_context io;
  auto engine = fresh_engine();
  auto view = run_until_answered(io, engine::open_dataset_view(engine::ReadScope::for_request(), std::nullopt, engine,
                                                               kTenant, kDataset));
  if (!view) std::abort();
  std::vector<std::pair<std::uint32_t, formula::FormulaType>> fields;
  for (const core::FieldDef& f : (*view)->schema->fields) fields.emplace_back(f.field_id, api::field_formula_type(f.type));
  std::vector<query::Row> rows;
  rows.reserve(kRows);
  std::uint64_t after = 0;
  for (;;) {
    auto page = run_until_answered(io, engine::scan_version_rows(**view, after, kChunkRows, nullptr, false, nullptr));
    if (!page) std::abort();
    for (const core::Record& record : page->rows) {
      query::Row row(fields.size());
      for (std::size_t c = 0; c < fields.size(); ++c) {
        const auto cell = record.fields.find(fields[c].first);
        if (cell == record.fields.end()) continue;
        formula::CellView seen;
        if (const auto text = cell->second.if_text()) {
          seen.v = *text;
        } else if (const auto number = cell->second.as_f64()) {
          seen.v = *number;
        } else if (const bool* truth = cell->second.if_bool()) {
          seen.v = *truth;
        }
        row[c] = formula::cell_to_formula_value(seen, fields[c].second);
      }
      rows.push_back(std::move(row));
    }
    if (!page->next) break;
    after = *page->next;
  }
  return rows;
}

// ---- The pair ----

bench::PairRow g_row{"QueryContext::read_dataset_rows vs open_dataset_view + scan_version_rows + cells to values"};

void BM_WorkbenchRead(benchmark::State& state) {
  // The two sides must agree on every row, or the figures compare different work.
  if (read_through_host() != scan_directly()) {
    std::fprintf(stderr, "the host and the direct scan read different rows\n");
    std::abort();
  }
  // Bytes stand for rows here: the figures are millions of rows per second.
  bench::run_pair_turns(
      state, CLOCK_PROCESS_CPUTIME_ID, g_row, kRows,
      [] {
        if (read_through_host().size() != kRows) std::abort();
      },
      [] {
        if (scan_directly().size() != kRows) std::abort();
      });
}

BENCHMARK(BM_WorkbenchRead)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);

void print_summary() {
  if (g_row.ours_mbps == 0) return;
  std::printf("\n%zu rows x %zu fields, chunks of %zu, every pass on an engine with empty caches\n", kRows, kColumns,
              kChunkRows);
  std::printf("%-80s %9s %9s %7s\n", "pair (million rows/s, median of turns)", "ours", "reference", "ratio");
  std::printf("%-80s %9.2f %9.2f %7.2f\n", g_row.what, g_row.ours_mbps, g_row.reference_mbps,
              g_row.ours_mbps / g_row.reference_mbps);
  std::printf("goal: ratio at least 0.90 (the host at most 10%% slower)\n");
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_paired_benchmarks(argc, argv, print_summary); }
