#pragma once
// Removing the rows of chosen snapshot dates from a snapshot dataset, as one new version: the way
// retention thins out old snapshots, and the way one snapshot date is taken out on request.
//
// A removal changes rows the way a commit does and never rewrites a chunk: each removed row gets a
// deleted version in a delta file, its version before goes to a history file, the filters' indexes
// get index deltas, and a manifest naming the three is published through the publication protocol
// (publication.hpp). Older versions keep their rows: a saved version, a share or a run that pins
// one still sees the removed dates until its pin ends.
//
// Which dates retention removes is the keep rule's business (`core::retention_keeps`); this module
// only removes the dates it is given.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/snapshots/snapshot_dates.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

class Engine;

/// What to remove, and who removes it why.
struct SnapshotRemoval {
  /// The dataset's schema, read fresh by the caller; its filters are the indexes kept up to date.
  std::shared_ptr<const core::DatasetSchema> schema;
  core::FieldDef column;  ///< the snapshot column (its `field_id` and `type` are read)
  SnapshotKeys keys;      ///< the snapshot keys (`snapshot_key`) whose rows go
  /// Why: "retention" for the retention job. The commit id is this, "-" and a fresh version-4
  /// UUID in its hyphenated form; the history entries name it as `replacedBy`.
  std::string kind;
  std::uint64_t who = 0;  ///< the acting user, recorded in the history entries
};

/// What a removal did.
struct SnapshotRemovalResult {
  std::uint64_t rows = 0;  ///< rows removed; 0 when nothing was written or published
  std::uint32_t generation = 0;  ///< the dataset's current storage generation
  std::uint64_t version = 0;     ///< the version published; the current one when nothing was
  friend bool operator==(const SnapshotRemovalResult&, const SnapshotRemovalResult&) = default;
};

/// Removes every live row of the current version of (tenant, dataset) whose snapshot key is one
/// of `removal.keys`, for a caller that holds the dataset's `lease`. The pins and the current
/// manifest M are read fresh and the rows chosen (by the column's index when the generation has
/// one, else by one walk); no row chosen writes and publishes nothing. Otherwise, with S = M's
/// `nextSeq` and C the commit id (the kind, "-", a UUID), in generation G = M's:
/// - "gen{G}/deltas/{S:012}-{C}.bin" (kind Delta): each removed row with `version` + 1 and
///   `deleted` set, fields, field versions and key kept;
/// - "gen{G}/history/{S:012}-{C}.bin" (kind History): each row as it was, replaced by the commit
///   at the removal's time (the engine's clock, taken once) by `who`;
/// - "gen{G}/index-deltas/{S:012}-{C}.bin" (kind IndexDelta), only when a filter indexes a removed
///   row: each row leaving its postings;
/// and the next version is published: a copy of M with those files appended to `deltas`,
/// `history` and `indexDeltas`, `recordCount` lowered by the rows removed (never below 0),
/// `nextSeq` S + 1, the commit id, no `importId` and the removal's time as `createdAt`.
///
/// No storage limit is checked: the removal is how a workspace at its limit gets room back.
/// Errors: the reads' (NotFound "dataset {dataset}" without pins), the view's and chunk reads',
/// Corrupt from encoding, the store's from writing, and those of `reserve_version` and
/// `publish_manifest` (a lost lease, another writer's publication). Files written before a failure
/// stay, named by no manifest, until swept; nothing is published then.
///
/// `engine` and `lease` are borrowed until the returned coroutine ends; `removal` is owned.
[[nodiscard]] boost::asio::awaitable<std::expected<SnapshotRemovalResult, EngineError>> remove_snapshot_rows(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const store::Lease& lease,
    SnapshotRemoval removal);

/// The whole removal for the retention job and for a request that removes snapshot dates: reads
/// the schema fresh (NotFound "dataset {dataset}"), takes the dataset's lease (Busy with its path
/// when another writer holds it beyond the wait), runs `remove_snapshot_rows` on the schema's
/// snapshot column and gives the lease back however that ended. A dataset without a snapshot
/// column, or whose column names no field, is Invalid "the dataset has no snapshot column", with
/// no lease taken. When rows went: logs
/// `kRemovedSnapshotDates`, announces the replaced dataset, and tells the datasets its rows reach
/// through connections (`propagate_to_connected_datasets`); a failure of that last step only logs
/// `kTellingConnectedAboutRemovalFailed`, since the removal stands.
///
/// `engine` is shared with the removal until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<SnapshotRemovalResult, EngineError>> remove_snapshot_dates(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, SnapshotKeys keys, std::string kind,
    std::uint64_t who);

namespace log_events {

/// INFO `tabrix_engine::snapshot_dates` "removed snapshot dates": tenant, dataset, keys (snapshot
/// dates asked for), rows (removed), by, kind.
extern const core::trace::EventDef kRemovedSnapshotDates;

/// WARN `tabrix_engine::snapshot_dates` "telling the connected datasets about the removal failed":
/// tenant, dataset, error.
extern const core::trace::EventDef kTellingConnectedAboutRemovalFailed;

}  // namespace log_events

}  // namespace tabrix::engine
