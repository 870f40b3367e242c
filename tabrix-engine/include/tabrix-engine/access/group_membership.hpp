#pragma once
// Adding a person to a group of the workspace and taking one out. The catalog holds the groups;
// row-access rules name groups by id, so a membership change changes what the person may see of
// every dataset whose rules name the group, although no row-access document changes: those
// datasets, and the datasets limited through them, are told `rowAccessChanged` once the catalog is
// written, so that a reader who reads again on the notice sees the new membership.
//
// No lock is held: the change goes through `update_catalog`, so concurrent catalog writers (other
// membership changes of the same group included) in any number of tasks and processes never lose
// each other's changes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Adds user `user` to group `group` of `tenant` (`add`) or takes the user out, and gives whether
/// the members changed. Through `update_catalog` (20 attempts, then ConcurrentUpdate "catalog for
/// tenant {tenant}"), on every attempt: a group the catalog lacks is NotFound "group {group}" with
/// nothing written; a change of the members sets the group's `updatedAt` to the engine's clock; the
/// catalog is written, and `catalogChanged` sent, whether or not the members changed. When they
/// changed, every live dataset whose row-access document names the group (among its `groups`,
/// whether or not its rules are enabled; `load_all_row_access_docs`) is told with
/// `announce_connected_row_access`, in ascending dataset id. An error of that last step is returned
/// with the catalog change standing.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> set_group_membership(
    Engine& engine, std::uint64_t tenant, std::uint64_t group, std::uint64_t user, bool add);

/// Tells every live dataset whose row-access document names `group` among its `groups` (enabled
/// or not), and the datasets limited through each, that what its readers may see changed
/// (`announce_connected_row_access`, in ascending dataset id); writes nothing. The first error
/// ends the call.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> announce_group_row_access(
    Engine& engine, std::uint64_t tenant, std::uint64_t group);

}  // namespace tabrix::engine
