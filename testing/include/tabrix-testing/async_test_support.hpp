#pragma once
// Helpers of the store's asynchronous tests: run coroutines on an io_context to their end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tabrix::store::test {

namespace asio = boost::asio;

/// Runs `a` on `io` until it ends (and whatever else `io` has to do until then) and gives its
/// result.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  while (!out && !failure) {
    if (io.run_one() == 0) throw std::logic_error("the coroutine never ended");
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

/// As above for a coroutine without a result.
inline void run_on(asio::io_context& io, asio::awaitable<void> a) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done) {
    if (io.run_one() == 0) throw std::logic_error("the coroutine never ended");
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tabrix::store::test
