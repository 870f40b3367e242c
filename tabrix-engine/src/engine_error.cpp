/*
 * Builds the engine's error values: a factory writes a readable text and, where there are details,
 * stores them typed in `data`, so a caller can use the numbers without parsing the sentence.
 * to_string then puts the kind's prefix before the text. Store and lease failures are turned into
 * engine errors here as well, and the JSON form of a snapshot collision is defined at the end.
 */
#include "tabrix-engine/engine_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {
namespace {

// ReloadRow and StorageLimit have no prefix because their texts already stand alone: one starts
// with "row 12:", the other is a whole sentence for the user. The switch has no default, so
// compiler warnings can point out an enumerator added without a case.
std::string_view prefix(EngineError::Kind kind) {
  using K = EngineError::Kind;
  switch (kind) {
    case K::NotFound: return "not found: ";
    case K::Gone: return "gone: ";
    case K::VersionConflict: return "version conflict: ";
    case K::Lock: return "lock: ";
    case K::Invalid: return "invalid: ";
    case K::Forbidden: return "forbidden: ";
    case K::Busy: return "busy: ";
    case K::ConcurrentUpdate: return "concurrent update: ";
    case K::Corrupt: return "corrupt: ";
    case K::SnapshotBlank: return "snapshotBlank: ";
    case K::SnapshotExists: return "snapshotExists: ";
    case K::SnapshotJoin: return "snapshotJoin: ";
    case K::TooLarge: return "tooLarge: ";
    case K::TargetInUse: return "targetInUse: ";
    case K::PublicNotAllowed: return "publicNotAllowed: ";
    case K::BindingProblem: return "bindingProblem: ";
    case K::ReloadRow: return "";
    case K::LiveResultExpired: return "liveResultExpired: ";
    case K::ResendWait: return "resendWait: ";
    case K::StorageLimit: return "";
    case K::Store: return "store: ";
  }
  return "";
}

// Divides by 2^30, not 10^9, and keeps one decimal: 1610612736 bytes read as "1.5 GB", while 10 MB
// already rounds down to "0.0 GB".
std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30));
}

}  // namespace

// A side that is not at fault is passed as 0, as settle_snapshot_dates does when only stored rows
// lack a date.
EngineError EngineError::snapshot_blank(std::uint64_t uploaded, std::uint64_t stored) {
  EngineError e = make(Kind::SnapshotBlank,
                       fmt::format("{} uploaded and {} stored rows have no snapshot date", uploaded, stored));
  e.data = SnapshotBlankCounts{uploaded, stored};
  return e;
}

EngineError EngineError::snapshot_exists(std::vector<std::string> dates) {
  EngineError e = make(Kind::SnapshotExists, fmt::format("{} snapshot dates are already stored", dates.size()));
  e.data = std::move(dates);
  return e;
}

// Shares its kind with snapshot_exists but carries collisions instead of plain dates, so code that
// handles SnapshotExists must check which type `data` holds before reading it.
EngineError EngineError::snapshot_collisions(std::vector<SnapshotCollision> collisions) {
  EngineError e = make(Kind::SnapshotExists, fmt::format("{} snapshot dates are already stored", collisions.size()));
  e.data = std::move(collisions);
  return e;
}

EngineError EngineError::public_not_allowed(std::vector<std::uint64_t> datasets) {
  EngineError e = make(Kind::PublicNotAllowed,
                       fmt::format("datasets [{}] come from a data source that does not allow public reports",
                                   fmt::join(datasets, ", ")));
  // The ids are already joined into the text at this point; moving the vector earlier would leave
  // that list empty. Datasets 3 and 7 read as "datasets [3, 7] come from ...".
  e.data = std::move(datasets);
  return e;
}

// A row_kind of 1 means the row lacks the field; every other value is worded as outside the
// window. reload_row(1, 12, "Day") gives "row 12: it has no Day". The text is formatted before
// `field` moves into the payload.
EngineError EngineError::reload_row(std::uint32_t row_kind, std::uint64_t row, std::string field) {
  std::string text = row_kind == 1 ? fmt::format("row {}: it has no {}", row, field)
                                   : fmt::format("row {}: its {} is outside the reload's window", row, field);
  EngineError e = make(Kind::ReloadRow, std::move(text));
  e.data = ReloadRowProblem{row_kind, row, std::move(field)};
  return e;
}

EngineError EngineError::resend_wait(std::int64_t seconds) {
  EngineError e = make(Kind::ResendWait, fmt::format("the email can be sent again in {} seconds", seconds));
  e.data = seconds;
  return e;
}

EngineError EngineError::storage_limit(std::uint64_t used, std::uint64_t allowance, bool would_exceed) {
  EngineError e = make(Kind::StorageLimit, storage_limit_message(used, allowance, would_exceed));
  e.data = StorageUse{used, allowance, would_exceed};
  return e;
}

EngineError EngineError::from_store(store::StoreError error) {
  // The text is taken before the error is moved from; the store error itself travels along, so its
  // details are not reduced to a string.
  std::string text = error.to_string();
  return {Kind::Store, std::move(text), std::move(error), {}};
}

// A lease held by someone else becomes a busy error with the held path. Anything else is read as a
// StoreError, and std::get throws if the variant ever holds a third alternative.
EngineError EngineError::from_lease(store::LeaseError error) {
  if (auto* held = std::get_if<store::LeaseError::Held>(&error.kind)) return busy(std::move(held->path));
  return from_store(std::get<store::StoreError>(std::move(error.kind)));
}

std::string EngineError::to_string() const { return fmt::format("{}{}", prefix(kind), text); }

std::string storage_limit_message(std::uint64_t used, std::uint64_t allowance, bool would_exceed) {
  if (would_exceed) {
    const std::uint64_t tenth = allowance / 10;
    // The level named in the message is the allowance plus a tenth, so 100 GB gives 110 GB. The
    // comparison subtracts instead of adding, which keeps it from wrapping; an allowance near the
    // top of the range is capped at the largest value.
    const std::uint64_t level =
        allowance > std::numeric_limits<std::uint64_t>::max() - tenth ? std::numeric_limits<std::uint64_t>::max()
                                                                      : allowance + tenth;
    return fmt::format("This would take the workspace's storage above {} ({} of {} used): free space or add storage first",
                       gigabytes(level), gigabytes(used), gigabytes(allowance));
  }
  return fmt::format(
      "Storage is full ({} of {} used): new uploads, refreshes and edits are paused until you free space or add storage",
      gigabytes(used), gigabytes(allowance));
}

EngineError corrupt_from_frame_error(const core::FrameError& error) { return EngineError::corrupt(error.to_string()); }

// Each waiter must be able to act on the failure as if it had met it alone: a conflict stays a
// conflict (409 to an API caller), a changed dataset stays Gone (a query batch's "run it again").
EngineError copy_commit_error(const EngineError& error) { return error; }

namespace {
using Collision = EngineError::SnapshotCollision;
// Only `keys` is marked as defaulted and skipped when empty; the other three members carry no such
// marks.
constexpr core::json::FieldForm kSnapshotCollisionFields[] = {
    core::json::field<&Collision::key>("key"),
    core::json::field<&Collision::existing>("existing"),
    core::json::field<&Collision::incoming>("incoming"),
    core::json::field<&Collision::keys>("keys").defaulted().skip_if_empty(),
};
constexpr core::json::RecordForm kSnapshotCollision{"struct SnapshotCollision", kSnapshotCollisionFields};
}  // namespace

// The argument only selects the overload by type; the returned reference stays valid because the
// form is a namespace-scope constant.
const core::json::RecordForm& json_form(std::type_identity<EngineError::SnapshotCollision>) {
  return kSnapshotCollision;
}

}  // namespace tabrix::engine
