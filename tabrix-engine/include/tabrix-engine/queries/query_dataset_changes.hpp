#pragma once
// The two stored halves of a query dataset that its change and its take-over write: the query
// definition inside the schema, and the outcome its refresh state records. Both are optimistic
// read-modify-writes (`update_dataset_schema`, `update_refresh_state`): every attempt edits the
// document as read, so whatever another writer changed beside the definition or the outcome stays.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// An edit of a stored query definition; it may run once per attempt.
using QueryDefinitionEdit = std::function<void(core::QueryDefinition&)>;

/// Applies `edit` to the query definition of the dataset's schema read fresh, through
/// `update_dataset_schema`: a schema without a definition stays as it is, and so does one the edit
/// leaves equal (nothing written, neither the cache nor `sync_jobs` touched). Errors as there (20
/// lost races ConcurrentUpdate "schema of dataset {dataset}", an absent or deleted schema NotFound
/// "dataset {dataset}"). Gives the schema as stored after the call.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> edit_query_definition(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, QueryDefinitionEdit edit,
    DatasetJobsSync sync_jobs = {});

/// A run of a query dataset's query that succeeded: when it ended and the rows it left stored.
struct QueryRunDone {
  core::UtcDateTime at;
  std::uint64_t rows = 0;
};

/// Marks the dataset's refresh healthy: `lastStatus` "ok" and an empty `lastMessage`; with `ran`
/// also `lastRunAt` and `lastRows` from it; every other member as stored. Without `ran` (nothing
/// ran) the last run's time and rows stay. Through
/// `update_refresh_state` (8 lost races ConcurrentUpdate "the refresh state of dataset {dataset}
/// kept changing"). Gives the state as stored after the call.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::RefreshState, EngineError>> record_query_ok(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<QueryRunDone> ran,
    DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
