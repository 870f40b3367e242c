// An authenticated small JSON route through the API's server, application, authentication and
// route check: GET /v1/workspace answering {"ok":true} under the default policy to a request that
// presents the desktop's launch key, against a bare Beast server that answers the same bytes.
// Requests per second and 99th-percentile latency of each, measured by wrk on the same machine
// (goal: at least 80% of the bare server's rate). Without wrk, an in-process client loop over
// keep-alive connections measures both instead.

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "http_bench_support.hpp"
#include "platform/random.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/http/server.hpp"
#include "routes/route_check.hpp"
#include "tabrix-api/server/app.hpp"

int main() {
  using namespace tabrix::api;
  namespace bench = tabrix::bench;
  namespace asio = bench::asio;
  const auto key = make_launch_key(*qvr::platform::secure_token_source());
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 1;
  }
  auto desktop = std::make_shared<DesktopState>();
  desktop->set_launch_key(*key);
  tabrix::core::Principal you;
  you.user_id = 1;
  you.name = "You";
  you.memberships = {{9'000'000'000'000, tabrix::core::AccountRole::Owner, std::nullopt, false, std::nullopt}};
  desktop->set_desktop_principal(you);

  RouteHandlers handlers;
  handlers.emplace(RouteKey{Method::Get, "/workspace"}, [](RouteRequest& request) -> asio::awaitable<http::Response> {
    // What a handler that acts for someone does first.
    auto person = acting_person(request);
    if (!person) co_return api_error_response(std::move(person.error()));
    co_return http::text_response(200, "application/json", R"({"ok":true})");
  });
  auto app = build_app({std::make_shared<const ServerSettings>(), desktop, std::move(handlers)});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  asio::io_context ours_io;
  auto ours = http::HttpServer::start(bench::tcp::acceptor(ours_io, {asio::ip::make_address("127.0.0.1"), 0}), *app);
  std::thread ours_thread([&] { ours_io.run(); });
  const bench::FixedAnswer answer{"application/json", R"({"ok":true})"};
  const bench::Probe probe{"/v1/workspace", {{"Authorization", "Bearer " + *key}}};
  bool ok = false;
  {
    bench::BareServer bare(answer);
    ok = bench::compare_with_bare("GET /v1/workspace with the launch key", ours->port(), bare.port(), probe, 80);
  }
  ours->stop();
  ours_thread.join();
  return ok ? 0 : 1;
}
