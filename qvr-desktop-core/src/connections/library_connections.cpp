/*
 * Looks for a connection record under one tenant or two, and takes a query text out of a
 * connection's approvals. `find_library_connection` makes a single lookup;
 * `load_library_connection` calls it for the workspace and then for the computer tenant, going on
 * only when the first answer is "connectionNotFound".
 */
#include "connections/library_connections.hpp"

#include <algorithm>
#include <utility>

#include "qvr-desktop-core/command_error.hpp"
#include "tabrix-core/desktop/desktop_principal.hpp"

namespace qvr::desktop {
namespace {

using qvr::connect::CmdError;

constexpr std::uint64_t kLastWorkspace = tabrix::core::kComputerTenant - 1;

CmdError connection_not_found(const char* message) {
  return CmdError{"connectionNotFound", message, std::nullopt, std::nullopt, std::nullopt};
}

}  // namespace

boost::asio::awaitable<std::expected<LibraryConnection, CmdError>> find_library_connection(
    const tabrix::store::DocumentStore& store, std::optional<std::uint64_t> workspace, std::string connection_id) {
  const std::uint64_t tenant = workspace.value_or(tabrix::core::kComputerTenant);
  auto loaded = co_await tabrix::engine::load_desktop_connection(store, tenant, std::move(connection_id));
  // The outer result tells whether the lookup worked, the inner one whether it found a record;
  // only the second becomes "connectionNotFound".
  if (!loaded) co_return std::unexpected(command_error_from_engine(std::move(loaded).error()));
  if (!*loaded) co_return std::unexpected(connection_not_found("That connection isn't on this computer."));
  co_return LibraryConnection{workspace, std::move(**loaded)};
}

boost::asio::awaitable<std::expected<LibraryConnection, CmdError>> load_library_connection(
    const tabrix::store::DocumentStore& store, std::uint64_t workspace, std::string connection_id) {
  if (workspace >= 1 && workspace <= kLastWorkspace) {
    std::optional<std::uint64_t> scope = workspace;
    // The id is copied here because the computer tenant's lookup may still need it.
    auto found = co_await find_library_connection(store, scope, connection_id);
    // Any other error ends the search: it does not show that the workspace lacks the record, so
    // falling back could return the wrong one. The code's text steers this, so it must match
    // `connection_not_found`.
    if (found || found.error().code != "connectionNotFound") co_return found;
  }
  const std::optional<std::uint64_t> computer;
  auto found = co_await find_library_connection(store, computer, std::move(connection_id));
  if (found || found.error().code != "connectionNotFound") co_return found;
  co_return std::unexpected(
      connection_not_found("The connection isn't on this computer: add it under Connections first."));
}

void delete_local_text(qvr::connect::ConnectionWriteback& approvals, std::uint64_t text_id) {
  std::erase_if(approvals.texts, [&](const auto& text) { return text.id == text_id; });
  // Approvals go with their text, so that none is left naming an id that is gone.
  std::erase_if(approvals.approved_texts, [&](const auto& approved) { return approved.query_text_id == text_id; });
}

}  // namespace qvr::desktop
