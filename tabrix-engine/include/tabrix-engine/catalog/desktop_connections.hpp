#pragma once
// A library's desktop source connections: one record per connection (its source's kind, address,
// TLS settings and credential kind; secrets live in the operating system's credential store), and
// beside it the connection's approvals. Saves are optimistic: the caller reads the document with its
// version, changes it and saves it back; a lost race is a version conflict, and the caller reads
// again and retries.
//
// A connection id becomes a file name, and some file shares ignore letter case: there "Sales" and
// "sales" name one document. A record is therefore only taken as connection `id` when its stored
// `connectionId` is `id` byte for byte; otherwise one connection would run with another's host and
// credentials.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/desktop/connection_approvals.hpp"
#include "tabrix-core/source/connection.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::engine {

class Engine;

/// "u{tenant}/connections/{id}.json"
[[nodiscard]] std::string connection_doc_path(std::uint64_t tenant, std::string_view connection_id);
/// "u{tenant}/connections/{id}.approvals.json"
[[nodiscard]] std::string connection_approvals_path(std::uint64_t tenant, std::string_view connection_id);

/// Whether `id` is 1 to 128 bytes, each an ASCII letter or digit, "-" or "_".
[[nodiscard]] bool is_valid_connection_id(std::string_view id) noexcept;

/// Puts `connections` in the order of the desktop connection list: by name lower-cased with the
/// Unicode default mapping (the same in every locale, final sigma included) and compared by code
/// point, then by connection id as stored, byte by byte, so letter case counts there; records
/// equal on both keep the order they came in (the folder listing's). Names are only compared
/// lower-cased, never changed.
void sort_desktop_connections(std::vector<core::Connection>& connections);

/// A connection record with the store version it was read or written at.
struct StoredConnection {
  core::Connection connection;
  store::ObjectVersion version;
};

/// `sort_desktop_connections` over records read with their versions: the same order.
void sort_desktop_connections(std::vector<StoredConnection>& connections);

/// Every connection record of `tenant` with its version, in the order of `sort_desktop_connections`:
/// each document at any depth under "u{tenant}/connections" whose path ends in ".json" but not in
/// ".approvals.json", read at the path listed (one gone by then is skipped). A listing is no
/// snapshot: records written meanwhile may or may not be in it. A failed listing or read, or a
/// document that does not read as a record, is the Store kind.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<StoredConnection>, EngineError>>
list_desktop_connections(const store::DocumentStore& store, std::uint64_t tenant);

/// Removes connection `connection_id` of `tenant`: its record, then its approvals (a missing
/// document counts as removed), then one `connectionChanged` for the tenant and id. Refuses a
/// malformed id (as `load_desktop_connection`, nothing removed). A failed removal is the Store kind
/// and ends it there: after the approvals' failure the record stays removed, and a repeat finishes.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> delete_desktop_connection(
    Engine& engine, std::uint64_t tenant, std::string connection_id);

/// The record of connection `connection_id` of `tenant`, or nothing when there is none, or when the
/// document found at its path is stored for another id (see above). Refuses a malformed id (Invalid
/// "a connection id is 1-128 of [A-Za-z0-9_-]", nothing read); a damaged document or a failed read
/// is the Store kind.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<StoredConnection>, EngineError>>
load_desktop_connection(const store::DocumentStore& store, std::uint64_t tenant, std::string connection_id);

/// Stores `connection` as connection `connection_id` of `tenant`, with its `connectionId` set to
/// that id and its name trimmed of Unicode white space: only if no record exists when `expected` is
/// none, else only if the stored record still has `expected`. Refuses a malformed id (as
/// `load_desktop_connection`), a blank name (Invalid "a connection needs a name") and a TLS mode
/// that makes encryption optional, "disable", "allow" or "prefer" in any ASCII case (Invalid
/// "tls.mode '{mode}' is not available: source connections are always encrypted") before writing; a lost race is VersionConflict "connection {id} was changed by someone else"; other
/// failures the Store kind. After a successful write, and only then, one `connectionChanged` event
/// for the tenant and id goes out on the engine's events.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<StoredConnection, EngineError>> save_desktop_connection(
    Engine& engine, std::uint64_t tenant, std::string connection_id, core::Connection connection,
    std::optional<store::ObjectVersion> expected);

struct SavedApprovals {
  core::ApprovalsDoc approvals;
  store::ObjectVersion version;
};

/// The approvals stored for connection `connection_id` of `tenant` with their version, or nothing
/// when there are none, or when the document found at their path is stored for another id (as
/// `load_desktop_connection` takes records). Whether the connection has a record is not looked at.
/// Refuses a malformed id (as `load_desktop_connection`, nothing read); a damaged document or a
/// failed read is the Store kind.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<SavedApprovals>, EngineError>>
load_connection_approvals(const store::DocumentStore& store, std::uint64_t tenant, std::string connection_id);

/// Stores `approvals` for the connection `connection_id` of `tenant`: only if no record exists when
/// `expected` is none, else only if the stored record still has `expected`. Refuses a malformed id
/// (Invalid "a connection id is 1-128 of [A-Za-z0-9_-]", nothing read) and a connection without a
/// record of its own (`load_desktop_connection` finds none: NotFound "connection {id}"); a lost race is VersionConflict "the approvals of connection
/// {id} was changed by someone else"; other failures the Store kind. After a successful write, and
/// only then, one `connectionChanged` event for the tenant and id goes out on the engine's events.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<SavedApprovals, EngineError>> save_connection_approvals(
    Engine& engine, std::uint64_t tenant, std::string connection_id, core::ApprovalsDoc approvals,
    std::optional<store::ObjectVersion> expected);

}  // namespace tabrix::engine
