#pragma once
// Commit requests: the engine's one way of turning edit operations into a new version of a
// dataset, with group commit.
//
// A request queues its operations on the dataset's commit slot (one per dataset, for the life of
// the engine) and gets one reply channel per operation. Whoever holds the slot's drain lock (FIFO)
// takes queued operations in batches of at most `max_commit_batch`, whichever request queued them,
// and for each batch reads the schema fresh, takes the dataset's lease in the store
// (`acquire_dataset_lease`, on the engine's clock like every other writer of the dataset; it
// serializes committers across processes), drains the batch (commit_drain.hpp), gives the lease
// back, announces the change and answers every operation through its channel. Concurrent small
// commits to one dataset so collapse into few versions.
//
// The draining runs on a detached task that owns the batch: a request only waits for its replies,
// so a caller that stops waiting never aborts a drain half way; its operations are still applied
// and their receipts dropped.
//
// A request may carry the storage limit its caller runs under. A batch publishes one version under
// one scope, so a batch only ever holds operations queued under the same scope: the drain takes
// the operations at the head of the queue up to the first one queued under another scope, and that
// one starts the next batch. A refusal of the storage limit so reaches exactly the requests whose
// limit refused; a request without a limit (or with one for another workspace, which can never
// refuse this dataset) is never refused because it happened to queue beside a limited one.
// Requests under one scope still share batches, and a request's operations are queued together, so
// mixed scopes cost only as many extra versions as the queue has changes of scope.
//
// A request may also ask to be kept whole (`KeepWhole::Yes`): its operations then land in one
// batch, so they are published as one version or fail together, never some applied and the rest
// refused. Such a request ends a batch that it would not fit, and a batch that starts with it
// takes all of it however long: the batch size bounds a drain's work only for requests that may
// be split.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/async_mutex.hpp"
#include "platform/oneshot.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-engine/catalog/storage.hpp"
#include "tabrix-engine/commits/commit_decide.hpp"
#include "tabrix-engine/commits/commit_drain.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// What one operation's request receives: its receipt, or the error of its batch.
using CommitReply = std::expected<core::Receipt, EngineError>;

/// One queued operation, pushed once and taken once.
struct QueuedOperation {
  CommitEntry entry;
  qvr::platform::OneShotSender<CommitReply> reply;  ///< dropped unsent: the request reads "dropped"
  /// The storage limit of the request that queued it; none also for a limit of another workspace.
  std::optional<StorageLimitScope> storage;
  /// On the first operation of a request kept whole: how many operations the request queued, this
  /// one and those right behind it. 0 on every other operation.
  std::size_t whole = 0;
};

/// Whether a request's operations must share one batch (see the header comment).
enum class KeepWhole : bool { No, Yes };

/// A dataset's commit queue and drain lock, shared by every request for the dataset.
struct CommitSlot {
  std::mutex queue_mutex;  ///< guards `queue`; held only to push a request's entries or take a batch
  std::deque<QueuedOperation> queue;
  qvr::platform::AsyncMutex drain_lock;  ///< one drainer at a time, served in the order they asked
};

/// Commits `operations` to (tenant, dataset) and gives one receipt per operation, in their order.
/// `row_access` is the caller's row-access rule (none: every row; an entry of ["*"] limits nothing, as
/// `without_all_values_entries` reads it), `actor` the acting user written
/// into history, `keys_fixed` forbids changing the write-back key fields of existing records.
///
/// `storage` is the caller's storage limit: the batches holding this request's operations publish
/// under it (see the header comment), and a publication that would take the workspace past the
/// limit plus a tenth fails them with StorageLimit. None, or a limit of another workspace, is never
/// refused.
///
/// `whole` = Yes drains all of `operations` in one batch, whatever `max_commit_batch` says: the
/// answer is then either every receipt of one drain or that drain's error, with nothing applied.
///
/// Every batch that fails answers each of its operations with `copy_commit_error` of its error:
/// the schema read (NotFound "dataset {dataset}" for an absent or deleted one), the lease (Busy
/// with the lease path when it stayed held for `lease_wait`), the drain (the storage limit
/// included). The first operation of this request answered with an error makes the request's
/// answer that error, even when earlier batches applied some of its operations (never for a
/// request kept whole); an operation left
/// unanswered is Corrupt "commit drain dropped an operation". A request of no operations answers an empty list at once, and still
/// drains what others queued.
///
/// Safe to call from any number of tasks and threads at once; the engine is shared with the
/// detached drain, which may outlive the call.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<core::Receipt>, EngineError>> commit_dataset(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset,
    std::vector<core::Operation> operations, std::optional<core::RowFilter> row_access, std::uint64_t actor,
    bool keys_fixed, std::optional<StorageLimitScope> storage = std::nullopt, KeepWhole whole = KeepWhole::No);

/// What `commit_dataset` would answer for `operations` if they made a batch of their own now:
/// the schema read fresh, every operation decided against the current version
/// (`decide_commit_batch`), nothing queued, leased, written or published. The receipts' applied
/// ones name no version; `version` is the current one. A schema read for an absent or deleted
/// dataset is NotFound "dataset {dataset}"; other errors are the reads'.
[[nodiscard]] boost::asio::awaitable<std::expected<DecidedReceipts, EngineError>> decide_dataset_commit(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset,
    std::vector<core::Operation> operations, std::optional<core::RowFilter> row_access, std::uint64_t actor,
    bool keys_fixed);

/// The newest manifest version among the `applied` receipts that carry one; none when none does.
/// A request that the commit path split over several commits is held whole by the last of them,
/// so this is the version that shows every applied edit of the request.
[[nodiscard]] std::optional<std::uint64_t> newest_applied_version(std::span<const core::Receipt> receipts) noexcept;

}  // namespace tabrix::engine
