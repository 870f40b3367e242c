#pragma once
// What the HTTP benchmarks share: a bare Beast server that answers every request with one fixed
// response (the bytes the API's server sends for the route measured), the raw bytes of one answer
// to compare the two, and the two ways of measuring requests per second and 99th-percentile
// latency: wrk when it is installed, else an in-process client loop over keep-alive connections.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tabrix-testing/http_client.hpp"

namespace tabrix::bench {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

/// The one answer of the bare server: 200 with these, then the API's vary and security headers.
struct FixedAnswer {
  std::string content_type;
  std::string body;
};

/// Reads each request with Beast and writes the fixed answer, keeping the connection while the
/// client does.
inline asio::awaitable<void> bare_connection(tcp::socket socket, const FixedAnswer& answer) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [ec, n] = co_await bhttp::async_read(socket, buffer, request, kTuple);
    if (ec) co_return;
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
    response.insert("content-type", answer.content_type);
    response.insert("vary", "origin, access-control-request-method, access-control-request-headers");
    response.insert("x-content-type-options", "nosniff");
    response.insert("referrer-policy", "no-referrer");
    response.body() = answer.body;
    response.content_length(answer.body.size());
    response.keep_alive(request.keep_alive());
    auto [wec, w] = co_await bhttp::async_write(socket, response, kTuple);
    if (wec || !request.keep_alive()) co_return;
  }
}

/// The bare server on 127.0.0.1 at a port of its own, run by a thread of its own until the object
/// goes. `answer` must outlive it.
class BareServer {
 public:
  explicit BareServer(const FixedAnswer& answer) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(answer), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareServer() {
    io_.stop();
    thread_.join();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept(const FixedAnswer& answer) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), bare_connection(std::move(socket), answer), asio::detached);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

/// One GET request: its target and its header fields.
struct Probe {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The raw bytes of one answer to `probe` from `port`, on a connection of its own that the
/// request closes (the "connection: close" header is the only part either server adds for it).
inline std::string raw_answer(std::uint16_t port, const Probe& probe) {
  core::test::HttpClient client(port, core::test::HttpClient::kNoWaitLimit);
  core::test::HttpRequest request{"GET", probe.path, {{"Connection", "close"}}, ""};
  request.fields.insert(request.fields.end(), probe.headers.begin(), probe.headers.end());
  client.send(request);
  client.closed_within();
  return client.data;
}

struct Measure {
  double requests_per_second = 0;
  double p99_ms = 0;
};

inline double to_ms(double value, const std::string& unit) {
  if (unit == "us") return value / 1000;
  if (unit == "s") return value * 1000;
  return value;
}

inline bool have_wrk() { return std::system("command -v wrk >/dev/null 2>&1") == 0; }

/// The machine's load averages and cores, printed around a measured run: a busy machine slows it.
inline std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  return fmt::format("{:.2f} {:.2f} {:.2f} (1, 5, 15 min) on {} cores", load[0], load[1], load[2],
                     std::thread::hardware_concurrency());
}

/// What `wrk -t2 -c32 -d<seconds>s --timeout 30s --latency` measures; nothing when it fails. Requests still
/// running at the end are not counted: a run should last many times the slowest answer.
inline std::optional<Measure> wrk(std::uint16_t port, const Probe& probe, int seconds = 3) {
  std::string command = fmt::format("wrk -t2 -c32 -d{}s --timeout 30s --latency", seconds);
  for (const auto& [name, value] : probe.headers) command += " -H '" + name + ": " + value + "'";
  command += fmt::format(" http://127.0.0.1:{}{} 2>&1", port, probe.path);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  std::smatch rate;
  std::smatch p99;
  if (!std::regex_search(out, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))")) ||
      !std::regex_search(out, p99, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
    return std::nullopt;
  return Measure{std::stod(rate[1]), to_ms(std::stod(p99[1]), p99[2])};
}

/// Without wrk: 8 keep-alive connections, 20,000 requests each, from one client thread.
inline Measure client_loop(std::uint16_t port, const Probe& probe) {
  constexpr int kConnections = 8;
  constexpr int kRequests = 20'000;
  asio::io_context io;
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
          bhttp::request<bhttp::empty_body> request{bhttp::verb::get, probe.path, 11};
          request.set(bhttp::field::host, "127.0.0.1");
          for (const auto& [name, value] : probe.headers) request.set(name, value);
          for (int i = 0; i < kRequests; ++i) {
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
  return {static_cast<double>(latencies.size()) / seconds, latencies[latencies.size() * 99 / 100]};
}

/// Measures `probe` on the API's port and the bare server's, after checking that both answer the
/// same bytes, and prints both with the ratio against `goal_percent`. Gives whether it could.
inline bool compare_with_bare(std::string_view title, std::uint16_t api_port, std::uint16_t bare_port,
                              const Probe& probe, double goal_percent) {
  const std::string ours = raw_answer(api_port, probe);
  const bool same = ours == raw_answer(bare_port, probe);
  std::printf("%.*s: the API's server and the bare Beast server send the same bytes: %s\n",
              static_cast<int>(title.size()), title.data(), same ? "yes" : "NO");
  if (!same) std::printf("the API's server sent:\n%s\n", ours.c_str());
  const bool by_wrk = have_wrk();
  auto measure = [&](std::uint16_t port) -> std::optional<Measure> {
    if (by_wrk) return wrk(port, probe);
    return client_loop(port, probe);
  };
  const auto bare = measure(bare_port);
  const auto api = measure(api_port);
  std::printf("measured by %s\n", by_wrk ? "wrk -t2 -c32 -d3s" : "an in-process client loop (wrk is missing)");
  if (!bare || !api) {
    std::printf("wrk failed\n");
    return false;
  }
  std::printf("bare Beast server  %10.0f req/s  p99 %7.3f ms\n", bare->requests_per_second, bare->p99_ms);
  std::printf("API server         %10.0f req/s  p99 %7.3f ms\n", api->requests_per_second, api->p99_ms);
  std::printf("ratio %.1f%% of the bare server (goal >= %.0f%%), p99 goal < 50 ms\n",
              100.0 * api->requests_per_second / bare->requests_per_second, goal_percent);
  return same;
}

}  // namespace tabrix::bench
