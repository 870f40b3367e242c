// Removing one snapshot date end to end: DELETE /v1/datasets/{id}/snapshots/{key} over loopback to
// the API's own server with the launch key, on a stored snapshot dataset (a folder on disk) of 50
// dates x 100,000 rows (5,000,000 rows), one date per turn; once on a dataset whose generation holds
// the snapshot column's index (the column was set before the import) and once on one whose
// generation does not (set after), so the rows are found from the postings or by a walk of every
// row. Against a Workbench DELETE of the same date's rows on an identical copy of each (POST
// /v1/query), turn by turn in one run over one engine; one Workbench statement changes at most
// 10,000 rows, so its DELETE is one script of ten statements, each a batch of the date's rows.
//
// Each turn removes another date, so every timed removal takes 100,000 rows out of a dataset that
// still holds most of its rows; the route and the Workbench must remove the same count.
//
// Goal: removal / Workbench DELETE at most 1, with and without the index.
// Rerun: build/release/bench/snapshot_removal_bench (TABRIX_BENCH_DIR picks the disk).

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
#include "tabrix-testing/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 7;
constexpr std::int64_t kDates = 50;
constexpr std::uint64_t kRowsPerDate = 100'000;
constexpr int kTurns = 5;
// The most rows one Workbench statement changes: its DELETE of a date is one statement per batch
// of that many rows, all in one script.
constexpr std::uint64_t kWorkbenchChanges = 10'000;

using bench::date_text;
using bench::fail;
using bench::seconds_since;

bool set_snapshot_column(asio::io_context& io, const std::shared_ptr<engine::Engine>& engine, std::uint64_t dataset) {
  return bench::set_snapshot_column(io, engine, kWorkspace, dataset);
}

// A snapshot dataset as appended day after day: the rows of each date together, oldest first.
// `indexed`: the snapshot column is set before the import, which then writes its index; else
// after, and the generation has none.
std::optional<std::uint64_t> store_snapshots(asio::io_context& io, const std::shared_ptr<engine::Engine>& engine,
                                             std::string name, std::int64_t first, bool indexed) {
  core::DatasetInput input;
  input.name = std::move(name);
  input.fields = {{"Taken", core::FieldType::Date},
                  {"Item", core::FieldType::Text},
                  {"Stock", core::FieldType::Number},
                  {"Batch", core::FieldType::Number}};
  std::string taken;
  std::int64_t taken_day = first - 1;
  const auto row_of = [&](std::uint64_t i) {
    const std::int64_t day = first + static_cast<std::int64_t>(i / kRowsPerDate);
    if (day != taken_day) {
      taken = date_text(day);
      taken_day = day;
    }
    return core::json::Object{{"Taken", core::json::Value(taken)},
                              {"Item", core::json::Value(fmt::format("item {}", i % 1000))},
                              {"Stock", core::json::Value(static_cast<double>(i % 97))},
                              {"Batch", core::json::Value(static_cast<double>(i % kRowsPerDate / kWorkbenchChanges))}};
  };
  const auto prepare = [&](std::uint64_t dataset) { return !indexed || set_snapshot_column(io, engine, dataset); };
  auto stored = bench::store_imported_dataset(io, *engine, kWorkspace, std::move(input),
                                              static_cast<std::uint64_t>(kDates) * kRowsPerDate, row_of, prepare);
  if (stored && !indexed && !set_snapshot_column(io, engine, *stored)) return std::nullopt;
  return stored;
}

core::test::HttpRequest json_request(std::string method, const std::string& target, const std::string& key,
                                     std::string body) {
  return {std::move(method), target, {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
          std::move(body)};
}

}  // namespace

int main() {
  // The reference's ten statements of 10,000 rows each run as one script: on 5,000,000 rows it
  // needs longer than a Workbench script's default limit, and a script cut short removes less.
  api::ServerSettings settings = api::default_server_settings();
  settings.query.workbench_time_limit = std::chrono::hours(1);
  bench::ApiBenchLibrary library("snapshot-removal-bench-", settings);
  asio::io_context& io = library.io;
  api::ApiState& state = library.state;
  const std::shared_ptr<engine::Engine> engine = state.engine;
  const std::int64_t first = engine::utc_now(*engine).wall().days() - kDates;

  std::fprintf(stderr, "storing 4 datasets of %lld dates x %llu rows...\n", static_cast<long long>(kDates),
               static_cast<unsigned long long>(kRowsPerDate));
  const auto indexed = store_snapshots(io, engine, "Indexed", first, true);
  const auto indexed_copy = store_snapshots(io, engine, "IndexedCopy", first, true);
  const auto walked = store_snapshots(io, engine, "Walked", first, false);
  const auto walked_copy = store_snapshots(io, engine, "WalkedCopy", first, false);
  if (!indexed || !indexed_copy || !walked || !walked_copy) return fail("the import failed");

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

  const std::string removed = fmt::format(R"({{"removed":{}}})", kRowsPerDate);
  const auto remove = [&](std::uint64_t dataset, const std::string& date) {
    return exchange(json_request("DELETE", fmt::format("/v1/datasets/{}/snapshots/{}?owner={}", dataset, date, kWorkspace),
                                 key, ""));
  };
  const auto workbench_delete = [&](const std::string& name, const std::string& date) {
    std::string script;
    for (std::uint64_t batch = 0; batch < kRowsPerDate / kWorkbenchChanges; ++batch)
      script += fmt::format(R"(DELETE FROM [{}] WHERE [Taken] = '{}' AND [Batch] = {}\n)", name, date, batch);
    return exchange(json_request("POST", fmt::format("/v1/query?owner={}", kWorkspace), key,
                                 fmt::format(R"({{"sessionId":"{}","text":"{}"}})", session, script)));
  };
  const auto count_of = [&](const std::string& name) {
    const std::string all = exchange(json_request(
        "POST", fmt::format("/v1/query?owner={}", kWorkspace), key,
        fmt::format(R"({{"sessionId":"{}","text":"SELECT COUNT(*) AS [n] FROM [{}]"}})", session, name)));
    std::smatch n;
    return std::regex_search(all, n, std::regex(R"re(\n\[([0-9.]+)\])re")) ? n[1].str() : all;
  };
  const auto checked = [&](const std::string& answer, bool route) {
    if (route ? answer != removed
              : (answer.find(R"({"event":"done")") == std::string::npos ||
                 answer.find(R"({"event":"error")") != std::string::npos))
      std::fprintf(stderr, "unexpected answer: %s\n", answer.substr(0, 600).c_str());
  };

  const std::string load_before = bench::load_average();
  std::vector<double> indexed_s, walked_s, delete_indexed_s, delete_walked_s;
  const auto timed = [](std::vector<double>& into, const auto& work) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = work();
    into.push_back(seconds_since(start));
    return answer;
  };
  // The first turn is untimed: it warms the chunks and the session alike for both sides.
  for (int turn = 0; turn <= kTurns; ++turn) {
    const std::string date = date_text(first + turn * (kDates / (kTurns + 1)));
    std::vector<double> scratch;
    const bool warm = turn == 0;
    checked(timed(warm ? scratch : indexed_s, [&] { return remove(*indexed, date); }), true);
    checked(timed(warm ? scratch : delete_indexed_s, [&] { return workbench_delete("IndexedCopy", date); }), false);
    checked(timed(warm ? scratch : walked_s, [&] { return remove(*walked, date); }), true);
    checked(timed(warm ? scratch : delete_walked_s, [&] { return workbench_delete("WalkedCopy", date); }), false);
  }
  const std::string load_after = bench::load_average();

  const double with_index = bench::median_turn(indexed_s), without_index = bench::median_turn(walked_s);
  const double delete_with = bench::median_turn(delete_indexed_s), delete_without = bench::median_turn(delete_walked_s);
  std::printf("load before: %s\nload after:  %s\n", load_before.c_str(), load_after.c_str());
  std::printf("%lld snapshot dates x %llu rows, one date removed per turn, medians of %d turns\n",
              static_cast<long long>(kDates), static_cast<unsigned long long>(kRowsPerDate), kTurns);
  std::printf("DELETE snapshots/{key} over HTTP, the column indexed:   %8.1f ms\n", with_index * 1e3);
  std::printf("Workbench DELETE of the date (POST /v1/query):          %8.1f ms\n", delete_with * 1e3);
  std::printf("ratio removal / Workbench DELETE, indexed: %.3f (goal: at most 1)\n", with_index / delete_with);
  std::printf("DELETE snapshots/{key} over HTTP, no index (a walk):    %8.1f ms\n", without_index * 1e3);
  std::printf("Workbench DELETE of the date (POST /v1/query):          %8.1f ms\n", delete_without * 1e3);
  std::printf("ratio removal / Workbench DELETE, no index: %.3f (goal: at most 1)\n", without_index / delete_without);
  // Printed after the times: a Workbench script that ran out of time removes less, and says so.
  const std::string left = std::to_string((kDates - kTurns - 1) * static_cast<std::int64_t>(kRowsPerDate));
  for (const char* name : {"Indexed", "IndexedCopy", "Walked", "WalkedCopy"}) {
    const std::string n = count_of(name);
    if (n != left && n != left + ".0") return fail(fmt::format("{} holds {} rows, not {}", name, n, left));
  }
  return 0;
}
