#include "select/run/query_workers.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>

#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

QueryWorkers& QueryWorkers::shared() {
  static QueryWorkers workers(kMostQueryWorkers - 1);
  return workers;
}

QueryWorkers::QueryWorkers(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1)) {}

// Without a stop first, the pool's join waits until no job is left, as the jobs posted must run.
QueryWorkers::~QueryWorkers() { pool_.join(); }

void QueryWorkers::post(std::function<void()> job) { boost::asio::post(pool_, std::move(job)); }

void run_parts(std::size_t threads, std::size_t count, const std::function<void(std::size_t)>& part) {
  threads = std::min({threads, kMostQueryWorkers, count});
  if (threads <= 1) {
    for (std::size_t k = 0; k < count; ++k) part(k);
    return;
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < count;
         k = next.fetch_add(1, std::memory_order_relaxed)) {
      part(k);
    }
  };
  auto gate = std::make_shared<WorkersGate>();
  for (std::size_t i = 1; i < threads; ++i) {
    QueryWorkers::shared().post([gate, &work] {
      if (!gate->enter()) return;
      work();
      gate->leave();
    });
  }
  work();
  // Every part is taken by now; those still running belong to threads inside the gate.
  gate->close();
}

}  // namespace tabrix::query
