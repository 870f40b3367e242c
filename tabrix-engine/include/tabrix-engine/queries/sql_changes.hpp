#pragma once
// The Query Workbench's changes of dataset rows: a script's INSERT, UPDATE and DELETE of one
// dataset, collected by the query runner as record edits, become queued edit operations of the
// commit path and are committed together (commit_queue.hpp). The Workbench writes no row itself,
// so the commit path's lease, edit checks, receipts, history, notices and connected-dataset
// updates all apply to a script's changes as to any other edit.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-query/run/run_host.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::engine {

/// What the commit path needs of the caller besides the operations; handed to `commit_dataset`
/// unchanged (see there).
struct CommitContext {
  std::optional<core::RowFilter> row_access;  ///< the caller's row-access rule; none: every row
  std::uint64_t actor = 0;                    ///< the acting user, written into history
  bool keys_fixed = false;                    ///< existing records keep their write-back key fields
  /// The caller's storage limit, under which the commit publishes; none: never refused for storage.
  std::optional<StorageLimitScope> storage = std::nullopt;
  /// Decide the changes as the commit would and publish nothing (`decide_dataset_commit`).
  bool dry_run = false;
};

/// The operation of each edit, in the edits' order, all against `dataset`. An insert addresses no
/// record and names no version it was edited from; an update and a delete address their record as
/// the script read it, in the generation it read it in (the commit refuses those that no longer fit
/// it); a delete sends no fields. Inserts take the generation of the batch's first update or
/// delete, so that a batch is refused whole, and none in a batch of inserts alone. Ids: `prefix`
/// for the first, then "{prefix}-1", "{prefix}-2", …; without a prefix "workbench-{token}-0",
/// "workbench-{token}-1", …
[[nodiscard]] std::vector<core::Operation> sql_change_operations(std::span<const query::RecordEdit> changes,
                                                                 std::uint64_t dataset,
                                                                 const std::optional<std::string>& prefix,
                                                                 const std::string& token);

/// What the script is told of its receipts: `applied` ones as changed, `noOp` ones as unchanged,
/// rejected ones counted per reason (the rejection's text, "rejected" when it has none) in
/// ascending byte order of the reason; `commit` is `batch_id`, `version` the dataset's version.
[[nodiscard]] query::ChangeOutcome sql_commit_outcome(std::span<const core::Receipt> receipts, std::string batch_id,
                                                      std::uint64_t version);

/// Commits a script's `changes` of (tenant, dataset) as one request to the commit path, kept whole
/// (`KeepWhole::Yes`): however many they are, they are decided in one drain and published as one
/// version, or none of them is. Answers the counts of `sql_commit_outcome` with the version its
/// applied changes were published in, from their receipts, so that a later commit of another
/// writer is never taken for this one; when none applied, with the version of the current
/// manifest read after the commit. The batch id
/// is `prefix` when given, else "workbench-{token}" for a random version-4 UUID token drawn once
/// from the engine's randomness (32 lower-case hex digits).
///
/// Changes whose records were read in a generation that another has replaced since (a replacing
/// import) are refused as a batch: Gone "dataset {dataset} generation {read} is no longer current",
/// which `query_error_from_engine` makes "The dataset changed while the batch ran (…). Run it
/// again" (50005). The commit path checks the generation under the dataset's lease, and the one
/// drain that holds the batch refuses all of it: the refusal never comes over applied changes.
///
/// Other refused changes are counted, never an error. An error of the commit or of the manifest
/// read is the query error of `query_error_from_engine` (50007 but for Gone); when only the read
/// after the commit fails, the changes stay committed and the caller sees only the error. An empty
/// list still makes one (empty) request to the commit path.
///
/// With `context.dry_run` the changes are decided against the current version as their commit
/// would decide them (`decide_dataset_commit`) and nothing is written: the counts are what a commit
/// made now would answer, `version` the current one; the generation refusal holds as above.
///
/// Runs on the caller's task and takes no lock: the commit path serializes the dataset's commits.
/// The engine is shared with the commit's detached drain, which may outlive the call.
[[nodiscard]] boost::asio::awaitable<std::expected<query::ChangeOutcome, query::QueryError>> commit_sql_changes(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset,
    std::vector<query::RecordEdit> changes, std::optional<std::string> prefix, CommitContext context);

}  // namespace tabrix::engine
