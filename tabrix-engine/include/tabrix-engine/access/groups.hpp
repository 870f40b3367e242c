#pragma once
// A workspace's groups as the catalog keeps them: naming a new or existing group, and deleting a
// group with every rule and grant that names it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string_view>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Names group `group` of workspace `tenant` `name` (taken as given: the caller trims it and
/// refuses an empty one), one catalog update (`update_catalog`): on each attempt, first another
/// group of that name, compared ASCII case-insensitively (other letters exactly), refuses with
/// Invalid "a group named '{name}' already exists"; then group 0 is a new one, numbered by
/// `nextGroupId`, created by `actor` with no members, created and updated at the engine's now; any
/// other group missing is NotFound "group {group}", else only its name and `updatedAt` change.
/// The group as saved.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::GroupSummary, EngineError>> save_group(
    Engine& engine, std::uint64_t tenant, std::uint64_t group, std::string_view name, std::uint64_t actor);

/// Deletes group `group` of workspace `tenant`, so that a repeat after a failure half-way finishes
/// the job: a plain look at the catalog first (no such group: NotFound "group {group}", nothing
/// written); then each live dataset's row-access document naming it among its `groups`
/// (`load_all_row_access_docs`, ascending dataset id) loses that rule, 20 attempts per document,
/// `version` + 1 and `updatedAt` the engine's now, a document that no longer names it when read
/// again left unwritten, each write told as `rowAccessChanged` for it and the datasets connected to
/// it; last one catalog update removes the group and its `groupGrants` on every report and folder,
/// deleted ones too (the group gone meanwhile: NotFound). The first error ends the deletion; what
/// earlier steps wrote stays.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> remove_group(Engine& engine,
                                                                                   std::uint64_t tenant,
                                                                                   std::uint64_t group);

}  // namespace tabrix::engine
