// The rows-policy preview end to end: PUT /v1/datasets/{id}/rows-policy?preview=true of a
// retention rule, over loopback to the API's own server with the launch key, on a stored snapshot
// dataset (a folder on disk) of 3,650 daily snapshot dates × 1,000 rows that 50 saved report
// versions pin; once on a dataset whose generation holds the snapshot column's index (the column
// was set before the import) and once on one whose generation does not (set after), so the dates
// come from the postings or from a walk of every row. Against a Workbench GROUP BY count of the same
// column over the same dataset (POST /v1/query), turn by turn in one run over one engine, so both
// read warm chunks alike.
//
// The rule keeps the last year, then the 1st and the last day of each month, and drops what is
// older than eight years: most dates are removed, so the saved versions are read too. Both
// previews must answer the same body, with every saved version holding removed rows.
//
// Goal: preview / GROUP BY at most 1.5, with and without the index.
// Rerun: build/release/bench/rows_policy_bench (TABRIX_BENCH_DIR picks the disk).

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bench_api_library.hpp"
#include "http_bench_support.hpp"
#include "imported_dataset.hpp"
#include "platform/blocking_pool.hpp"
#include "run_awaitable.hpp"
#include "snapshot_bench.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/datasets/rows_policy.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-testing/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::int64_t kDates = 3'650;
constexpr std::uint64_t kRowsPerDate = 1'000;
constexpr int kSavedVersions = 50;
constexpr int kTurns = 5;
constexpr std::string_view kRule =
    R"({"snapshot":{"field":"Taken","retention":{"keepAll":{"count":1,"unit":"years"},)"
    R"("thenKeep":{"monthDays":[1,"last"]},"dropOlderThan":{"count":8,"unit":"years"}}}})";

using bench::date_text;
using bench::fail;
using bench::seconds_since;

bool set_snapshot_column(asio::io_context& io, const std::shared_ptr<engine::Engine>& engine, std::uint64_t dataset) {
  return bench::set_snapshot_column(io, engine, kWorkspace, dataset);
}

// A snapshot dataset as appended day after day: the rows of each date together, oldest first,
// the last date today. `indexed`: the snapshot column is set before the import, which then writes
// its index; else after, and the generation has none.
std::optional<std::uint64_t> store_snapshots(asio::io_context& io, const std::shared_ptr<engine::Engine>& engine,
                                             std::string name, std::int64_t today, bool indexed) {
  core::DatasetInput input;
  input.name = std::move(name);
  input.fields = {{"Taken", core::FieldType::Date}, {"Item", core::FieldType::Text}, {"Stock", core::FieldType::Number}};
  const std::int64_t first = today - kDates + 1;
  std::string taken;
  std::int64_t taken_day = first - 1;
  const auto row_of = [&](std::uint64_t i) {
    const std::int64_t day = first + static_cast<std::int64_t>(i / kRowsPerDate);
    if (day != taken_day) {
      taken = date_text(day);
      taken_day = day;
    }
    return core::json::Object{{"Taken", core::json::Value(taken)},
                              {"Item", core::json::Value(fmt::format("item {}", i % kRowsPerDate))},
                              {"Stock", core::json::Value(static_cast<double>(i % 97))}};
  };
  const auto prepare = [&](std::uint64_t dataset) { return !indexed || set_snapshot_column(io, engine, dataset); };
  auto stored = bench::store_imported_dataset(io, *engine, kWorkspace, std::move(input),
                                              static_cast<std::uint64_t>(kDates) * kRowsPerDate, row_of, prepare);
  if (stored && !indexed && !set_snapshot_column(io, engine, *stored)) return std::nullopt;
  return stored;
}

// A report over both datasets, saved `kSavedVersions` times: each saved version pins both.
bool save_versions(asio::io_context& io, engine::Engine& engine, std::uint64_t a, std::uint64_t b) {
  core::json::Value definition = core::json::Object{
      {"reportName", "Stock"},
      {"datasets", core::json::Array{core::json::Object{{"datasetId", a}}, core::json::Object{{"datasetId", b}}}}};
  auto report = run_until_answered(io, engine::save_report(engine, kWorkspace, 0, 0, 1, std::nullopt, std::move(definition)));
  if (!report) return false;
  for (int i = 0; i < kSavedVersions; ++i) {
    engine::SavedVersionRequest request;
    request.name = fmt::format("week {}", i);
    auto saved = run_until_answered(
        io, engine::create_saved_version(engine, kWorkspace, report->manifest.report_id, std::move(request), 1));
    if (!saved) {
      std::fprintf(stderr, "saved version: %s\n", saved.error().to_string().c_str());
      return false;
    }
  }
  return true;
}

core::test::HttpRequest json_request(std::string method, const std::string& target, const std::string& key,
                                     std::string body) {
  return {std::move(method), target, {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
          std::move(body)};
}

}  // namespace

int main() {
  bench::ApiBenchLibrary library("rows-policy-bench-");
  asio::io_context& io = library.io;
  api::ApiState& state = library.state;
  const std::shared_ptr<engine::Engine> engine = state.engine;
  const std::int64_t today = engine::utc_now(*engine).wall().days();

  std::fprintf(stderr, "storing 2 datasets of %lld dates x %llu rows...\n", static_cast<long long>(kDates),
               static_cast<unsigned long long>(kRowsPerDate));
  const auto indexed = store_snapshots(io, engine, "Indexed", today, true);
  const auto walked = store_snapshots(io, engine, "Walked", today, false);
  if (!indexed || !walked) return fail("the import failed");
  if (!save_versions(io, *engine, *indexed, *walked)) return fail("the saved versions could not be made");

  auto server = library.serve(bench::bench_owner(kWorkspace));
  if (!server) return fail(server.error());
  const std::string& key = (*server)->key();
  core::test::HttpClient client((*server)->port(), core::test::HttpClient::kNoWaitLimit);
  const auto exchange = [&](const core::test::HttpRequest& request) {
    auto answer = client.exchange(request);
    return answer ? std::move(answer->body) : std::string();
  };

  const std::string session_body =
      exchange(json_request("POST", fmt::format("/v1/query/sessions?owner={}", kWorkspace), key, ""));
  std::smatch id;
  if (!std::regex_search(session_body, id, std::regex(R"re("sessionId":"([^"]+)")re")))
    return fail("no session: " + session_body);
  const std::string session = id[1].str();

  const auto preview = [&](std::uint64_t dataset) {
    return exchange(json_request("PUT", fmt::format("/v1/datasets/{}/rows-policy?owner={}&preview=true", dataset, kWorkspace),
                                 key, std::string(kRule)));
  };
  const auto group_by = [&](const std::string& name) {
    return exchange(json_request(
        "POST", fmt::format("/v1/query?owner={}", kWorkspace), key,
        fmt::format(R"({{"sessionId":"{}","text":"SELECT [Taken], COUNT(*) AS [Rows] FROM [{}] GROUP BY [Taken]"}})",
                    session, name)));
  };

  // One untimed turn of each: the two previews agree, remove dates and count every saved version;
  // the scripts end with "done".
  const std::string first_indexed = preview(*indexed), first_walked = preview(*walked);
  const std::string holding = fmt::format(R"("savedVersionsHolding":{}}})", kSavedVersions);
  if (first_indexed != first_walked || first_indexed.find(R"("remove":[{"key")") == std::string::npos ||
      !first_indexed.ends_with(holding))
    return fail("the previews differ or hold nothing:\n" + first_indexed.substr(0, 400) + "\n---\n" +
                first_walked.substr(0, 400));
  for (const char* name : {"Indexed", "Walked"}) {
    const std::string all = group_by(name);
    if (all.find(R"({"event":"done")") == std::string::npos || all.find(R"({"event":"error")") != std::string::npos)
      return fail("the script failed: " + all.substr(all.size() - std::min<std::size_t>(all.size(), 600)));
  }

  const std::string load_before = bench::load_average();
  std::vector<double> indexed_s, walked_s, group_indexed_s, group_walked_s;
  const auto timed = [](std::vector<double>& into, const auto& work) {
    const auto start = std::chrono::steady_clock::now();
    (void)work();
    into.push_back(seconds_since(start));
  };
  for (int turn = 0; turn < kTurns; ++turn) {
    timed(indexed_s, [&] { return preview(*indexed); });
    timed(group_indexed_s, [&] { return group_by("Indexed"); });
    timed(walked_s, [&] { return preview(*walked); });
    timed(group_walked_s, [&] { return group_by("Walked"); });
  }
  const std::string load_after = bench::load_average();

  const double with_index = bench::median_turn(indexed_s), without_index = bench::median_turn(walked_s);
  const double group_with = bench::median_turn(group_indexed_s), group_without = bench::median_turn(group_walked_s);
  std::printf("load before: %s\nload after:  %s\n", load_before.c_str(), load_after.c_str());
  std::printf("%lld snapshot dates x %llu rows, %d saved versions, medians of %d turns\n",
              static_cast<long long>(kDates), static_cast<unsigned long long>(kRowsPerDate), kSavedVersions, kTurns);
  std::printf("rows-policy preview over HTTP, the column indexed:      %8.1f ms\n", with_index * 1e3);
  std::printf("GROUP BY count of the column (POST /v1/query):          %8.1f ms\n", group_with * 1e3);
  std::printf("ratio preview / GROUP BY, indexed: %.2f (goal: at most 1.5)\n", with_index / group_with);
  std::printf("rows-policy preview over HTTP, no index (a walk):       %8.1f ms\n", without_index * 1e3);
  std::printf("GROUP BY count of the column (POST /v1/query):          %8.1f ms\n", group_without * 1e3);
  std::printf("ratio preview / GROUP BY, no index: %.2f (goal: at most 1.5)\n", without_index / group_without);
  return 0;
}
