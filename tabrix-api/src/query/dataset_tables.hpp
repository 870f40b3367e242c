#pragma once
// Datasets as a Workbench script sees them: the table description a script gets when it names a
// dataset (`load_dataset_table`), and the datasets a name can mean (`datasets_named`).
//
// A description is the runner's `query::DatasetTableView` (the "DatasetTable" of a run): the
// dataset's name, folder, stored columns, usable calculated fields and summary calculations from
// the engine's table description (`engine::dataset_sql_schema`), with what this caller may do
// and see of it decided here:
// - `can_change` ("writable"): whether the caller may change the dataset's rows from the
//   Workbench. The dataset must have no query definition and must not draw from a database query
//   through a gateway connection; unless the run writes back, the caller must not be a public
//   link, and by their role in the workspace (`core::membership_level_of`) an editor or manager
//   must be among the dataset's query editors, an admin or owner passes, anyone else does not;
//   and the caller's read check must pass. Never under an Ask scope.
// - `summary_calculations`: only those whose every dataset the caller may use: listed in the Ask
//   scope when there is one, and passing the read check (datasets taken in the calculation's
//   order, the first failure dropping it; a calculation of no datasets stays).
// - Under an Ask scope, `hidden_columns` and `personal_columns`: each column and calculated field
//   name, in table order, is hidden when the scope's set for the dataset lacks its Unicode lower
//   case (or the scope has no entry for the dataset), and otherwise personal when the dataset's
//   personal-data fields (`engine::personal_data_fields`) hold it. Outside Ask both stay empty and
//   no row is sampled.
// The handle of a description is the dataset's id.
//
// Descriptions are kept for the run's life in a `DatasetTableCache`: a dataset named twice in a
// run is described once, and later changes are not seen by that run.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/run_caller.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::api {

/// The descriptions of one run, by dataset id. Safe to use from any number of threads; the lock is
/// held for one lookup or one insert, never while a description is built.
class DatasetTableCache {
 public:
  /// A copy of the description kept for `dataset`, if any.
  [[nodiscard]] std::optional<query::DatasetTableView> find(std::uint64_t dataset) const;
  /// Keeps `table` for `dataset`, replacing what was kept.
  void put(std::uint64_t dataset, query::DatasetTableView table);

 private:
  engine::ShardedMap<query::DatasetTableView, std::uint64_t, std::hash<std::uint64_t>, 1> tables_{
      std::hash<std::uint64_t>{}};
};

/// The description of `dataset` for the caller (see the header comment): the cache's copy when it
/// holds one, with nothing read; otherwise built, kept in the cache and returned. Engine errors of
/// the description, of the schema read and of the personal-data fields fail it with 50007 and the
/// engine error's text ("not found: dataset 9" for a dataset that does not exist), and nothing is
/// kept. Refusals of the read check only clear `can_change` or drop a summary calculation.
/// `catalog`, when given, is the workspace's catalog the caller holds (the one the dataset's name
/// was found in): the description's folder and summary calculations come from it instead of a
/// fresh read of the catalog.
///
/// `caller`, `cache` and `catalog` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<query::DatasetTableView, query::ScriptError>> load_dataset_table(
    const RunCaller& caller, DatasetTableCache& cache, std::uint64_t dataset, const core::Catalog* catalog = nullptr);

/// The ids of `catalog`'s datasets, ascending, that `name` can mean for a caller under `ask`: not
/// id 0, not deleted, named `name` when ASCII letters are compared without case (same length in
/// bytes; every other byte equal), and, under an Ask scope, listed among its datasets (a scope of
/// no datasets lists none).
[[nodiscard]] std::vector<std::uint64_t> datasets_with_name(const core::Catalog& catalog, std::string_view name,
                                                            const std::optional<core::AskScope>& ask);

/// The descriptions of every dataset `name` can mean that the caller may read, in ascending id:
/// `datasets_with_name` over `catalog` (the run's workspace catalog, which the caller fetches),
/// each passed to the read check, whose refusal leaves the dataset out without an error, then
/// described by `load_dataset_table` over `catalog`, whose error fails the whole call. An empty
/// list when none; choosing among several is the runner's.
///
/// `caller`, `catalog` and `cache` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<query::DatasetTableView>, query::ScriptError>>
datasets_named(const RunCaller& caller, const core::Catalog& catalog, DatasetTableCache& cache, std::string name);

}  // namespace tabrix::api
