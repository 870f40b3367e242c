#pragma once
// Dataset changes of a Workbench script: one INSERT, UPDATE or DELETE statement's record edits of
// one dataset, checked against who the run acts as and committed through the engine's commit
// path as one new version of the dataset (`change_dataset`). Also the two rules of the Workbench
// that every changing operation of a run starts with (`refuse_if_ask`, `require_workbench_editor`).
//
// The checks run in this order and the first refusal ends the call before anything is written:
//  1. Ask: a run under an Ask scope changes nothing.
//  2. Editor: the caller must be an editor or above in the workspace (a run that writes back
//     passes without looking at the person).
//  3. The dataset's table (`load_dataset_table`) must let the caller change it.
//  4. Key fields: unless the caller is an admin or owner of the workspace, no update may set one
//     of the dataset's write-back key fields (names compared with ASCII case ignored). The role
//     here is the membership's alone, guest without one: a person who reaches the workspace only
//     through its `tenants` list is held to the key fields although the editor rule lets them in.
//  5. One commit token of the workspace (`Limits::take_commit_token`), unless the run is dry.
//  6. Storage, unless every edit is a delete: with a storage limit, the workspace's stored bytes
//     by its catalog must not be above it (equal passes); the commit then publishes under it.
//  7. The caller's row access to the dataset, which the commit applies to every edit.
// The commit is labelled by the run when it writes back: the first change of the run takes the
// label itself, later ones "{label}-w1", "{label}-w2", … by the changes already in the run's log.
// A committed change is noted in the run's `ChangeLog` and moves the run's version of the dataset
// (`RunVersions`) to the new one, so later reads of the run see it. In a dry run (`RunCaller::
// dry_run`) the same checks run but the commit token, which a dry run does not take, the commit
// path decides the edits without publishing them, and the outcome is noted in the log only: the
// run's version stays and no cache is told.
//
// Errors are script errors: refusals 50003 (the limiter's and the access lookup's messages kept),
// a dataset that changed under the commit 50005, engine failures (the table, the schema, the
// catalog, the storage refusal, the commit) 50007.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "query/dataset_tables.hpp"
#include "query/run_caller.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-query/run/run_host.hpp"

namespace tabrix::api {

/// The caller's access record of one dataset of the run's workspace (the run's cached item
/// access), or the lookup's refusal as a script error (50003, its message). Called from the run's
/// task, one call at a time.
using ItemAccessLookup =
    std::function<boost::asio::awaitable<std::expected<ItemAccess, query::ScriptError>>(std::uint64_t dataset)>;

/// One committed change of a run.
struct ChangeNote {
  std::uint64_t dataset = 0;
  query::ChangeOutcome outcome;
};

/// The changes a run committed, in order, for its caller to read after the run. Safe to use from
/// any number of threads; the lock is held for one read or one append.
class ChangeLog {
 public:
  [[nodiscard]] std::size_t size() const;
  void append(ChangeNote note);
  [[nodiscard]] std::vector<ChangeNote> notes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ChangeNote> notes_;
};

/// What a change answers to besides the run: the server's request limits (their commit-rate
/// token), the workspace's storage limit and the run's item-access lookup (must be set). When set,
/// `forget_dataset_lists` is told of each committed (workspace, dataset), so that access caches
/// built from the old rows are rebuilt.
struct DataChangeServices {
  const Limits& limits;
  std::optional<std::uint64_t> storage_limit;
  ItemAccessLookup item_access;
  std::function<void(std::uint64_t workspace, std::uint64_t dataset)> forget_dataset_lists;
};

/// "Ask doesn't allow this: {activity}" (50003) when the run answers under an Ask scope; else
/// nothing.
[[nodiscard]] std::optional<query::ScriptError> refuse_if_ask(const RunCaller& caller, std::string_view activity);

/// Nothing when the caller may change things from the Workbench in the run's workspace: a run
/// that writes back always may; a public link never; a member of the workspace when an editor or
/// above (its membership alone decides); anyone else when the workspace is among its `tenants`.
/// Otherwise "Viewers can't use the Query Workbench for {activity}" (50003).
[[nodiscard]] std::optional<query::ScriptError> require_workbench_editor(const RunCaller& caller,
                                                                        std::string_view activity);

/// Commits `edits` (at least one) of `dataset` for the run (see the header comment) and answers
/// the commit's outcome. On success the outcome is noted in `log` and the run reads the dataset
/// at the outcome's version from then on; a failure leaves both as they were.
///
/// Everything passed by reference is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<query::ChangeOutcome, query::ScriptError>> change_dataset(
    const RunCaller& caller, DatasetTableCache& tables, RunVersions& versions, ChangeLog& log,
    const DataChangeServices& services, std::uint64_t dataset, std::vector<query::RecordEdit> edits);

}  // namespace tabrix::api
