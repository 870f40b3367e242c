// GET /v1/datasets/{id}/profile of a stored dataset of 2,000,000 rows x 10 columns (four texts,
// four numbers, a date and a whole-number id) imported through the engine's import onto the shared
// file store, received by curl over the API's server (the launch key, the route check, the
// profile's access steps, the read, every row into the profile builder, the answer), against a
// plain scan of the same rows by the same dataset reads in the same process (a query context's
// `read_dataset_rows` of every column into a sink that only counts the rows: no profiling).
//
// Both run over the same engine after one untimed pass each, so that both find the chunk columns
// the engine holds as a repeated profile does; the profile cache is emptied before each request,
// so every request reads and profiles every row. Three turns of each, taken in turn; the best of
// each counts. Prints both times and the ratio profile / scan (goal: at most 3).

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench_api_library.hpp"
#include "curl_run.hpp"
#include "imported_dataset.hpp"
#include "platform/blocking_pool.hpp"
#include "run_awaitable.hpp"
#include "profile/profile_cache.hpp"
#include "query/context.hpp"
#include "query/workbench_run.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-query/select/rows/row_sink.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;
using bench::seconds_since;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kRows = 2'000'000;
constexpr int kTurns = 3;
constexpr double kGoal = 3.0;

std::optional<std::uint64_t> seed(asio::io_context& io, engine::Engine& engine) {
  core::DatasetInput input;
  input.name = "Orders";
  using core::FieldType;
  input.fields = {{"Order Id", FieldType::Number}, {"Region", FieldType::Text},  {"Product", FieldType::Text},
                  {"Customer", FieldType::Text},   {"Note", FieldType::Text},    {"Amount", FieldType::Number},
                  {"Quantity", FieldType::Number}, {"Price", FieldType::Number}, {"Discount", FieldType::Number},
                  {"Day", FieldType::Date}};
  static constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};
  static constexpr const char* kProducts[] = {"Chai", "Chang", "Aniseed Syrup", "Tofu", "Konbu", "Pavlova"};
  return bench::store_imported_dataset(io, engine, kWorkspace, std::move(input), kRows, [](std::uint64_t i) {
    const std::uint64_t r = (i + 1) * 0x9E3779B97F4A7C15ull;
    core::json::Object row;
    row.insert("Order Id", core::json::Value(static_cast<double>(i + 1)));
    row.insert("Region", core::json::Value(kRegions[r % 5]));
    row.insert("Product", core::json::Value(kProducts[(r >> 8) % 6]));
    row.insert("Customer", core::json::Value(fmt::format("C{:06}", (r >> 12) % 100'000)));
    row.insert("Note", core::json::Value(fmt::format("order {} of week {}", i, (r >> 50) % 52)));
    row.insert("Amount", core::json::Value(static_cast<double>((r >> 16) % 1'000'000) / 100.0));
    row.insert("Quantity", core::json::Value(static_cast<double>((r >> 40) % 500)));
    row.insert("Price", core::json::Value(static_cast<double>((r >> 24) % 10'000) / 10.0));
    row.insert("Discount", core::json::Value(static_cast<double>((r >> 34) % 30) / 100.0));
    if (i % 17 != 0)
      row.insert("Day", core::json::Value(fmt::format("2024-{:02}-{:02}", 1 + (r >> 20) % 12, 1 + (r >> 28) % 28)));
    return row;
  });
}

// Counts the rows it is handed; nothing else.
class CountingSink final : public query::RowSink {
 public:
  std::expected<void, query::QueryError> add(std::span<const formula::FormulaValue>) override {
    ++rows;
    return {};
  }
  std::expected<void, query::QueryError> add_columns(const query::ColumnRun& run) override {
    rows += run.end - run.begin;
    return {};
  }
  std::uint64_t rows = 0;
};

// The plain scan: the dataset resolved in a query context as the profile resolves it, and every
// stored column read through the context's dataset reads into the counting sink.
std::optional<std::uint64_t> plain_scan(asio::io_context& io, const api::ApiState& state, const core::Principal& owner,
                                        std::uint64_t dataset) {
  auto context = api::new_query_context(api::clone_api_state(state), owner, kWorkspace, std::string(),
                                        std::make_shared<std::atomic<bool>>(false), query::QueryLimits{},
                                        query::ClockTexts{"2024-03-05T00:00:00", "2024-03-05T12:00:00"}, state.clock);
  auto view = run_until_answered(io, api::resolve_query_dataset(*context, dataset));
  if (!view) return std::nullopt;
  CountingSink sink;
  auto builder = std::make_shared<query::ScanRowBuilder>();
  auto request = std::make_shared<query::DatasetReadRequest>();
  for (std::size_t p = 0; p < view->stored_columns.size(); ++p) {
    builder->needed.push_back(p);
    request->stored_columns.push_back(view->stored_columns[p].name);
  }
  builder->width = view->stored_columns.size();
  builder->filter.clock = context->clock_texts();
  builder->feed = std::make_shared<query::ScanFeed>(sink);
  request->view_handle = view->handle;
  request->row_builder = std::move(builder);
  auto read = run_until_answered(io, context->read_dataset_rows(std::move(request)));
  if (!read) return std::nullopt;
  return sink.rows;
}

}  // namespace

int main() {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) return fail("curl is missing");
  bench::ApiBenchLibrary library("profile-bench-", api::default_server_settings(), 4);
  asio::io_context& io = library.io;
  api::ApiState& state = library.state;
  core::Principal owner = bench::bench_owner(kWorkspace);
  owner.iat = 0;
  owner.exp = std::int64_t{1} << 40;

  std::fprintf(stderr, "importing %llu rows...\n", static_cast<unsigned long long>(kRows));
  const auto import_start = std::chrono::steady_clock::now();
  const auto dataset = seed(io, *state.engine);
  if (!dataset) return fail("the import failed");
  const double import_seconds = seconds_since(import_start);

  auto server = library.serve(owner);
  if (!server) return fail(server.error());
  const std::string& key = (*server)->key();
  const std::string target = fmt::format("/v1/datasets/{}/profile?owner={}", *dataset, kWorkspace);
  const std::string expected_count = fmt::format(R"("recordCount":{},"approximate":true,)", kRows);

  const auto profile_once = [&]() -> std::optional<bench::CurlRun> {
    state.profiles->forget_tenant_profiles(kWorkspace);
    auto run = bench::curl_get((*server)->port(), target, key, true);
    if (!run || run->printed.rfind("200 ", 0) != 0 || run->body.find(expected_count) == std::string::npos) return std::nullopt;
    return run;
  };

  // One untimed pass of each, then the timed ones in turn.
  const auto warm = profile_once();
  if (!warm) return fail("the profile failed");
  if (plain_scan(io, state, owner, *dataset) != kRows) return fail("the plain scan failed");
  double scan_seconds = 1e9;
  double profile_seconds = 1e9;
  for (int turn = 0; turn < kTurns; ++turn) {
    const auto scan_start = std::chrono::steady_clock::now();
    if (plain_scan(io, state, owner, *dataset) != kRows) return fail("the plain scan failed");
    scan_seconds = std::min(scan_seconds, seconds_since(scan_start));
    const auto run = profile_once();
    if (!run) return fail("the profile failed");
    profile_seconds = std::min(profile_seconds, run->seconds);
  }
  server->reset();

  std::printf("dataset profile, %llu stored rows x 10 columns (imported in %.1f s)\n",
              static_cast<unsigned long long>(kRows), import_seconds);
  std::printf("plain scan, read_dataset_rows into a counting sink  %.3f s\n", scan_seconds);
  std::printf("GET profile through curl                           %.3f s (%zu bytes)\n", profile_seconds,
              warm->body.size());
  std::printf("ratio profile / scan %.2fx (goal <= %.0fx)\n", profile_seconds / scan_seconds, kGoal);
  return 0;
}
