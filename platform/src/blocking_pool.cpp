/*
 * Turns an exception from a blocking call into an error with its text, and runs a pool of at least
 * one thread that is joined on destruction.
 */
#include "platform/blocking_pool.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

namespace qvr::platform {

BlockingJobError blocking_job_error(std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    what = x.what();
  } catch (...) {
  }
  return {"the blocking call failed: " + what};
}

std::size_t program_blocking_threads() noexcept {
  // hardware_concurrency may answer 0, which the clamp makes 4.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16);
}

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), pool_(threads_) {}

BlockingPool::~BlockingPool() { pool_.join(); }

}  // namespace qvr::platform
