#pragma once
// The blocking pool: a fixed set of threads for calls that block (file I/O, flushes, waits for a
// file lock, drivers), so that they never stall the threads that run coroutines.
//
// A coroutine hands the pool a callable with `run` and awaits its result; the coroutine resumes on
// its own executor once the call has returned. A call that throws does not take the pool down: the
// exception is caught on the pool thread and reaches the awaiting coroutine as a `BlockingJobError`
// value. A call handed over runs to its end even when the awaiting coroutine is cancelled or
// destroyed meanwhile (its result is then dropped).
//
// The pool must outlive the coroutines that await it, and the executors they resume on must outlive
// the pool's calls: destroying the pool waits until every call handed to it has run. Safe to use
// from many threads at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qvr::platform {

namespace asio = boost::asio;

/// Why a call on the blocking pool gave no result.
struct BlockingJobError {
  /// "the blocking call failed: {what}": the text of the exception the call threw.
  std::string message;
  friend bool operator==(const BlockingJobError&, const BlockingJobError&) = default;
};

/// The error for an exception caught from a blocking call (any exception, including non-standard
/// ones, whose text is then "unknown exception").
[[nodiscard]] BlockingJobError blocking_job_error(std::exception_ptr e);

/// The threads of a program's pool: one per core the machine reports, at least four, since file
/// calls wait more than they compute, and at most sixteen, past which an import's chunks (the
/// largest user of the pool) no longer come faster: on fifteen cores an import filled in three
/// quarters of the time it took with eight threads.
[[nodiscard]] std::size_t program_blocking_threads() noexcept;

class BlockingPool {
 public:
  /// Starts `threads` threads (at least one).
  explicit BlockingPool(std::size_t threads);
  /// Waits until every call handed over has run.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs `call()` on a pool thread and gives its result to the awaiting coroutine, or the error of
  /// the exception it threw. `call` is moved into the pool and destroyed there. A call returning
  /// void gives `std::expected<void, BlockingJobError>`.
  template <class F, class R = std::invoke_result_t<F&>>
  [[nodiscard]] asio::awaitable<std::expected<R, BlockingJobError>> run(F call);

  [[nodiscard]] asio::thread_pool::executor_type executor() noexcept { return pool_.get_executor(); }
  /// The threads it started: how many calls run at once.
  [[nodiscard]] std::size_t threads() const noexcept { return threads_; }
  /// Calls handed over whose completion has not been handed to the awaiting side yet: a test that
  /// moves a manual clock when its program goes idle must not take a slow call for idleness.
  [[nodiscard]] std::size_t calls_under_way() const noexcept { return under_way_.load(std::memory_order_acquire); }

 private:
  std::size_t threads_;
  std::atomic<std::size_t> under_way_{0};
  asio::thread_pool pool_;
};

template <class F, class R>
asio::awaitable<std::expected<R, BlockingJobError>> BlockingPool::run(F call) {
  using Result = std::expected<R, BlockingJobError>;
  // The result travels in an optional because the completion handler of an awaitable needs a
  // value it can default-construct, which R need not have.
  auto initiate = [this, call = std::move(call)](auto handler) mutable {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    under_way_.fetch_add(1, std::memory_order_acq_rel);
    asio::post(pool_, [this, call = std::move(call), handler = std::move(handler), work = std::move(work)]() mutable {
      std::optional<Result> out;
      try {
        if constexpr (std::is_void_v<R>) {
          call();
          out.emplace();
        } else {
          out.emplace(call());
        }
      } catch (...) {
        out.emplace(std::unexpect, blocking_job_error(std::current_exception()));
      }
      // The work guard goes with the completion and is released on the awaiting side: once the
      // completion is handed over, the awaiting io_context may end at any moment, so this thread
      // must not touch it again. Its executor (a strand's, whose state the io_context owns) is
      // let go of before the call counts as done, so that an owner who waits for no call under
      // way may then end the io_context.
      {
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(ex, [handler = std::move(handler), out = std::move(out), work = std::move(work)]() mutable {
          work.reset();
          std::move(handler)(std::move(out));
        });
      }
      // Only once the completion is queued (or has run), so that a count of none means that what
      // was handed over is already the awaiting side's to run. The pool outlives its calls.
      under_way_.fetch_sub(1, std::memory_order_acq_rel);
    });
  };
  std::optional<Result> out =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<Result>)>(std::move(initiate),
                                                                                             asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace qvr::platform
