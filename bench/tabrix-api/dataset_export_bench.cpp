// GET /v1/datasets/{id}/export of a stored dataset of 1,000,000 rows x 10 columns (five texts,
// five numbers) imported through the engine's import onto the shared file store, received by curl
// into /dev/null over the API's server (the launch key, the route check, the route steps, the
// per-page checks, the row form, chunked HTTP), against `engine::query_dataset_rows` paging the same
// stored dataset by 5,000 in process over a view opened once (the reference: the rows read, no
// bytes written). Both run in the same process over the same engine, after one untimed pass that
// leaves the engine's caches and the page cache as a long export finds them, in three turns each
// (the best of each counts). Prints the rows per
// second of both and the ratio (goal: the export at least 70% of the in-process rate), and the
// latency of one 10,000-row GET /v1/datasets/{id}/records page over HTTP (curl, median and worst
// of a few).

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_api_library.hpp"
#include "curl_run.hpp"
#include "http_bench_support.hpp"
#include "imported_dataset.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/random.hpp"
#include "run_awaitable.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"
#include "tabrix-engine/views/views.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;
using bench::seconds_since;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kRows = 1'000'000;
constexpr std::uint64_t kPage = 5'000;
constexpr int kRecordsPages = 9;
constexpr int kTurns = 3;

/// Rows of every page of the current version, paged by `kPage` over one view; nothing on an error.
std::optional<std::uint64_t> page_in_process(asio::io_context& io, const std::shared_ptr<engine::Engine>& engine,
                                             std::uint64_t dataset) {
  auto view = run_until_answered(
      io, engine::open_dataset_view(engine::ReadScope::for_request(), std::nullopt, engine, kWorkspace, dataset));
  if (!view) return std::nullopt;
  std::uint64_t rows = 0;
  std::uint64_t cursor = 0;
  const core::RowFilter all = core::AllRows{};
  const std::optional<engine::FieldValues> no_values;
  for (;;) {
    auto page = run_until_answered(io, engine::query_dataset_rows(**view, all, cursor, kPage, no_values));
    if (!page) return std::nullopt;
    rows += page->rows.size();
    if (!page->next_cursor) return rows;
    cursor = *page->next_cursor;
  }
}

}  // namespace

int main() {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) return fail("curl is missing");
  bench::ApiBenchLibrary library("dataset-export-bench-", api::default_server_settings(), 4);
  asio::io_context& io = library.io;
  api::ApiState& state = library.state;
  core::Principal owner = bench::bench_owner(kWorkspace);
  owner.iat = 0;
  owner.exp = std::int64_t{1} << 40;

  std::fprintf(stderr, "importing %llu rows...\n", static_cast<unsigned long long>(kRows));
  const auto import_start = std::chrono::steady_clock::now();
  const auto dataset = bench::store_export_dataset(io, *state.engine, kWorkspace, kRows);
  if (!dataset) return fail("the import failed");
  const double import_seconds = seconds_since(import_start);

  auto server = library.serve(owner);
  if (!server) return fail(server.error());
  const std::string& key = (*server)->key();
  const std::string export_target = fmt::format("/v1/datasets/{}/export?owner={}", *dataset, kWorkspace);

  // One untimed pass of each, then the timed ones.
  const auto warm = bench::curl_get((*server)->port(), export_target, key, false);
  if (!warm || warm->printed.rfind("200 ", 0) != 0) return fail("the export failed: " + (warm ? warm->printed : ""));
  if (page_in_process(io, state.engine, *dataset) != kRows) return fail("the in-process paging failed");

  // The best of a few turns of each, taken in turn, so that a busy moment of the machine falls on
  // one turn rather than on one side.
  double reference_seconds = 1e9;
  std::optional<bench::CurlRun> exported;
  for (int turn = 0; turn < kTurns; ++turn) {
    const auto reference_start = std::chrono::steady_clock::now();
    if (page_in_process(io, state.engine, *dataset) != kRows) return fail("the in-process paging failed");
    reference_seconds = std::min(reference_seconds, seconds_since(reference_start));
    const auto run = bench::curl_get((*server)->port(), export_target, key, false);
    if (!run || run->printed.rfind("200 ", 0) != 0) return fail("the export failed");
    if (!exported || run->seconds < exported->seconds) exported = run;
  }

  std::vector<double> page_ms;
  std::string records_status;
  for (int i = 0; i < kRecordsPages; ++i) {
    const auto page = bench::curl_get((*server)->port(),
                           fmt::format("/v1/datasets/{}/records?owner={}&limit=10000&cursor={}", *dataset, kWorkspace,
                                       1 + static_cast<std::uint64_t>(i) * 100'000),
                           key, false);
    if (!page) return fail("the records page failed");
    records_status = page->printed;
    page_ms.push_back(page->seconds * 1000.0);
  }
  std::sort(page_ms.begin(), page_ms.end());
  server->reset();

  const double reference_rate = static_cast<double>(kRows) / reference_seconds;
  const double export_rate = static_cast<double>(kRows) / exported->seconds;
  std::printf("dataset export, %llu stored rows x 10 columns (imported in %.1f s)\n",
              static_cast<unsigned long long>(kRows), import_seconds);
  std::printf("in process, query_dataset_rows by %llu  %12.0f rows/s  (%.3f s)\n",
              static_cast<unsigned long long>(kPage), reference_rate, reference_seconds);
  std::printf("GET export through curl -N          %12.0f rows/s  (%.3f s, status and bytes: %s)\n", export_rate,
              exported->seconds, exported->printed.c_str());
  std::printf("ratio %.1f%% of the in-process rate (goal >= 70%%)\n", 100.0 * export_rate / reference_rate);
  std::printf("GET records, limit 10000, through curl: median %.1f ms, worst %.1f ms of %d (last status and bytes: %s)\n",
              page_ms[page_ms.size() / 2], page_ms.back(), kRecordsPages, records_status.c_str());
  return 0;
}
