// GET /health through the API's server and application against a bare Beast server that answers
// the same bytes: requests per second and 99th-percentile latency of each, measured by wrk on the
// same machine (goal: at least 80% of the bare server's rate, p99 under 50 ms). Without wrk, an
// in-process client loop over keep-alive connections measures both instead.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tabrix-api/http/app.hpp"
#include "tabrix-api/http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// With this token a co_await hands back the error code as the first element of a tuple instead of
// throwing, so the bare server's two loops can end on a closed connection or acceptor with a plain
// test.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

/// The bare server: Beast reads each request and writes one fixed response, the bytes the API's
/// server sends for GET /health with the default settings.
asio::awaitable<void> bare_connection(tcp::socket socket) {
  // Lives outside the loop because a read may take in bytes past the end of one request; the next
  // read starts with what is left here.
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, request, kTuple);
    if (ec) co_return;
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
    // These headers take part in the byte comparison in `main`, so their names, values and order
    // must stay equal to what the API's server sends, or the program reports "NO" and exits with
    // 1.
    response.insert("content-type", "text/plain; charset=utf-8");
    response.insert("vary", "origin, access-control-request-method, access-control-request-headers");
    response.insert("x-content-type-options", "nosniff");
    response.insert("referrer-policy", "no-referrer");
    response.body() = "ok";
    response.content_length(2);
    // For an HTTP/1.1 request that keeps the connection this adds no header; for one that asks to
    // close it adds "Connection: close".
    response.keep_alive(request.keep_alive());
    auto [wec, w] = co_await bhttp::async_write(socket, response, kTuple);
    // Returning destroys the socket and so closes the connection, which is the end of stream
    // `raw_answer` reads up to.
    if (wec || !request.keep_alive()) co_return;
  }
}

// Holds the acceptor by reference, so the acceptor has to outlive this coroutine; closing it makes
// the pending accept fail and ends the loop.
asio::awaitable<void> bare_accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), bare_connection(std::move(socket)), asio::detached);
  }
}

/// The raw bytes of one GET /health answer from `port`, on a connection of its own.
std::string raw_answer(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // "Connection: close" lets the answer be read to the end of the stream without parsing its
  // length.
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  // Goes on until a read brings no bytes and sets an error, which the end of the stream does too;
  // what arrived before that is kept.
  for (std::size_t n; (n = socket.read_some(asio::buffer(buf), ec)) > 0 || !ec;) out.append(buf, n);
  // Both close after this request; the "connection: close" header is the only part either adds.
  return out;
}

struct Measure {
  double requests_per_second = 0;
  double p99_ms = 0;
};

// Brings wrk's units to milliseconds: 850 "us" becomes 0.85, 1.2 "s" becomes 1200, and "ms" passes
// unchanged.
double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

std::optional<Measure> wrk(std::uint16_t port) {
  const std::string command = fmt::format("wrk -t2 -c32 -d3s --latency http://127.0.0.1:{}/health 2>&1", port);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // The exit status is known only after the output has been read to its end; a failed run counts
  // as no measurement, whatever it printed.
  if (::pclose(pipe) != 0) return std::nullopt;
  std::smatch rate;
  std::smatch p99;
  // Both figures must be found. A latency line such as "99%    1.25ms" gives the groups "1.25" and
  // "ms", which `to_ms` then takes.
  if (!std::regex_search(out, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))")) ||
      !std::regex_search(out, p99, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
    return std::nullopt;
  return Measure{std::stod(rate[1]), to_ms(std::stod(p99[1]), p99[2])};
}

/// Without wrk: 8 keep-alive connections, 20,000 requests each, from one client thread.
Measure client_loop(std::uint16_t port) {
  constexpr int kConnections = 8;
  constexpr int kRequests = 20'000;
  asio::io_context io;
  // Shared by all the connections without a lock, since their coroutines run only on the thread
  // that calls `io.run()` below.
  std::vector<double> latencies;
  latencies.reserve(kConnections * kRequests);
  const auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < kConnections; ++c) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          tcp::socket socket(co_await asio::this_coro::executor);
          co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
          boost::beast::flat_buffer buffer;
          bhttp::request<bhttp::empty_body> request{bhttp::verb::get, "/health", 11};
          request.set(bhttp::field::host, "127.0.0.1");
          for (int i = 0; i < kRequests; ++i) {
            // The time spans the write and the whole answer, and the next request waits for that
            // answer, so at most 8 requests are under way at once.
            const auto t0 = std::chrono::steady_clock::now();
            co_await bhttp::async_write(socket, request, asio::use_awaitable);
            bhttp::response<bhttp::string_body> response;
            co_await bhttp::async_read(socket, buffer, response, asio::use_awaitable);
            latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          }
        },
        asio::detached);
  }
  io.run();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::sort(latencies.begin(), latencies.end());
  // With all 160,000 latencies in, the index is 158,400, which leaves 1,599 sorted values above
  // the one reported.
  return {static_cast<double>(latencies.size()) / seconds, latencies[latencies.size() * 99 / 100]};
}

}  // namespace

int main() {
  using namespace tabrix::api;
  auto app = build_app({std::make_shared<const ServerSettings>(), nullptr, {}});
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  asio::io_context ours_io;
  auto ours = http::HttpServer::start(tcp::acceptor(ours_io, {asio::ip::make_address("127.0.0.1"), 0}), *app);
  std::thread ours_thread([&] { ours_io.run(); });

  asio::io_context bare_io;
  tcp::acceptor bare_acceptor(bare_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t bare_port = bare_acceptor.local_endpoint().port();
  // Spawned before the thread starts, because `run()` on a context without work returns at once.
  asio::co_spawn(bare_io, bare_accept(bare_acceptor), asio::detached);
  std::thread bare_thread([&] { bare_io.run(); });

  // Fetched before the load starts; a difference does not stop the measuring but makes the exit
  // code 1.
  const bool same = raw_answer(ours->port()) == raw_answer(bare_port);
  std::printf("GET /health: the API's server and the bare Beast server send the same bytes: %s\n", same ? "yes" : "NO");

  const bool have_wrk = std::system("command -v wrk >/dev/null 2>&1") == 0;
  // Both servers are measured the same way, so the ratio compares like with like; when wrk is
  // present but fails, the client loop does not step in.
  auto measure = [&](std::uint16_t port) -> std::optional<Measure> {
    if (have_wrk) return wrk(port);
    return client_loop(port);
  };
  // One after the other, so that the two loads do not compete for the machine.
  const auto bare = measure(bare_port);
  const auto api = measure(ours->port());
  std::printf("measured by %s\n", have_wrk ? "wrk -t2 -c32 -d3s" : "an in-process client loop (wrk is missing)");
  if (bare && api) {
    std::printf("bare Beast server  %10.0f req/s  p99 %7.3f ms\n", bare->requests_per_second, bare->p99_ms);
    std::printf("API server         %10.0f req/s  p99 %7.3f ms\n", api->requests_per_second, api->p99_ms);
    std::printf("ratio %.1f%% of the bare server (goal >= 80%%), p99 goal < 50 ms\n",
                100.0 * api->requests_per_second / bare->requests_per_second);
  } else {
    std::printf("wrk failed\n");
  }

  ours->stop();
  bare_acceptor.close();
  // Makes `run()` return even while connections are still open; the join below waits for that.
  bare_io.stop();
  ours_thread.join();
  bare_thread.join();
  // The rate and p99 goals are only printed: the exit code depends on equal bytes and on both
  // measurements having succeeded.
  return same && bare && api ? 0 : 1;
}
