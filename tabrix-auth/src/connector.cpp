/*
 * Keeps an in-memory copy of the connector revocation file in step with a document store. A
 * ticker-driven coroutine reads the document conditionally on the etag of the held copy, parses
 * what changed and swaps a complete new state in under the store's mutex. Readers copy the state
 * under a shared lock, so they see the old state or the new one, never a mix. A failed read or
 * parse leaves the held state alone, whereas a missing document clears it.
 */
#include "tabrix-auth/connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <mutex>
#include <variant>

#include "platform/ticker.hpp"
#include "log_events.hpp"
#include "tabrix-core/documents.hpp"

namespace tabrix::auth {

namespace asio = boost::asio;

ConnectorRevocationStore::ConnectorRevocationStore(store::DocumentStore documents, std::string path)
    : documents_(std::move(documents)), path_(std::move(path)) {}

ConnectorRevocationState ConnectorRevocationStore::state() const {
  std::shared_lock lock(mutex_);
  return state_;
}

std::expected<core::ConnectorRevocationFile, core::json::Error> parse_connector_revocation_file(
    std::string_view bytes) {
  return core::parse_document<core::ConnectorRevocationFile>(bytes);
}

void install_connector_revocations(ConnectorRevocationStore& revocations, const core::ConnectorRevocationFile& file,
                                   std::optional<std::string> etag) {
  ConnectorRevocationState next;
  next.etag = std::move(etag);
  for (const core::RevokedDataSource& entry : file.data_sources) {
    // A pair listed twice keeps its later instant, whatever the order: 100 and 200 leave 200, and
    // so do 200 and 100.
    const auto [at, inserted] =
        next.revoked_data_sources.try_emplace({entry.tenant_id, entry.data_source_id}, entry.revoked_before);
    if (!inserted) at->second = std::max(at->second, entry.revoked_before);
  }
  next.revoked_runs.insert(file.runs.begin(), file.runs.end());
  {
    std::unique_lock lock(revocations.mutex_);
    std::swap(revocations.state_, next);
  }
  // `next` holds the replaced state, released here, outside the lock.
}

asio::awaitable<store::StoreResult<bool>> reload_connector_revocations(ConnectorRevocationStore& revocations) {
  // The etag is copied out so that no lock is held across the co_await below.
  std::optional<std::string> known;
  {
    std::shared_lock lock(revocations.mutex_);
    known = revocations.state_.etag;
  }
  auto read = co_await revocations.documents().get_object_if_changed(revocations.path(), std::move(known));
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (std::holds_alternative<store::ConditionalRead::NotModified>(read->outcome)) co_return false;
  // The cleared state has no etag either, so the next reload has none to compare with. The result
  // is true only if something was held, so a document that stays missing reports a change once.
  if (std::holds_alternative<store::ConditionalRead::Missing>(read->outcome)) {
    ConnectorRevocationState cleared;
    bool held = false;
    {
      std::unique_lock lock(revocations.mutex_);
      const ConnectorRevocationState& s = revocations.state_;
      held = s.etag || !s.revoked_runs.empty() || !s.revoked_data_sources.empty();
      std::swap(revocations.state_, cleared);
    }
    co_return held;
  }
  store::StoredObject& object = std::get<store::ConditionalRead::Modified>(read->outcome).object;
  auto file = parse_connector_revocation_file(object.bytes);
  // The old etag stays with the old state, so the next reload still compares against the copy in
  // force.
  if (!file) {
    log_events::connector_revocations_invalid(revocations.path(), file.error().to_string());
    co_return false;
  }
  install_connector_revocations(revocations, *file, std::move(object.version.e_tag));
  co_return true;
}

asio::awaitable<void> refresh_connector_revocations(std::shared_ptr<ConnectorRevocationStore> revocations,
                                                    std::shared_ptr<qvr::platform::Clock> clock,
                                                    std::chrono::steady_clock::duration period, std::stop_token stop) {
  qvr::platform::Ticker ticker(std::move(clock), period);
  // Each reload is awaited before the next tick, so this loop never runs two at once. A store
  // error is logged and the loop goes on.
  while (co_await ticker.tick(stop)) {
    auto reloaded = co_await reload_connector_revocations(*revocations);
    if (!reloaded) log_events::connector_revocations_refresh_failed(reloaded.error());
  }
}

void spawn_connector_revocation_refresh(const asio::any_io_executor& executor,
                                        std::shared_ptr<ConnectorRevocationStore> revocations,
                                        std::shared_ptr<qvr::platform::Clock> clock,
                                        std::chrono::steady_clock::duration period, std::stop_token stop) {
  asio::co_spawn(executor,
                 refresh_connector_revocations(std::move(revocations), std::move(clock), period, std::move(stop)),
                 asio::detached);
}

}  // namespace tabrix::auth
