#pragma once
// The threads that do a statement's work beside the statement's own thread: one set for the
// process, started when first needed and shared by every statement, so that a statement starts
// no thread of its own.

#include <cstddef>
#include <functional>

#include <boost/asio/thread_pool.hpp>

namespace tabrix::query {

/// A fixed set of threads that run jobs in the order they are posted. A job must not wait for
/// another job to start: jobs of several statements share the threads, and a statement's own
/// thread does its share of the work itself, so that it needs none of the jobs it posts to start
/// in order to finish. Safe from any number of threads at once.
class QueryWorkers {
 public:
  /// The process's set: `kMostQueryWorkers - 1` threads, started on the first call. Lives until
  /// the process ends, its destructor waiting for the jobs posted.
  [[nodiscard]] static QueryWorkers& shared();

  explicit QueryWorkers(std::size_t threads);
  /// Runs every job posted, then ends the threads.
  ~QueryWorkers();
  QueryWorkers(const QueryWorkers&) = delete;
  QueryWorkers& operator=(const QueryWorkers&) = delete;

  /// Runs `job` on one of the threads once one comes free. A job that throws ends the process.
  void post(std::function<void()> job);

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace tabrix::query
