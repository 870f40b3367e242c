// GET /v1/reports/{id} of a report binding 30 datasets of one workspace, with warm caches: 20 stored
// datasets of 1,000 imported rows and 10 read-through ones whose latest version holds a stored live
// result, the report saved through the engine. Through the API's server (authentication with the
// launch key, the route check, the permit, the access check, the handler, the answer's bytes)
// measured by wrk, beside what the handler cannot do without, called in process in the same run:
// the report's current version read and the reader's view built from it, its answer written out as
// the server would; one request after another (the reference of the ratio) and 32 at a time on one
// thread (the load wrk puts on the server). Prints both rates, the ratio (goal: over HTTP at least
// 80% of the in-process rate), the p99 of each, the store reads per view in each run and the
// machine's load around the run. Without wrk an in-process client loop over keep-alive connections
// measures the server.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_api_library.hpp"
#include "http_bench_support.hpp"
#include "imported_dataset.hpp"
#include "in_process_load.hpp"
#include "platform/blocking_pool.hpp"
#include "run_awaitable.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "routes/api_route.hpp"
#include "routes/reports/view.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-store/json_document.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 7;
constexpr int kStoredDatasets = 20;
constexpr int kLiveDatasets = 10;
constexpr std::uint64_t kRows = 1'000;
constexpr int kCallers = 32;
constexpr int kInProcessSeconds = 3;
constexpr int kWrkSeconds = 10;

// A dataset of `rows` rows: a region, an amount and a day.
std::optional<std::uint64_t> store_dataset(asio::io_context& io, engine::Engine& engine, const std::string& name) {
  core::DatasetInput input;
  input.name = name;
  input.fields = {{"Region", core::FieldType::Text}, {"Amount", core::FieldType::Number}, {"Day", core::FieldType::Date}};
  static constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};
  return bench::store_imported_dataset(io, engine, kWorkspace, std::move(input), kRows, [](std::uint64_t i) {
    return core::json::Object{{"Region", core::json::Value(kRegions[i % 5])},
                              {"Amount", core::json::Value(static_cast<double>(i % 1'000) / 4.0)},
                              {"Day", core::json::Value(fmt::format("2024-{:02}-{:02}T00:00:00", 1 + i % 12, 1 + i % 28))}};
  });
}

// Turns `dataset` into a read-through dataset fed by a query, whose latest version holds the live
// result of run `run` over the stored rows' files, as the query side stores one.
asio::awaitable<std::expected<void, std::string>> store_live_result(const store::DocumentStore& documents,
                                                                    std::uint64_t dataset, std::uint64_t run) {
  const auto failed = [&](const char* what) { return std::unexpected(fmt::format("dataset {}: {}", dataset, what)); };
  auto schema = co_await store::get_json<core::DatasetSchema>(documents, engine::dataset_schema_path(kWorkspace, dataset));
  if (!schema || !*schema) co_return failed("no schema");
  core::DatasetSchema bound = (*schema)->document;
  bound.binding.mode = core::BindingMode::ReadThrough;
  bound.binding.source = core::QuerySource{};
  if (!co_await store::put_json(documents, engine::dataset_schema_path(kWorkspace, dataset), bound))
    co_return failed("schema not written");
  auto pins = co_await store::get_json<core::Pins>(documents, engine::dataset_pins_path(kWorkspace, dataset));
  if (!pins || !*pins) co_return failed("no pins");
  core::Pins kept = (*pins)->document;
  auto stored = co_await store::get_json<core::DatasetManifest>(
      documents, engine::dataset_manifest_path(kWorkspace, dataset, kept.current));
  if (!stored || !*stored) co_return failed("no manifest");
  core::DatasetManifest result = (*stored)->document;
  result.version = kept.next_version;
  result.expires_at.reset();
  result.origin = core::manifest_origin::LiveResult{run, "q", "v"};
  if (!co_await store::put_json(documents, engine::dataset_manifest_path(kWorkspace, dataset, result.version), result))
    co_return failed("live result not written");
  kept.latest = result.version;
  kept.runs[std::to_string(run)] = result.version;
  kept.next_version = result.version + 1;
  if (!co_await store::put_json(documents, engine::dataset_pins_path(kWorkspace, dataset), kept))
    co_return failed("pins not written");
  co_return std::expected<void, std::string>{};
}

// The workspace: the datasets, the live results and the report binding them all; its id.
std::expected<std::uint64_t, std::string> build_workspace(asio::io_context& io, api::ApiState& state) {
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kStoredDatasets + kLiveDatasets; ++i) {
    const bool live = i >= kStoredDatasets;
    auto id = store_dataset(io, *state.engine, live ? fmt::format("Live {}", i) : fmt::format("Stored {}", i));
    if (!id) return std::unexpected(fmt::format("dataset {} was not stored", i));
    if (live) {
      auto made = run_until_answered(io, store_live_result(state.engine->store(), *id, 100 + *id));
      if (!made) return std::unexpected(made.error());
    }
    ids.push_back(*id);
  }
  core::json::Array listed;
  for (const std::uint64_t id : ids)
    listed.push_back(core::json::Value(core::json::Object{{"datasetId", core::json::Value(id)},
                                                          {"datasetName", core::json::Value(fmt::format("D{}", id))}}));
  core::json::Value definition(core::json::Object{{"reportName", core::json::Value("Board")},
                                                  {"datasets", core::json::Value(std::move(listed))}});
  auto saved = run_until_answered(
      io, engine::save_report(*state.engine, kWorkspace, 0, 0, 1, std::nullopt, std::move(definition)));
  if (!saved) return std::unexpected(saved.error().to_string());
  return saved->manifest.report_id;
}

// What the route's handler does once the request is taken and allowed: the report's current
// version, the reader's view of it, the answer.
asio::awaitable<api::http::Response> view_answer(const api::ApiState& state, const core::Principal& person,
                                                 std::uint64_t report) {
  auto version = co_await engine::load_current_report(state.engine->store(), kWorkspace, report);
  if (!version) co_return api::api_error_response(api::api_error_from_engine(std::move(version.error())));
  co_return api::operation_response(co_await api::build_report_view(*version, state, person, kWorkspace));
}

}  // namespace

int main() {
  std::shared_ptr<bench::CountingStore> counting;
  bench::ApiBenchLibrary library("report-view-bench-", api::default_server_settings(), 4, [&](auto files) {
    return counting = std::make_shared<bench::CountingStore>(std::move(files));
  });
  asio::io_context& io = library.io;

  // The workspace is written by one state and read by another, so that no cache of the writer
  // holds a document the fixture wrote past the engine.
  std::uint64_t report = 0;
  {
    api::ApiState writer = library.new_state();
    auto built = build_workspace(io, writer);
    api::clear_live_runner(writer);
    if (!built) return fail(built.error());
    report = *built;
  }
  api::ApiState& state = library.state;
  const core::Principal owner = bench::bench_owner(kWorkspace);
  // Warm: the first views read everything and note the opening; the answer is then steady.
  for (int i = 0; i < 3; ++i) run_until_answered(io, view_answer(state, owner, report));
  const api::http::Response first = run_until_answered(io, view_answer(state, owner, report));
  if (first.status != 200) return fail(fmt::format("the view answered {} {}", first.status, first.body));
  if (first.body.find("\"missing\"") != std::string::npos) return fail("a dataset is missing: " + first.body);
  std::size_t live_entries = 0;
  for (std::size_t at = 0; (at = first.body.find("\"live\":{\"version\"", at)) != std::string::npos; ++at) ++live_entries;
  if (live_entries != static_cast<std::size_t>(kLiveDatasets)) return fail("the read-through datasets show no live result: " + first.body);

  const auto call = [&] { return view_answer(state, owner, report); };
  const auto same_answer = [&](const api::http::Response& answer) { return answer.body == first.body; };
  const bench::InProcessRun one_by_one = bench::in_process_load(io, *counting, 1, kInProcessSeconds, call, same_answer);
  const bench::InProcessRun at_once =
      bench::in_process_load(io, *counting, kCallers, kInProcessSeconds, call, same_answer);
  if (one_by_one.changed || at_once.changed) return fail("the in-process answer changed");
  const bench::Measure& in_process = one_by_one.measure;
  const bench::Measure& in_process_32 = at_once.measure;

  // Over HTTP: the same state behind the API's server, asked with the desktop's launch key.
  auto server = library.serve(owner);
  if (!server) return fail(server.error());
  const bench::Probe probe{fmt::format("/v1/reports/{}?owner={}", report, kWorkspace),
                           {{"Authorization", "Bearer " + (*server)->key()}}};
  const std::string raw = bench::raw_answer((*server)->port(), probe);
  const bool same = raw.starts_with("HTTP/1.1 200") && raw.size() >= first.body.size() &&
                    raw.compare(raw.size() - first.body.size(), first.body.size(), first.body) == 0;
  if (!same) std::fprintf(stderr, "the server answered:\n%s\n", raw.c_str());
  const bool by_wrk = bench::have_wrk();
  const std::string load_before = bench::load_average();
  const std::uint64_t reads_http = counting->reads.load();
  const auto over_http =
      by_wrk ? bench::wrk((*server)->port(), probe, kWrkSeconds) : bench::client_loop((*server)->port(), probe);
  const std::uint64_t http_reads = counting->reads.load() - reads_http;
  const std::string load_after = bench::load_average();
  server->reset();

  std::printf("GET /v1/reports/%llu, %d stored datasets of %llu rows and %d read-through ones with a stored live "
              "result, warm caches (%zu-byte answer)\n",
              static_cast<unsigned long long>(report), kStoredDatasets, static_cast<unsigned long long>(kRows),
              kLiveDatasets, first.body.size());
  std::printf("the server answers the bytes the handler builds in process: %s\n", same ? "yes" : "NO");
  const std::string measured_by = by_wrk ? fmt::format("wrk -t2 -c32 -d{}s", kWrkSeconds)
                                         : std::string("an in-process client loop (wrk is missing)");
  std::printf("HTTP measured by %s; load before %s, after %s\n", measured_by.c_str(), load_before.c_str(),
              load_after.c_str());
  if (!over_http) return fail("wrk failed");
  std::printf("in process, one at a time   %10.1f req/s  p99 %8.3f ms  %8.1f store reads per view\n",
              in_process.requests_per_second, in_process.p99_ms, one_by_one.store_reads_per_call);
  std::printf("in process, 32 at a time    %10.1f req/s  p99 %8.3f ms  %8.1f store reads per view\n",
              in_process_32.requests_per_second, in_process_32.p99_ms, at_once.store_reads_per_call);
  std::printf("over HTTP                   %10.1f req/s  p99 %8.3f ms  %8.0f store reads in all\n",
              over_http->requests_per_second, over_http->p99_ms, static_cast<double>(http_reads));
  std::printf("ratio %.1f%% of the in-process rate (goal >= 80%%); %.1f%% of the rate 32 at a time\n",
              100.0 * over_http->requests_per_second / in_process.requests_per_second,
              100.0 * over_http->requests_per_second / in_process_32.requests_per_second);
  return same ? 0 : 1;
}
