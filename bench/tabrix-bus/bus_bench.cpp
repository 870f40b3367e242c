// Publishing on the bus, from `publish_bus_message` to the message arriving at a local subscriber,
// on the local bus and through a real redis-server on a loopback port (the publish's PUBLISH, then
// the bus's own subscription reading it back), in one run: messages per second with one publisher
// awaiting each publish in turn, as the engine event forwarder does, and the latency (p50, p99) of
// a message published alone. Wall-clock time: the Redis path is round trips, not CPU.
//
// The Redis half needs `redis-server` (and `redis-cli`) on the PATH and is skipped, saying so,
// without them.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "tabrix-bus/bus.hpp"
#include "tabrix-testing/redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace tabrix;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 2000;  // messages per iteration

struct Summary {
  double messages_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};
std::optional<Summary> local_summary;
std::optional<Summary> redis_summary;
std::optional<core::test::RedisServer> redis_server;  // started before any thread, kept for the run

core::BusMsg edited(std::uint32_t sequence) {
  return core::bus::DatasetEdited{3, 42, {7, "Ann"}, {1, 0, 2}, sequence, 100};
}

double percentile_us(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[at] * 1e6;
}

// Publishes `kBatch` messages one after another, each awaited before the next.
asio::awaitable<void> publish_batch(bus::Bus bus) {
  for (std::uint32_t i = 0; i < kBatch; ++i) co_await bus::publish_bus_message(bus, edited(i));
}

// Runs `io` until `receiver` holds a message; false when it lagged or nothing came for 10 s.
bool receive_one(asio::io_context& io, qvr::platform::BroadcastReceiver<core::BusMsg>& receiver) {
  io.restart();  // a context that ran out of work stays stopped until restarted
  for (;;) {
    if (auto got = receiver.try_recv()) return got->has_value();
    if (io.run_one_for(std::chrono::seconds(10)) == 0) return false;
  }
}

// Each iteration: a batch published back to back while the subscriber drains it (the rate), then
// a batch of single messages, each published and received before the next (the latency).
void run_publishes(benchmark::State& state, asio::io_context& io, const bus::Bus& bus, std::optional<Summary>& out) {
  auto receiver = bus.subscribe(io.get_executor());
  std::vector<double> latencies;
  double seconds = 0;
  std::size_t messages = 0;
  for (auto _ : state) {
    bool published = false;
    const auto start = Clock::now();
    asio::co_spawn(io, publish_batch(bus), [&](std::exception_ptr) { published = true; });
    io.restart();
    for (std::size_t received = 0; received < kBatch; ++received) {
      if (!receive_one(io, receiver)) return state.SkipWithError("a message was lost");
    }
    while (!published) io.run_one();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    messages += kBatch;

    for (std::uint32_t i = 0; i < kBatch; ++i) {
      const auto sent = Clock::now();
      asio::co_spawn(io, bus::publish_bus_message(bus, edited(i)), asio::detached);
      if (!receive_one(io, receiver)) return state.SkipWithError("a message was lost");
      latencies.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
    }
  }
  Summary summary{static_cast<double>(messages) / seconds, percentile_us(latencies, 0.50),
                  percentile_us(latencies, 0.99)};
  state.counters["msgs_per_s"] = summary.messages_per_second;
  state.counters["p50_us"] = summary.p50_us;
  state.counters["p99_us"] = summary.p99_us;
  out = summary;
}

void BM_LocalBus(benchmark::State& state) {
  asio::io_context io;
  run_publishes(state, io, bus::new_local_bus(), local_summary);
}
BENCHMARK(BM_LocalBus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RedisBus(benchmark::State& state) {
  if (!redis_server) {
    state.SkipWithError("redis-server is not installed");
    return;
  }
  asio::io_context io;
  std::stop_source stop;
  qvr::platform::RedisOptions options{*qvr::platform::parse_redis_url(redis_server->url()),
                                      std::chrono::milliseconds(2000)};
  const auto bus = bus::new_redis_bus(
      io.get_executor(), qvr::platform::RedisClient(io.get_executor(), options, qvr::platform::real_clock()),
      stop.get_token());
  while (!bus.redis_subscribed()) io.run_one_for(std::chrono::seconds(10));
  run_publishes(state, io, bus, redis_summary);
  stop.request_stop();
}
BENCHMARK(BM_RedisBus)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_row(const char* what, const std::optional<Summary>& s) {
  if (!s) {
    std::printf("%-22s %14s\n", what, "(not run)");
    return;
  }
  std::printf("%-22s %14.0f %10.1f %10.1f\n", what, s->messages_per_second, s->p50_us, s->p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  if (core::test::RedisServer::installed())
    redis_server.emplace();
  else
    std::printf("redis-server is not installed: the Redis half is skipped\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\npublish to local receive: rate of one publisher awaiting each publish, latency of one message alone\n");
  std::printf("%-22s %14s %10s %10s\n", "bus", "messages/s", "p50 us", "p99 us");
  print_row("local", local_summary);
  print_row("through redis", redis_summary);
  redis_server.reset();
  return 0;
}
