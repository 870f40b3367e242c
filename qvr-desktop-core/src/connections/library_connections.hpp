#pragma once
// Finding a library's source connection record on this computer, and removing a query text from a
// connection's approvals.
//
// A connection record lives under a tenant of the library's store: a workspace's (1 to
// 8,999,999,999,999) for the connections of that workspace's library, or the computer tenant's
// (9,000,000,000,000) for those kept on this computer outside any workspace. The lookups read
// through the engine's `load_desktop_connection` and answer in `CmdError`s, as the commands that
// call them do; they write nothing and log nothing.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qvr-connect/desktop/command_result.hpp"
#include "qvr-connect/desktop/connection_writeback.hpp"
#include "tabrix-engine/catalog/desktop_connections.hpp"
#include "tabrix-store/document_store.hpp"

namespace qvr::desktop {

/// A connection record and where it was found.
struct LibraryConnection {
  /// The workspace searched, or none for the computer tenant.
  std::optional<std::uint64_t> scope;
  tabrix::engine::StoredConnection stored;
};

/// The record of `connection_id` under `workspace`'s tenant, or the computer tenant's when none.
/// Errors: a malformed id "badRequest" "a connection id is 1-128 of [A-Za-z0-9_-]" before anything
/// is read; a failed read by the engine error's kind (`command_error_from_engine`); no record
/// "connectionNotFound" "That connection isn't on this computer.".
///
/// `store` is borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<LibraryConnection, qvr::connect::CmdError>>
find_library_connection(const tabrix::store::DocumentStore& store, std::optional<std::uint64_t> workspace,
                        std::string connection_id);

/// The record of `connection_id` for a library of workspace `workspace`: looked up under that
/// workspace first when it is a workspace id (1 to 8,999,999,999,999), then, when it is not found
/// there, or at once for any other number (0, the computer tenant, staging tenants), under the
/// computer tenant, whose finds have no scope. Errors other than "connectionNotFound" come back as
/// `find_library_connection` gives them; found nowhere: "connectionNotFound" "The connection isn't
/// on this computer: add it under Connections first.".
///
/// `store` is borrowed until the coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<LibraryConnection, qvr::connect::CmdError>>
load_library_connection(const tabrix::store::DocumentStore& store, std::uint64_t workspace,
                        std::string connection_id);

/// Removes query text `text_id` from `approvals`: every `LocalText` with that id and every approval
/// of it, the rest in their order. Pending and approved actions stay, even those that use the
/// text. An id that nothing has leaves the document as it was.
void delete_local_text(qvr::connect::ConnectionWriteback& approvals, std::uint64_t text_id);

}  // namespace qvr::desktop
