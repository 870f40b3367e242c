#pragma once
// The threads that do a statement's work beside the statement's own thread: one set for the
// process, started when first needed and shared by every statement, so that a statement starts
// no thread of its own.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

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

/// Who is inside a run's work on the workers: the jobs enter only while the run is open, so that
/// a job that starts after the run returned touches nothing of it. `close` waits for those inside.
class WorkersGate {
 public:
  [[nodiscard]] bool enter() {
    const std::lock_guard lock(mutex_);
    if (!open_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    {
      const std::lock_guard lock(mutex_);
      --inside_;
    }
    left_.notify_all();
  }
  void close() {
    std::unique_lock lock(mutex_);
    open_ = false;
    left_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool open_ = true;
  std::size_t inside_ = 0;
};

/// Runs `part(k)` once for every k below `count`, on up to `threads` threads of the process's
/// workers, the caller's among them, each thread taking the next k as it comes free; returns once
/// every part has run. One thread (or one part) runs them in order on the caller's thread. `part`
/// must not throw.
void run_parts(std::size_t threads, std::size_t count, const std::function<void(std::size_t)>& part);

}  // namespace tabrix::query
