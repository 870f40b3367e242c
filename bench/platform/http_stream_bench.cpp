// A large reply body through the HTTP client's streamed call over TLS, against curl fetching the
// same body from the same fake cloud (Node's HTTPS server) in the same run. The reply is drained
// piece by piece as a proxy would pass it on; the body is counted, not kept.
//
// Prints the ratio of the rates, client / curl, from the best turn of each (goal >= 0.8: the
// client's TLS reading is no slower than a tool that does nothing else), and the process's peak
// RSS growth over the run (goal < 64 MB: the body is never held whole).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_main.hpp"
#include "platform/http_client.hpp"
#include "run_awaitable.hpp"
#include "tabrix-testing/fake_cloud.hpp"

namespace {

namespace asio = boost::asio;
using qvr::platform::HttpClient;
using qvr::platform::HttpClientOptions;
using qvr::platform::HttpRequest;
using qvr::platform::HttpStreamLimits;
using tabrix::core::test::FakeCloud;

constexpr std::size_t kBytes = 200U << 20U;
constexpr int kTurns = 3;
constexpr double kGoal = 0.8;
constexpr long kRssGoalKb = 64 * 1024;

double g_client_best = 1e300;
double g_curl_best = 1e300;
long g_rss_growth_kb = 0;
std::size_t g_pieces = 0;

long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The body's length through the streamed call; 0 on any failure.
asio::awaitable<std::size_t> download(const HttpClient& client, std::string url) {
  auto reply = co_await client.send_streamed(HttpRequest("GET", std::move(url)), HttpStreamLimits{});
  if (!reply || reply->status != 200) co_return 0;
  std::size_t total = 0;
  while (auto piece = co_await reply->body.recv()) {
    if (!*piece) co_return 0;
    total += (*piece)->size();
    ++g_pieces;
  }
  co_return total;
}

void BM_StreamedDownloadAgainstCurl(benchmark::State& state) {
  if (!FakeCloud::installed()) {
    state.SkipWithError("node, openssl or ws is missing");
    return;
  }
  FakeCloud cloud;
  ::setenv("SSL_CERT_FILE", cloud.ca_bundle_path().c_str(), 1);
  HttpClientOptions options;
  options.loopback_pins = {"api.quorvia.localhost"};
  const HttpClient client(qvr::platform::real_clock(), options);
  const std::string path = "/api/big?bytes=" + std::to_string(kBytes) + "&length=1";
  const std::string url = cloud.url("api.quorvia.localhost", path);
  const std::string curl = "curl -sf -o /dev/null --cacert '" + cloud.ca_bundle_path().string() +
                           "' --resolve api.quorvia.localhost:" + std::to_string(cloud.port()) + ":127.0.0.1 '" + url + "'";
  asio::io_context io;
  const long rss_before = peak_rss_kb();
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t got = tabrix::bench::run_until_answered(io, download(client, url));
    const double took = seconds_since(started);
    if (got != kBytes) {
      state.SkipWithError("the streamed body did not arrive whole");
      return;
    }
    const auto curl_started = std::chrono::steady_clock::now();
    if (std::system(curl.c_str()) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    const double curl_took = seconds_since(curl_started);
    state.SetIterationTime(took);
    g_client_best = std::min(g_client_best, took);
    g_curl_best = std::min(g_curl_best, curl_took);
  }
  g_rss_growth_kb = peak_rss_kb() - rss_before;
  state.counters["curl_s"] = g_curl_best;
  state.counters["rss_growth_kb"] = static_cast<double>(g_rss_growth_kb);
}
BENCHMARK(BM_StreamedDownloadAgainstCurl)->UseManualTime()->Iterations(kTurns)->Unit(benchmark::kMillisecond);

void print_summary() {
  if (g_client_best == 1e300) return;
  const double mb = static_cast<double>(kBytes) / (1 << 20);
  std::printf("\nstreamed call %.0f MiB in %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n", mb, g_client_best,
              mb / g_client_best, g_curl_best, mb / g_curl_best);
  std::printf("ratio of rates streamed call / curl %.2f (goal >= %.1f)\n", g_curl_best / g_client_best, kGoal);
  // Pieces of a few hundred bytes would mean the reads went in slivers.
  std::printf("pieces %zu, %.0f bytes each on average\n", g_pieces,
              static_cast<double>(kBytes) * kTurns / static_cast<double>(std::max<std::size_t>(g_pieces, 1)));
  std::printf("peak RSS growth %ld kB (goal < %ld kB)\n", g_rss_growth_kb, kRssGoalKb);
}

}  // namespace

int main(int argc, char** argv) { return tabrix::bench::run_benchmarks_then(argc, argv, print_summary); }
