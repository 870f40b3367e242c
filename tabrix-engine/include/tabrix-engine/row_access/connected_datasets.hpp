#pragma once
// Connected datasets: the datasets whose row access depends on a dataset through the workspace's
// connections, and the `rowAccessChanged` notices that keep their readers up to date.
//
// Connections make the datasets of a workspace a directed graph: a one-to-many is an edge from its
// one side to its many side, a one-to-one an edge each way (`core::connection_edges`). The rows a
// reader may see of a dataset limit what he may see of every dataset reachable from it, so when
// what limits a dataset changes, everything reachable from it must be told. The graph is read from
// one catalog read per call; nothing is cached between calls and nothing is locked, so several
// tasks may walk and announce at once. A connection saved during a walk is announced by its own
// save.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <vector>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/catalog_entries.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Every edge of the catalog's connections: connections in id order, a connection's forward edge
/// before its reverse one. Pure.
[[nodiscard]] std::vector<core::ConnectionEdge> catalog_connection_edges(const core::Catalog& catalog);

/// The datasets reachable from `start` over the catalog's connection edges, each once, in the order
/// a depth-first walk with an explicit stack first reaches them: the last dataset pushed is the
/// next one whose edges are followed; its edges are taken in connection id order, a connection's
/// forward edge before its reverse one. `start` is never part of the result, even when a cycle
/// leads back to it. The catalog's dataset entries are not consulted, so a connection naming a
/// dataset that is no longer listed is followed all the same. Pure; no depth limit (cycles end
/// because each dataset is visited once).
[[nodiscard]] std::vector<std::uint64_t> collect_connected_datasets(const core::Catalog& catalog,
                                                                    std::uint64_t start);

/// Something about `dataset`'s row access or its connections changed: sends `rowAccessChanged`
/// for `dataset`, then loads the catalog and sends one for each dataset reachable from it, in
/// `collect_connected_datasets` order. A notice never fails (unreadable numbers go out as 0); the
/// only error is the catalog read's, and then the first notice has gone out already.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> announce_connected_row_access(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// `dataset` received new rows: when rows of it can limit what readers see elsewhere (some edge
/// leads into it, or its own row access is enabled), sends `rowAccessChanged` for each dataset
/// reachable from it, in `collect_connected_datasets` order; `dataset` itself gets none. Nothing
/// is sent when nothing is reachable. Errors: the catalog read's and, when no edge leads into the
/// dataset, the row-access document read's; notices sent before an error stay sent.
///
/// Callers whose own work is already stored log a failure as a warning and go on.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> propagate_to_connected_datasets(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

}  // namespace tabrix::engine
