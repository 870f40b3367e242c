#pragma once
// The query editors of a dataset: the people its schema's `queryEditors` names, who may change
// the dataset's query. A person leaving the workspace is taken off every list here, each schema by
// its own read-modify-write (`update_dataset_schema`), so a schema edit made meanwhile is kept.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/datasets/dataset_updates.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Takes every occurrence of `user` off the dataset's `queryEditors`, the others keeping their
/// order, through `update_dataset_schema`: nothing written when `user` is not on the list, the
/// schema cache refreshed after a write, `sync_jobs` after a write of a query dataset, 20 lost races
/// ConcurrentUpdate "schema of dataset {dataset}", an absent or deleted schema NotFound "dataset
/// {dataset}". Gives the schema as stored after the call.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> remove_dataset_query_editor(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::uint64_t user, DatasetJobsSync sync_jobs = {});

/// Takes `user` off the query-editor list of every dataset the tenant's catalog lists as not
/// deleted, in ascending id, and gives how many lists named the person. Each schema is looked at
/// through the cache (`dataset_schema`); one that names the person goes through
/// `remove_dataset_query_editor`, and counts even when the fresh read finds the person already
/// gone. A dataset whose schema is absent or deleted (at the look or by the update) is passed over
/// and does not count. The catalog's error and any other read or write error end the call; the
/// datasets before keep their change.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, EngineError>> remove_query_editor(
    Engine& engine, std::uint64_t tenant, std::uint64_t user, DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
