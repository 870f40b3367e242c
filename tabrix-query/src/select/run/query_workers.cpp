#include "select/run/query_workers.hpp"

#include <algorithm>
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

}  // namespace tabrix::query
