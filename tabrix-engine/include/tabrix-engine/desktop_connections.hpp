#pragma once
// A desktop source connection's approvals record, stored beside its connection record. Saves are
// optimistic: the caller reads the record with its version, changes it and saves it back; a lost
// race is a version conflict, and the caller reads again and retries.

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

struct SavedApprovals {
  core::ApprovalsDoc approvals;
  store::ObjectVersion version;
};

/// Stores `approvals` for the connection `connection_id` of `tenant`: only if no record exists when
/// `expected` is none, else only if the stored record still has `expected`. Refuses a malformed id
/// (Invalid "a connection id is 1-128 of [A-Za-z0-9_-]", nothing read) and a connection without a
/// record (NotFound "connection {id}"); a lost race is VersionConflict "the approvals of connection
/// {id} was changed by someone else"; other failures the Store kind. After a successful write, and
/// only then, one `connectionChanged` event for the tenant and id goes out on the engine's events.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<SavedApprovals, EngineError>> save_connection_approvals(
    Engine& engine, std::uint64_t tenant, std::string connection_id, core::ApprovalsDoc approvals,
    std::optional<store::ObjectVersion> expected);

}  // namespace tabrix::engine
