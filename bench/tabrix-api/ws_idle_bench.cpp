// 1,000 WebSocket sockets held open and idle for 10 s on the API's own server, each authenticated
// with the desktop's launch key, and the server's CPU time over that window printed as a
// percentage of one core (goal: under 2%). The server runs in process, as the program builds it
// (its state, application, background tasks and listener on a port the system picks), because the
// program keeps one user to 200 sockets and its launch key is one user; here the limit is raised.
// The clients' thread sleeps through the window, so the process's CPU time over it is the
// server's: each socket's one-second ticker, the lock sweep and the presence prune. Every socket
// then sends a heartbeat, whose answer must be the first frame it reads: an idle socket is sent
// nothing.

#include <time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-api/server/app.hpp"
#include "server/fan_out.hpp"
#include "tabrix-api/server/server_state.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/trust.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace {

using namespace tabrix;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kSockets = 1'000;
constexpr std::chrono::seconds kWindow{10};
constexpr double kGoalPercent = 2;
/// The server's threads, as many as a small machine gives the program.
constexpr unsigned kServerThreads = 4;

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

int main() {
  const auto key = api::make_launch_key(*qvr::platform::secure_token_source());
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().c_str());
    return 1;
  }
  asio::io_context server_io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  std::stop_source stop;
  api::ServerSettings settings = api::default_server_settings();
  settings.sockets_per_user = 2 * kSockets;
  // The desktop's empty trust blob, as the program writes it before its first trust load.
  const store::DocumentStore trust_store = store::DocumentStore::memory(pool);
  {
    asio::io_context io;
    if (!store::test::run_on(io, trust_store.put_object(settings.trust_file,
                                                        core::json::write_json_text(core::TrustBlob{})))) {
      std::fprintf(stderr, "the trust blob was not written\n");
      return 1;
    }
  }
  api::ApiState state = api::build_api_state(api::ApiStateInputs{.settings = std::move(settings),
                                                                 .engine_store = store::DocumentStore::memory(pool),
                                                                 .trust_store = trust_store,
                                                                 .bus = bus::new_local_bus(),
                                                                 .executor = server_io.get_executor(),
                                                                 .hub = {},
                                                                 .stop = stop.get_token()});
  state.desktop->set_launch_key(*key);
  state.desktop->set_desktop_principal(core::desktop_api_principal({}, {}, {}));
  auto app = api::build_app({state.settings, state.desktop, api::api_route_handlers(state), state.trust,
                             qvr::platform::real_clock(), nullptr, state.bus});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  api::start_background(state, server_io.get_executor(), state.clock, stop.get_token());
  auto server = api::http::HttpServer::start(tcp::acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0}), *app);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < kServerThreads; ++i) workers.emplace_back([&server_io] { server_io.run(); });

  asio::io_context client_io;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> sockets;
  const std::string auth = R"({"auth":")" + *key + R"("})";
  std::size_t authenticated = 0;
  for (std::size_t i = 0; i < kSockets; ++i) {
    auto& ws = *sockets.emplace_back(std::make_unique<websocket::stream<tcp::socket>>(client_io));
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), server->port()});
    ws.handshake("127.0.0.1", "/v1/ws");
    ws.write(asio::buffer(auth));
    boost::beast::flat_buffer answer;
    ws.read(answer);
    if (boost::beast::buffers_to_string(answer.data()).starts_with(R"({"authenticated":)")) ++authenticated;
  }

  const auto cpu_before = process_cpu_time();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  const auto cpu = process_cpu_time() - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;

  std::size_t quiet = 0;
  for (auto& ws : sockets) {
    ws->write(asio::buffer(std::string(R"({"heartbeat":true})")));
    boost::beast::flat_buffer answer;
    ws->read(answer);
    if (boost::beast::buffers_to_string(answer.data()).starts_with(R"({"heartbeatAck":)")) ++quiet;
  }
  for (auto& ws : sockets) {
    boost::beast::error_code ignored;
    ws->next_layer().close(ignored);
  }

  const double percent = 100.0 * std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(wall).count();
  std::printf("%zu of %zu sockets authenticated with the launch key; %zu answered a heartbeat first after the window\n",
              authenticated, kSockets, quiet);
  std::printf("server CPU over %.1f s of idle sockets: %.3f s, %.2f%% of one core (goal: under %.0f%%)\n",
              std::chrono::duration<double>(wall).count(), std::chrono::duration<double>(cpu).count(), percent,
              kGoalPercent);

  std::fflush(stdout);

  // As the program ends: the server and the tasks told to stop, the runtime run out of work.
  server->stop();
  stop.request_stop();
  api::clear_live_runner(state);
  for (std::thread& worker : workers) worker.join();
  return authenticated == kSockets && quiet == kSockets ? 0 : 1;
}
