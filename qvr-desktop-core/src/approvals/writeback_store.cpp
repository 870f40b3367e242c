/*
 * Loads and changes the write-back state of one connection, kept as a versioned JSON document in
 * the engine's store. An update hands the engine's retry loop a read hook and an apply step, which
 * decodes the document, runs the caller's change, encodes the result and looks up the connection's
 * own record. Hook and step share locals of the update coroutine: whether a document was stored,
 * the refusal that ended an attempt, and the state to return.
 */
#include "approvals/writeback_store.hpp"

#include <fmt/format.h>

#include <utility>

#include "approvals/cmd_errors.hpp"
#include "qvr-desktop-core/command_error.hpp"
#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-engine/catalog/naming.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/updates/document_update.hpp"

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

// Without the version, a connection with nothing stored looks the same as one whose stored state
// is empty.
boost::asio::awaitable<std::expected<connect::ConnectionWriteback, connect::CmdError>> load_connection_writeback(
    const tabrix::store::DocumentStore& store, std::optional<std::uint64_t> owner, std::string connection_id) {
  auto reading = load_connection_writeback_versioned(store, owner, std::move(connection_id));
  auto loaded = co_await std::move(reading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::move(loaded->state);
}

// The lambdas below capture this coroutine's parameters and locals by reference. That holds
// because the coroutine waits for the update to end before it returns, so its frame outlives their
// use; don't hand them to work that runs on afterwards.
boost::asio::awaitable<std::expected<connect::ConnectionWriteback, connect::CmdError>> update_connection_writeback(
    engine::Engine& engine, std::optional<std::uint64_t> owner, std::string connection_id, WritebackChange change) {
  if (!engine::is_valid_connection_id(connection_id)) co_return std::unexpected(approvals_error("badRequest", kBadConnectionIdMessage));
  const std::uint64_t tenant = owner.value_or(core::kComputerTenant);
  // What ended an attempt on the desktop's own terms; the update's error then only stops the loop.
  std::optional<connect::CmdError> refused;
  // Without the copy in `refused`, a refusal such as "textChanged" would reach the caller as
  // "badRequest", the code `command_error_from_engine` gives an invalid error. The message is read
  // from `refused` because `error` has been moved from by then.
  const auto refuse = [&refused](connect::CmdError error) {
    refused = std::move(error);
    return engine::EngineError::invalid(refused->message);
  };
  bool stored = false;
  engine::DocumentHooks<core::ApprovalsDoc> hooks;
  hooks.read = [&]() -> boost::asio::awaitable<std::expected<
                         std::optional<tabrix::store::VersionedDocument<core::ApprovalsDoc>>, engine::EngineError>> {
    auto reading = engine::load_connection_approvals(engine.store(), tenant, connection_id);
    auto loaded = co_await std::move(reading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // Set again on each read, since another writer may create the document between two attempts. A
    // stale false would make `apply` start from an empty state and overwrite what that writer
    // stored.
    stored = loaded->has_value();
    if (!stored) co_return std::nullopt;
    co_return tabrix::store::VersionedDocument<core::ApprovalsDoc>{std::move((*loaded)->approvals),
                                                                   std::move((*loaded)->version)};
  };
  hooks.after_write = [&](const core::ApprovalsDoc&) { engine::notify_connection_changed(engine, tenant, connection_id); };
  connect::ConnectionWriteback saved;
  auto apply = [&](core::ApprovalsDoc& doc)
      -> boost::asio::awaitable<std::expected<engine::DocumentChange, engine::EngineError>> {
    // The work is done on a separate state, and `doc` and `saved` are assigned only at the end, so
    // a refusal at an earlier step leaves both untouched.
    connect::ConnectionWriteback state;
    // With nothing stored, the body isn't decoded and the change starts from an empty state.
    if (stored) {
      auto read = connect::read_connection_writeback(doc.body);
      if (!read) co_return std::unexpected(refuse(damaged_state_error(read.error())));
      state = std::move(*read);
    }
    if (auto changed = change(state); !changed) co_return std::unexpected(refuse(std::move(changed.error())));
    auto document = core::approvals_doc(connection_id, core::json::write_json_value(state));
    if (!document) co_return std::unexpected(refuse(approvals_error("failed", document.error().to_string())));
    // Approvals stand only beside the connection's own record.
    auto finding = engine::load_desktop_connection(engine.store(), tenant, connection_id);
    // Looked up within the attempt rather than once before the loop, so a connection removed
    // between two attempts is noticed by the next one.
    auto connection = co_await std::move(finding);
    if (!connection) co_return std::unexpected(refuse(command_error_from_engine(std::move(connection.error()))));
    if (!*connection)
      co_return std::unexpected(
          refuse(approvals_error("connectionNotFound", "That connection isn't on this computer.")));
    doc = std::move(*document);
    // A later attempt overwrites this, so after a successful update it holds the state of the
    // attempt that was written, not of one that lost a race.
    saved = std::move(state);
    co_return engine::DocumentChange::Write;
  };
  engine::UpdateRetries retries(kWritebackUpdateAttempts, fmt::format("the approvals of connection {}", connection_id));
  auto updated = co_await engine::update_json_document<core::ApprovalsDoc>(
      engine.store(), engine::connection_approvals_path(tenant, connection_id), std::move(retries), std::move(apply),
      std::move(hooks));
  if (updated) co_return saved;
  // Tested before the engine's error, which after a refusal is only the carrier that `refuse`
  // built.
  if (refused) co_return std::unexpected(std::move(*refused));
  // The general mapping would also give "version" here, but with the engine's text instead of
  // advice to try again.
  if (updated.error().kind == engine::EngineError::Kind::ConcurrentUpdate)
    co_return std::unexpected(approvals_error("version", "The connection's approvals kept changing; try again."));
  co_return std::unexpected(command_error_from_engine(std::move(updated.error())));
}

}  // namespace qvr::desktop
