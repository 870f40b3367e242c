#pragma once
// Runs one coroutine of a benchmark to its answer on the caller's io_context.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace tabrix::bench {

/// The coroutine's answer; an exception it throws is rethrown here. Only as much of the runtime
/// runs as the answer needs: a held lease keeps a renewal timer on it, so `run()` would not return.
template <class T>
T run_until_answered(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::move(work), [&out, &failed](std::exception_ptr e, T v) {
    if (e) failed = e;
    else out.emplace(std::move(v));
  });
  io.restart();
  while (!out && !failed) io.run_one();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

}  // namespace tabrix::bench
