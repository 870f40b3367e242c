#pragma once
// The in-process side of a route benchmark: a handler's work called on the benchmark's io_context,
// one call after another (the reference a route's rate over HTTP is measured against) and many at
// a time on that one thread (the load wrk puts on the server), with the store reads that reach the
// files counted on the way.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include "http_bench_support.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-store/forwarding_store.hpp"

namespace tabrix::bench {

/// Counts the reads that reach the files; nothing else is kept, so counting costs no lock.
class CountingStore final : public store::ForwardingStore {
 public:
  explicit CountingStore(std::shared_ptr<store::ObjectStore> inner)
      : store::ForwardingStore("CountingStore", std::move(inner)) {}
  using store::ForwardingStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    reads.fetch_add(1, std::memory_order_relaxed);
    return inner().get(path, options);
  }
  std::atomic<std::uint64_t> reads = 0;
};

/// What a stretch of calls measured.
struct InProcessRun {
  Measure measure;
  std::size_t calls = 0;
  /// The reads that reached the files during the stretch, per call.
  double store_reads_per_call = 0;
  /// Some answer was not the one expected.
  bool changed = false;
};

/// The rate of `latencies` (in milliseconds) over `seconds`, and their 99th percentile.
inline Measure rate_and_p99(std::vector<double>& latencies, double seconds) {
  std::sort(latencies.begin(), latencies.end());
  return Measure{static_cast<double>(latencies.size()) / seconds, latencies[latencies.size() * 99 / 100]};
}

/// `call()` (an awaitable of an `api::http::Response`) run by `callers` coroutines on `io`, each
/// calling again as soon as its answer is in, for `seconds`, the reads counted by `counting`;
/// `expected(answer)` tells an answer that is right. One caller is one call after another.
template <class Call, class Expected>
InProcessRun in_process_load(boost::asio::io_context& io, const CountingStore& counting, int callers, int seconds,
                             Call call, Expected expected) {
  const std::uint64_t reads_before = counting.reads.load();
  std::vector<double> latencies;
  bool changed = false;
  int running = callers;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + std::chrono::seconds(seconds);
  for (int c = 0; c < callers; ++c) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          while (std::chrono::steady_clock::now() < deadline) {
            const auto t0 = std::chrono::steady_clock::now();
            const api::http::Response answer = co_await call();
            changed = changed || !expected(answer);
            latencies.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          }
          --running;
        },
        boost::asio::detached);
  }
  // Only as long as the callers run: a held lease keeps a renewal timer on `io`.
  io.restart();
  while (running > 0) io.run_one();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::size_t calls = latencies.size();
  const double reads = static_cast<double>(counting.reads.load() - reads_before);
  return {rate_and_p99(latencies, elapsed), calls, reads / static_cast<double>(std::max<std::size_t>(calls, 1)), changed};
}

}  // namespace tabrix::bench
