// GET /v1/datasets over a workspace of 2,000 stored datasets and 200 reports (each using ten of
// them), with warm caches: through the API's server (authentication with the launch key, the
// route check, the handler, the answer's bytes) measured by wrk, beside the same handler called in
// process in the same run, its answer written out as the server would: one request after another
// (the reference of the ratio) and 32 at a time on one thread (the load wrk puts on the server).
// Prints both rates, the ratio (goal: over HTTP at least 80% of the in-process rate) and the p99 of
// each, and the store reads per list in each run (with warm caches, what lists running together
// miss at once). Without wrk an in-process client loop over keep-alive connections measures the
// server. wrk runs long enough for a list to take a small part of it: a request still running at
// its end is not counted, and 32 lists at once each take 32 lists' time.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_api_library.hpp"
#include "http_bench_support.hpp"
#include "in_process_load.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/random.hpp"
#include "run_awaitable.hpp"
#include "tabrix-api/http/server.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "routes/datasets/list.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-store/forwarding_store.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using bench::fail;

constexpr std::uint64_t kWorkspace = 7;
constexpr int kDatasets = 2'000;
constexpr int kReports = 200;
constexpr int kWrkSeconds = 20;

}  // namespace

int main() {
  std::shared_ptr<bench::CountingStore> counting;
  bench::ApiBenchLibrary library("dataset-list-bench-", api::default_server_settings(), 4, [&](auto files) {
    return counting = std::make_shared<bench::CountingStore>(std::move(files));
  });
  asio::io_context& io = library.io;
  api::ApiState& state = library.state;
  const core::Principal owner = bench::bench_owner(kWorkspace);

  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kDatasets; ++i) {
    core::DatasetInput input;
    input.name = fmt::format("Dataset {}", i);
    input.fields = {{"Region", core::FieldType::Text}, {"Amount", core::FieldType::Number}};
    auto made = bench::run_until_answered(io, engine::create_dataset(*state.engine, kWorkspace, 0, 1, std::move(input)));
    if (!made) return fail(made.error().to_string());
    ids.push_back(made->dataset_id);
  }
  for (int r = 0; r < kReports; ++r) {
    core::json::Array listed;
    for (int k = 0; k < 10; ++k)
      listed.push_back(core::json::Value(core::json::Object{{"datasetId", core::json::Value(ids[(r * 10 + k) % ids.size()])}}));
    core::json::Value definition(core::json::Object{{"reportName", core::json::Value(fmt::format("Report {}", r))},
                                                    {"datasets", core::json::Value(std::move(listed))}});
    auto saved = bench::run_until_answered(
        io, engine::save_report(*state.engine, kWorkspace, 0, 0, 1, std::nullopt, std::move(definition)));
    if (!saved) return fail(saved.error().to_string());
  }

  // In process: the handler's operation and the answer's bytes, one request after another (the
  // reference), then under the load wrk puts on the server (32 requests at a time on one thread).
  const auto call = [&]() -> asio::awaitable<api::http::Response> {
    co_return api::operation_response(co_await api::list_datasets(state, owner, kWorkspace));
  };
  const api::http::Response first = bench::run_until_answered(io, call());
  if (first.status != 200) return fail(fmt::format("the list answered {} {}", first.status, first.body));
  const auto same_size = [&](const api::http::Response& answer) { return answer.body.size() == first.body.size(); };
  constexpr int kCallers = 32;
  const bench::InProcessRun one_by_one = bench::in_process_load(io, *counting, 1, 3, call, same_size);
  const bench::InProcessRun at_once = bench::in_process_load(io, *counting, kCallers, 3, call, same_size);
  if (one_by_one.changed || at_once.changed) return fail("the in-process answer changed");
  const bench::Measure& in_process = one_by_one.measure;
  const bench::Measure& in_process_32 = at_once.measure;

  // Over HTTP: the same state behind the API's server, asked with the desktop's launch key.
  auto server = library.serve(owner);
  if (!server) return fail(server.error());
  const std::string& key = (*server)->key();
  const bench::Probe probe{fmt::format("/v1/datasets?owner={}", kWorkspace), {{"Authorization", "Bearer " + key}}};
  const std::string raw = bench::raw_answer((*server)->port(), probe);
  const bool same = raw.size() >= first.body.size() && raw.compare(raw.size() - first.body.size(), first.body.size(), first.body) == 0;
  const bool by_wrk = bench::have_wrk();
  const std::uint64_t reads_http = counting->reads.load();
  const auto over_http =
      by_wrk ? bench::wrk((*server)->port(), probe, kWrkSeconds) : bench::client_loop((*server)->port(), probe);
  const std::uint64_t http_reads = counting->reads.load() - reads_http;
  server->reset();

  std::printf("GET /v1/datasets, %d datasets and %d reports, warm caches (%zu-byte answer)\n", kDatasets, kReports,
              first.body.size());
  std::printf("the server answers the bytes the handler builds in process: %s\n", same ? "yes" : "NO");
  const std::string measured_by = by_wrk ? fmt::format("wrk -t2 -c32 -d{}s", kWrkSeconds)
                                         : std::string("an in-process client loop (wrk is missing)");
  std::printf("HTTP measured by %s\n", measured_by.c_str());
  if (!over_http) return fail("wrk failed");
  std::printf("in process, one at a time   %10.1f req/s  p99 %8.3f ms  %8.1f store reads per list\n",
              in_process.requests_per_second, in_process.p99_ms, one_by_one.store_reads_per_call);
  std::printf("in process, 32 at a time    %10.1f req/s  p99 %8.3f ms  %8.1f store reads per list\n",
              in_process_32.requests_per_second, in_process_32.p99_ms, at_once.store_reads_per_call);
  std::printf("over HTTP                   %10.1f req/s  p99 %8.3f ms  %8.0f store reads in all\n",
              over_http->requests_per_second, over_http->p99_ms, static_cast<double>(http_reads));
  std::printf("ratio %.1f%% of the in-process rate (goal >= 80%%)\n",
              100.0 * over_http->requests_per_second / in_process.requests_per_second);
  return same ? 0 : 1;
}
