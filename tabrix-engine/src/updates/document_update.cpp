/*
 * Runs a read, change and save loop on one stored document until the save wins, the change asks
 * for nothing, or an error or the attempt limit ends it. The slot holds the document between the
 * steps, and the version it read goes with the save so that a competing write shows up as a
 * conflict.
 */
#include "tabrix-engine/updates/document_update.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

namespace tabrix::engine {

std::chrono::milliseconds contention_delay(qvr::platform::Random& random, unsigned lost) {
  // The random part keeps competing writers from retrying in step. With 3 as `lost` the delay is 6
  // ms plus a jitter below 7; from 10 on the fixed part stays at 20 ms.
  const auto jitter = qvr::platform::random_below(random, 7);
  return std::chrono::milliseconds(2 * std::min(lost, 10U) + jitter);
}

}  // namespace tabrix::engine

namespace tabrix::engine::detail {

boost::asio::awaitable<std::expected<void, EngineError>> run_document_update(const store::DocumentStore& store,
                                                                            const std::string& path,
                                                                            const UpdateRetries& retries,
                                                                            DocumentSlot& slot) {
  for (int attempt = 1;; ++attempt) {
    auto version = co_await slot.read();
    if (!version) co_return std::unexpected(std::move(version.error()));
    auto decided = co_await slot.change();
    if (!decided) co_return std::unexpected(std::move(decided.error()));
    if (*decided == DocumentChange::Keep) co_return std::expected<void, EngineError>{};
    auto saved = co_await store::save_encoded(store, path, slot.encode(), std::move(*version));
    if (saved) {
      slot.written(*saved);
      co_return std::expected<void, EngineError>{};
    }
    // Another writer created the document first: the same lost race as a changed one.
    const bool lost_race = saved.error().is_conflict() ||
                           saved.error().is_already_exists();
    if (!lost_race) co_return std::unexpected(EngineError::from_store(std::move(saved.error())));
    // Checked before any pause: with 3 attempts, the third lost race returns at once.
    if (attempt >= retries.attempts) co_return std::unexpected(EngineError::concurrent_update(retries.what));
    // Zero after the first lost race, so the first contention delay is jitter alone.
    const auto lost = static_cast<unsigned>(attempt - 1);
    if (retries.contention_pause != nullptr) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      timer.expires_after(contention_delay(*retries.contention_pause, lost));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    if (retries.pause) co_await retries.pause(lost);
  }
}

}  // namespace tabrix::engine::detail
