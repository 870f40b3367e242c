#pragma once
// Saving, replacing and deleting a connection between two datasets of a workspace, and the
// follow-ups that keep the rest of the workspace in step with the connections: the link filters
// (link_filters.hpp) and the `rowAccessChanged` notices of the datasets whose row access may have
// changed (connected_datasets.hpp). Deleting a dataset ends with the same follow-ups, so they are
// offered here for it too.
//
// The catalog holds the connections; every change goes through `update_catalog`, so saves,
// deletions and other catalog writers of one workspace may run at the same time in any number of
// tasks and processes: a change never overwrites one it did not see, and the rules that read the
// catalog run again on every attempt.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Saves `input` as connection `connection_id` of the tenant (0: a new connection) by `actor`, and
/// gives the record as stored. In this order (dataset_connections.hpp names the rules):
/// 1. rules 1-3 on the input, with no store access before they pass;
/// 2. the from and then the to dataset's schema, read fresh (a missing or deleted one: NotFound
///    "dataset {id}");
/// 3. rules 5-7, giving the pairs to store (a snapshot pair may be appended);
/// 4. one `update_catalog` (20 attempts, then ConcurrentUpdate "catalog for tenant {tenant}"),
///    whose change runs rules 8-10 on every attempt; a new connection takes `nextConnectionId`
///    (which is counted on), `createdBy` = `actor` and `createdAt` = now; a replaced one keeps its
///    id, `createdBy` and `createdAt`. `updatedAt` is now. "Now" is read once, before the update.
///    A refusal ends the save with nothing written;
/// 5. `sync_link_filters`, then `announce_connected_row_access` for each target of the stored
///    record's edges and of the replaced record's, ascending, each once.
/// An error of step 5 is returned although the connection is stored (and `catalogChanged` sent);
/// saving it again under its id repeats the follow-ups.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetConnectionSummary, EngineError>>
save_dataset_connection(Engine& engine, std::uint64_t tenant, std::uint64_t connection_id, std::uint64_t actor,
                        core::ConnectionInput input);

/// Removes connection `connection_id` from the tenant's catalog (absent: NotFound "connection {id}",
/// nothing written), then runs the follow-ups of a save for the removed record's edges. Gives the
/// removed record. Errors of the follow-ups are returned although the connection is gone.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetConnectionSummary, EngineError>>
delete_dataset_connection(Engine& engine, std::uint64_t tenant, std::uint64_t connection_id);

/// Takes every connection naming `dataset` (as from or to side) out of `catalog` and gives them in
/// id order. For a dataset deletion's catalog change; pure.
[[nodiscard]] std::vector<core::DatasetConnectionSummary> take_dataset_connections(core::Catalog& catalog,
                                                                                   std::uint64_t dataset);

/// The follow-ups of deleting `dataset`, once its catalog change took `removed` out (as
/// `take_dataset_connections` gave them): nothing when `removed` is empty; otherwise
/// `sync_link_filters`, then `announce_connected_row_access` for the other side of each removed
/// connection (the end that is not `dataset`), ascending, each once. The first error ends them.
///
/// `engine` and `removed` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> after_dataset_connections_removed(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
    std::span<const core::DatasetConnectionSummary> removed);

}  // namespace tabrix::engine
