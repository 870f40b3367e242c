#pragma once
// The report folders of the workspace catalog: saving one, removing one with all it holds, and the
// grants that a folder gives to people and to groups. Whether the caller may change them is the
// routes' decision; here only the catalog changes. A grant set here replaces the whole earlier
// grant of that person or group, so an expiry or guest share it had is dropped.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/permissions.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// What a save gives a folder: a name (none: keep it) and a parent: absent to keep it (a new
/// folder: the top level), null for the top level, or the parent folder's id.
struct FolderSave {
  std::optional<std::string> name;
  std::optional<std::optional<std::uint64_t>> parent;
};

/// Creates a folder (`folder` 0; its id the catalog's next folder id, made by `actor`) or changes
/// the one with id `folder`, in one `update_catalog`, and gives the entry as saved. `updatedAt`
/// (and on creation `createdAt`) is the engine's clock on each attempt; a name is kept as given,
/// empty or shared with a sibling included. Refusals, nothing written: a new folder without a
/// name, Invalid "a folder needs a name"; a folder or named parent that the catalog lacks,
/// NotFound "folder {}"; a parent that is the folder or below it, Invalid "a folder cannot move
/// inside itself".
///
/// `engine` and `save` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::FolderSummary, EngineError>> save_folder(
    Engine& engine, std::uint64_t tenant, std::uint64_t folder, const FolderSave& save, std::uint64_t actor);

/// What removing a folder did: the folders removed (the folder first, then those below it, as
/// `core::folder_descendants` orders them), the live reports they held (ascending), and the
/// person grants taken off those reports.
struct FolderRemoval {
  std::vector<std::uint64_t> folder_ids;
  std::vector<std::uint64_t> report_ids;
  std::vector<RemovedGrant> revoked;
};

/// Told of the grants a removal took, as soon as they are gone.
using RevokedGrantsNotice = std::function<boost::asio::awaitable<void>(const std::vector<RemovedGrant>&)>;

/// Removes `folder`, the folders below it and the reports they hold, in an order that a repeat
/// after a failure completes: first the reports' grants (`remove_report_grants`), then each
/// report's deleted version (`commit_report_deletion` by `actor`; one already gone is skipped),
/// last one `update_catalog` that takes the subtree as it then is and marks the reports' entries
/// deleted. A failure ends the removal there and leaves the folder and its reports listed until
/// the last step, so the same call again finishes the work.
/// `revoked` (when set) is awaited right after the grants step when it took any: a repeat finds
/// them gone, so a removal that fails later must still have told of them. NotFound "folder {}"
/// when the catalog lacks the folder.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<FolderRemoval, EngineError>> remove_folder(
    Engine& engine, std::uint64_t tenant, std::uint64_t folder, std::uint64_t actor,
    RevokedGrantsNotice revoked = {});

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
