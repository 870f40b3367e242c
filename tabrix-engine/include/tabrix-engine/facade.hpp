#pragma once
// What every engine path stands on: running decoding and encoding work off the coroutine threads,
// the current generation of a dataset, and the two notices that tell listeners a dataset's rows or
// its row access changed.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "tabrix-core/storage/codec.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

namespace detail {

template <class R>
struct IsFrameResult : std::false_type {};
template <class T>
struct IsFrameResult<std::expected<T, core::FrameError>> : std::true_type {
  using Value = T;
};

// What the pool hands back: the work's own result, or the exception it threw. The work's
// exception is caught here, not by the pool, so that it reaches the caller whole.
template <class T>
struct BlockingOutcome {
  std::optional<std::expected<T, core::FrameError>> result;
  std::exception_ptr fault;
};

}  // namespace detail

/// Runs `work` (a self-contained callable returning `std::expected<T, core::FrameError>`; it owns
/// what it uses) on the engine's blocking pool and waits for it without holding a thread. A codec
/// error is damaged stored data: Corrupt with the codec's text. An exception thrown by the work is
/// a fault, not an answer, and is rethrown in the caller. A pool that gives no result any other way
/// is Corrupt "blocking task failed: {}". When the caller stops waiting, the work still runs to its
/// end and its result is dropped. Inside a `co_await`, hand it a named closure, never a temporary:
/// g++ 12 destroys a closure temporary passed by value into a coroutine there twice.
template <class F, class R = std::invoke_result_t<F&>>
  requires detail::IsFrameResult<R>::value
[[nodiscard]] boost::asio::awaitable<std::expected<typename detail::IsFrameResult<R>::Value, EngineError>>
run_blocking(Engine& engine, F work) {
  using T = typename detail::IsFrameResult<R>::Value;
  // Named, not a temporary inside the await: g++ 12 destroys such a temporary closure twice.
  auto call = [work = std::move(work)]() mutable {
    detail::BlockingOutcome<T> out;
    try {
      out.result.emplace(work());
    } catch (...) {
      out.fault = std::current_exception();
    }
    return out;
  };
  auto done = co_await engine.blocking_pool().run(std::move(call));
  if (!done) co_return std::unexpected(EngineError::corrupt(fmt::format("blocking task failed: {}", done.error().message)));
  if (done->fault) std::rethrow_exception(done->fault);
  if (!*done->result) co_return std::unexpected(corrupt_from_frame_error(done->result->error()));
  co_return std::move(**done->result);
}

/// A dataset's current generation number and manifest version.
struct CurrentGeneration {
  std::uint32_t generation = 0;
  std::uint64_t manifest_version = 0;
  friend bool operator==(const CurrentGeneration&, const CurrentGeneration&) = default;
};

/// The current generation, through the pins and the manifest cache; their errors as they are.
[[nodiscard]] boost::asio::awaitable<std::expected<CurrentGeneration, EngineError>> dataset_current_generation(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// Sends `rowAccessChanged` with the dataset's current generation, or zeros when it cannot be read
/// (silently: the notice matters more than its numbers).
[[nodiscard]] boost::asio::awaitable<void> announce_row_access_changed(Engine& engine, std::uint64_t tenant,
                                                                       std::uint64_t dataset);

/// Sends `datasetReplaced` with `generation` (the one the caller just published) and the version the
/// pins name current, read fresh. Call it after the new pins are stored. When the pins cannot be read
/// the version is 0 and a warning is logged; the notice goes out all the same.
[[nodiscard]] boost::asio::awaitable<void> announce_dataset_replaced(Engine& engine, std::uint64_t tenant,
                                                                     std::uint64_t dataset, std::uint32_t generation);

}  // namespace tabrix::engine
