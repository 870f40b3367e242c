#include "approvals/writeback_store.hpp"

#include <utility>

#include "approvals/cmd_errors.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/desktop_principal.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/engine.hpp"

namespace qvr::desktop {

namespace core = tabrix::core;
namespace engine = tabrix::engine;

namespace {

constexpr const char* kBadConnectionIdMessage = "a connection id is 1-128 of [A-Za-z0-9_-]";

connect::CmdError damaged_state_error(const core::json::Error& error) {
  return approvals_error("damaged", error.to_string());
}

}  // namespace

boost::asio::awaitable<std::expected<VersionedWriteback, connect::CmdError>> load_connection_writeback_versioned(
    const tabrix::store::DocumentStore& store, std::optional<std::uint64_t> owner, std::string connection_id) {
  if (!engine::is_valid_connection_id(connection_id)) co_return std::unexpected(approvals_error("badRequest", kBadConnectionIdMessage));
  const std::uint64_t tenant = owner.value_or(core::kComputerTenant);
  auto reading = engine::load_connection_approvals(store, tenant, std::move(connection_id));
  auto loaded = co_await std::move(reading);
  if (!loaded) co_return std::unexpected(command_error_from_engine(std::move(loaded.error())));
  if (!*loaded) co_return VersionedWriteback{};
  auto state = connect::read_connection_writeback((*loaded)->approvals.body);
  if (!state) co_return std::unexpected(damaged_state_error(state.error()));
  co_return VersionedWriteback{std::move(*state), std::move((*loaded)->version)};
}

boost::asio::awaitable<std::expected<connect::ConnectionWriteback, connect::CmdError>> load_connection_writeback(
    const tabrix::store::DocumentStore& store, std::optional<std::uint64_t> owner, std::string connection_id) {
  auto reading = load_connection_writeback_versioned(store, owner, std::move(connection_id));
  auto loaded = co_await std::move(reading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(loaded->state);
}

boost::asio::awaitable<std::expected<connect::ConnectionWriteback, connect::CmdError>> update_connection_writeback(
    engine::Engine& engine, std::optional<std::uint64_t> owner, std::string connection_id, WritebackChange change) {
  const std::uint64_t tenant = owner.value_or(core::kComputerTenant);
  for (int attempt = 0; attempt < kWritebackUpdateAttempts; ++attempt) {
    auto reading = load_connection_writeback_versioned(engine.store(), owner, connection_id);
    auto loaded = co_await std::move(reading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (auto changed = change(loaded->state); !changed) co_return std::unexpected(std::move(changed.error()));

    auto document = core::approvals_doc(connection_id, core::json::write_json_value(loaded->state));
    if (!document) co_return std::unexpected(approvals_error("failed", document.error().to_string()));
    auto saving = engine::save_connection_approvals(engine, tenant, connection_id, std::move(*document),
                                                    std::move(loaded->version));
    auto saved = co_await std::move(saving);
    if (saved) co_return std::move(loaded->state);
    switch (saved.error().kind) {
      case engine::EngineError::Kind::VersionConflict:
        continue;
      case engine::EngineError::Kind::NotFound:
        co_return std::unexpected(approvals_error("connectionNotFound", "That connection isn't on this computer."));
      default:
        co_return std::unexpected(command_error_from_engine(std::move(saved.error())));
    }
  }
  co_return std::unexpected(approvals_error("version", "The connection's approvals kept changing; try again."));
}

}  // namespace qvr::desktop
