// GET /health through the API's server and application against a bare Beast server that answers
// the same bytes: requests per second and 99th-percentile latency of each, measured by wrk on the
// same machine (goal: at least 80% of the bare server's rate, p99 under 50 ms). Without wrk, an
// in-process client loop over keep-alive connections measures both instead.

#include <cstdio>
#include <memory>
#include <thread>

#include "http_bench_support.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/server/app.hpp"

int main() {
  using namespace tabrix::api;
  namespace bench = tabrix::bench;
  auto app = build_app({std::make_shared<const ServerSettings>(), nullptr, {}});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  bench::asio::io_context ours_io;
  auto ours = http::HttpServer::start(bench::tcp::acceptor(ours_io, {bench::asio::ip::make_address("127.0.0.1"), 0}), *app);
  std::thread ours_thread([&] { ours_io.run(); });
  const bench::FixedAnswer answer{"text/plain; charset=utf-8", "ok"};
  bool ok = false;
  {
    bench::BareServer bare(answer);
    ok = bench::compare_with_bare("GET /health", ours->port(), bare.port(), {"/health", {}}, 80);
  }
  ours->stop();
  ours_thread.join();
  return ok ? 0 : 1;
}
