#pragma once
// Storing a replay dataset's new replay: the definition that names it, the binding that reads it
// and the fields that its result's columns make, in one schema edit, then the pins a read-through
// dataset kept of the old replay's results.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <vector>

#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// Makes `definition` (which must name its replay: else Invalid "a replay source needs its
/// replay") the query definition of replay dataset `dataset`, through one `update_dataset_schema`
/// edit on the schema as read fresh on each attempt:
/// - a schema without a definition, or whose definition names no replay, is Invalid "dataset {id}
///   is not a replay dataset"; one whose binding does not read a replay is Invalid "dataset {id}
///   does not read a replay"; nothing is written then;
/// - the binding's replay source takes the replay query id of `definition`'s replay;
/// - `columns`, in order, become the fields (`core::replace_schema_fields`): a column keeps the id
///   of the field with exactly its name (case counts), other columns take new ids from
///   `nextFieldId`, fields not named are gone and so is every filter on one of them; a name no
///   field may have is Invalid with the fields' sentence;
/// - the definition replaces the stored one.
/// A schema the edit leaves equal is not written (nor the cache, nor the jobs touched). Lost races
/// as `update_dataset_schema` (20 writes, then ConcurrentUpdate "schema of dataset {id}"). Then,
/// written or not, a read-through dataset's `latest` and share pins are dropped
/// (`clear_share_pins`, whose error is returned with the schema kept as written), and the INFO
/// `tabrix_engine::queries` "replay dataset's source set" (tenant, dataset, replay) is logged.
/// Gives the schema as stored.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> set_replay_source(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, core::QueryDefinition definition,
    std::vector<core::ColumnSpec> columns, DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
