#pragma once
// Saving a dataset's row-access rules: the request checked against the dataset's schema and the
// workspace's catalog, the document written under a version check, and then everything that
// depends on the rules brought in line: the `rowAccessChanged` notices of the dataset and of the
// datasets limited through it, the dataset's "rowAccess" filters and the workspace's link
// filters.
//
// The client names the document `version` it edited (0 for a dataset that never had rules); a
// save from any other version is refused, so of two clients that edited the same version only the
// first to write succeeds. No lock is taken: writers in any number of tasks and processes are
// serialised by the store's conditional writes alone (create-only when absent, update on the
// version read otherwise), and a lost race reads the document again and repeats every check on
// it, the version check included.
//
// The save is not atomic across documents: once "row-access.json" is written the new rules are in
// force, and a later failure (notices, filters) is returned with them standing. Saving again
// repeats the follow-ups.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-engine/access/row_access_values.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// The most filter columns a dataset's rules name.
inline constexpr std::size_t kMaxFilterColumns = 5;
/// Reads and conditional writes of the document before a save gives up on lost races.
inline constexpr int kRowAccessSaveAttempts = 20;

/// The rules of one dataset as the person editing them wants them to be.
struct RowAccessInput {
  bool enabled = false;
  std::vector<std::string> field_names;  ///< the filter columns, in order; repeats are dropped
  /// Merged into the stored map: keys the request leaves out keep their stored access.
  std::map<std::string, core::StartingAccess> starting_access;
  std::map<std::uint64_t, core::RowAccessEntry> users;   ///< by user id, as typed
  std::map<std::uint64_t, core::RowAccessEntry> groups;  ///< by group id, as typed
  std::vector<AddedValueInput> added_values;
  std::uint64_t edited_from_version = 0;  ///< the document `version` the edit started from
  friend bool operator==(const RowAccessInput&, const RowAccessInput&) = default;
};

/// The document a trial count judges one reader's `rule` by, as a save would store it: enabled,
/// the filter columns kept from `field_names` and the `starting_access` keys checked as the save's
/// steps 3 and 4 check them, and `rule` as user 0's, through `normalise_access_rule` ("user 0";
/// dropped when it has no values), so that a value typed as it would be saved counts the rows the
/// saved rule lets by. The first refusal is the save's.
[[nodiscard]] std::expected<core::RowAccessDoc, EngineError> row_access_trial(
    const core::DatasetSchema& schema, const std::vector<std::string>& field_names,
    const std::map<std::string, core::StartingAccess>& starting_access, const core::RowAccessEntry& rule);

/// Saves `input` as the rules of dataset `dataset` of `tenant` on behalf of user `actor`, and gives
/// the document as written. In order, the first failure ending the save:
/// 1. dataset 0: NotFound "dataset 0";
/// 2. the schema read fresh (`load_dataset_schema`: NotFound "dataset {dataset}" when absent or
///    deleted);
/// 3. the filter columns kept: `field_names` in order, each once; a name that is no schema field
///    (exact, case-sensitive) is Invalid "unknown field '{name}'" (the first one), more than
///    `kMaxFilterColumns` kept Invalid "a dataset has at most 5 filter columns";
/// 4. the keys of `starting_access`, ascending: one that is no schema field is Invalid "unknown
///    field '{key}' in starting access" (they need not be filter columns);
/// 5. the catalog (`load_catalog`): each group id, ascending, must be one of its groups, else
///    NotFound "group {id}";
/// 6. the write (`kRowAccessSaveAttempts` attempts, then ConcurrentUpdate "row access of dataset
///    {dataset}"), each attempt on the document read afresh (absent: the empty one, version 0):
///    a stored `version` other than `edited_from_version` is VersionConflict "row access was
///    saved from version {edited_from_version}, current is {version}"; every user's and then every
///    group's rule through `normalise_access_rule` ("user {id}", "group {id}"), rules left with no
///    values dropped; `enabled` and the kept filter columns set, `starting_access` merged,
///    `written` from `collect_written_spellings`, the new added values numbered
///    (`assign_added_value_ids`); `updated_by` = `actor`, `version` one up, `updated_at` the
///    engine's clock. Refusals of this step write nothing;
/// 7. `announce_connected_row_access` for the dataset;
/// 8. the "rowAccess" filters: with the rules enabled, `add_index_source` for the filter columns;
///    then `prune_index_source`, wanting one single-field filter per filter column when enabled and
///    none when disabled (both with `sync_jobs`);
/// 9. `sync_link_filters` for the workspace.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::RowAccessDoc, EngineError>> save_row_access(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, RowAccessInput input, std::uint64_t actor,
    DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
