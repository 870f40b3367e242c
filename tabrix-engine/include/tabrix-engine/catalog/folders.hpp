#pragma once
// The grants that a folder of the workspace catalog gives to people and to groups. Whether the
// caller may change them is the routes' decision; here only the catalog changes. A grant set here
// replaces the whole earlier grant of that person or group, so an expiry or guest share it had is
// dropped.

#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Gives `grantee` the grant `mode` on `folder` (given by `granted_by`, no expiry, no share), or
/// takes the grantee's grant away when `mode` is none. True when the folder had a grant for the
/// grantee before. One `update_catalog` (re-applied after a lost race; one `catalogChanged`), saved
/// even when nothing changed; NotFound "folder {}" when the catalog lacks the folder, and nothing
/// is written.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> set_folder_grant(
    Engine& engine, std::uint64_t tenant, std::uint64_t folder, std::uint64_t grantee,
    std::optional<core::AccessLevel> mode, std::uint64_t granted_by);

/// As `set_folder_grant`, for the folder's group grants: setting needs `group` among the catalog's
/// groups (else NotFound "group {}", nothing written); removing does not look, so the grant of a
/// group that no longer exists can still be taken away.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> set_folder_group_grant(
    Engine& engine, std::uint64_t tenant, std::uint64_t folder, std::uint64_t group,
    std::optional<core::AccessLevel> mode, std::uint64_t granted_by);

}  // namespace tabrix::engine
