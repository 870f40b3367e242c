// A Workbench script end to end: POST /v1/query of a GROUP BY over 1,000,000 stored rows, sent
// over loopback to the API's own server with the launch key and read to the last line of its
// stream, against the same script run in-process through the host (a new `QueryContext` and the
// runner's entry point into an `EventSink` whose chunks are drained), turn by turn in one run over
// one engine, so both read warm chunks alike.
//
// The route adds what a posted run costs beyond the run itself: the request and its credential,
// the session step, the slots, the session renewal, the task and the streamed answer. The figure
// is the wall time of one run; the closing line the ratio ours (over HTTP) / in-process (goal:
// overhead at most 10%, a ratio of at most 1.1).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_api_state.hpp"
#include "imported_dataset.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "tabrix-api/http/server.hpp"
#include "query/context.hpp"
#include "query/event_sink.hpp"
#include "query/workbench_run.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/server/app.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-testing/http_client.hpp"

namespace {

using namespace tabrix;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 9'000'000'000'000;
constexpr std::uint64_t kRows = 1'000'000;
constexpr int kTurns = 7;
constexpr const char* kScript = "SELECT [Region], SUM([Amount]) AS [Total] FROM [Orders] GROUP BY [Region] ORDER BY [Region]";

// "Orders" with 1,000,000 rows of five regions, made through the engine's own import.
bool store_orders(asio::io_context& io, engine::Engine& engine) {
  core::DatasetInput input;
  input.name = "Orders";
  input.fields = {{"Region", core::FieldType::Text}, {"Amount", core::FieldType::Number}};
  static constexpr const char* kRegions[] = {"EMEA", "APAC", "North America", "LATAM", "Nordics"};
  return bench::store_imported_dataset(io, engine, kWorkspace, std::move(input), kRows, [](std::uint64_t i) {
    const std::uint64_t id = i + 1;
    return core::json::Object{{"Region", core::json::Value(kRegions[id % 5])},
                              {"Amount", core::json::Value(static_cast<double>(id % 1000))}};
  }).has_value();
}

// One exchange on `client`'s kept connection: the request written, the answer's body read whole
// (its chunks joined).
std::string exchange(core::test::HttpClient& client, const core::test::HttpRequest& request) {
  auto answer = client.exchange(request);
  return answer ? std::move(answer->body) : std::string();
}

core::test::HttpRequest post(const std::string& target, const std::string& key, std::string body) {
  return {"POST", target, {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}, std::move(body)};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  asio::io_context setup;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  asio::io_context server_io;
  api::ApiState state = tabrix::bench::bench_api_state(api::default_server_settings(), store::DocumentStore::memory(pool), pool, server_io);
  std::fprintf(stderr, "storing %llu rows...\n", static_cast<unsigned long long>(kRows));
  if (!store_orders(setup, *state.engine)) {
    std::fprintf(stderr, "the dataset could not be stored\n");
    return 1;
  }
  const auto key = api::make_launch_key(state.engine->token_source());
  if (!key) return 1;
  state.desktop->set_launch_key(*key);
  state.desktop->set_desktop_principal(bench::bench_owner(kWorkspace));
  auto app = api::build_app({state.settings, state.desktop, api::api_route_handlers(state), state.trust});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  auto server = api::http::HttpServer::start(tcp::acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0}), *app);
  std::thread server_thread([&] { server_io.run(); });

  core::test::HttpClient client(server->port(), core::test::HttpClient::kNoWaitLimit);
  const std::string session_answer =
      exchange(client, post(fmt::format("/v1/query/sessions?owner={}", kWorkspace), *key, ""));
  std::smatch id;
  if (!std::regex_search(session_answer, id, std::regex(R"re("sessionId":"([^"]+)")re"))) {
    std::fprintf(stderr, "no session: %s\n", session_answer.c_str());
    return 1;
  }
  const std::string body = fmt::format(R"({{"sessionId":"{}","text":"{}"}})", id[1].str(), kScript);

  const auto over_http = [&] {
    return exchange(client, post(fmt::format("/v1/query?owner={}", kWorkspace), *key, body));
  };
  const auto in_process = [&] {
    auto [sender, receiver] = api::http::make_download_channel(setup.get_executor());
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto text = std::make_shared<const std::string>(kScript);
    api::EventSink sink(std::move(sender), text, cancel, 0);
    auto context = api::new_query_context(api::clone_api_state(state), bench::bench_owner(kWorkspace), kWorkspace, id[1].str(),
                                          cancel, {}, query::ClockTexts{"2024-03-05T00:00:00", "2024-03-05T12:00:00"});
    api::RunEntry entry;
    entry.text = *text;
    run_until_answered(setup, [&]() -> asio::awaitable<bool> {
      co_await api::run_entry_point(*context, sink, entry);
      co_return true;
    }());
    sink.write_done(0, context->versions().versions());
    sink.flush_events();
    std::string all;
    while (auto item = receiver.try_recv()) all += item->chunk;
    return all;
  };

  // One untimed turn of each; both must end with "done" and carry the same five rows.
  const std::string first_http = over_http(), first_local = in_process();
  const auto rows_of = [](const std::string& all) {
    std::string rows;
    for (std::size_t from = 0, at; (at = all.find('\n', from)) != std::string::npos; from = at + 1)
      if (all[from] == '[') rows += all.substr(from, at - from + 1);
    return rows;
  };
  if (first_http.find(R"({"event":"done")") == std::string::npos || rows_of(first_http) != rows_of(first_local) ||
      rows_of(first_http).empty()) {
    std::fprintf(stderr, "the two runs differ:\n%s\n---\n%s\n", first_http.c_str(), first_local.c_str());
    return 1;
  }

  std::vector<double> http_times, local_times;
  for (int turn = 0; turn < kTurns; ++turn) {
    auto start = std::chrono::steady_clock::now();
    (void)over_http();
    http_times.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    (void)in_process();
    local_times.push_back(seconds_since(start));
  }
  const double http_s = median(http_times), local_s = median(local_times);
  std::printf("POST /v1/query, GROUP BY over %llu rows, over loopback: %.1f ms (median of %d)\n",
              static_cast<unsigned long long>(kRows), http_s * 1e3, kTurns);
  std::printf("the same script in-process through the host:        %.1f ms\n", local_s * 1e3);
  std::printf("ratio over HTTP / in-process: %.3f (goal: at most 1.10)\n", http_s / local_s);

  server->stop();
  server_thread.join();
  return 0;
}
