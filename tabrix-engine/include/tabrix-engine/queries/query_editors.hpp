#pragma once
// The query editors of a dataset: the people its schema's `queryEditors` names, who may change
// the dataset's query. The list is replaced whole (`set_query_editors`), and a person leaving the
// workspace is taken off every list here, each schema by its own read-modify-write
// (`update_dataset_schema`), so a schema edit made meanwhile is kept.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// The most ids a dataset's query-editor list holds.
inline constexpr std::size_t kMaxQueryEditors = 1000;

/// Replaces the dataset's `queryEditors` by `editors` made into the form every stored list has:
/// ascending, each id once, no 0. More than `kMaxQueryEditors` ids left is Invalid "a dataset has
/// at most 1000 query editors", before anything is read. Then through `update_dataset_schema`: the
/// list already stored writes nothing, the schema cache is refreshed after a write, `sync_jobs`
/// after a write of a query dataset, 20 lost races ConcurrentUpdate "schema of dataset {dataset}",
/// an absent or deleted schema NotFound "dataset {dataset}". Gives the schema as stored after the
/// call. The ids are not compared with the workspace's members.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_query_editors(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<std::uint64_t> editors,
    DatasetJobsSync sync_jobs = {});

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
