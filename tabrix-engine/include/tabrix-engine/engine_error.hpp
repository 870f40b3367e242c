#pragma once
// The engine's error value: one kind per refusal of the engine, each with a text, and the few
// kinds whose callers need numbers (counts, ids, sizes) with those numbers too.
//
// The display is the kind's prefix followed by the text; the text is built once, by the named
// constructor, so every reader (logs, the API's mapping, the query runner) shows the same words.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/dataset/schema_checks.hpp"
#include "tabrix-store/store_error.hpp"

namespace tabrix::store {
struct LeaseError;
}  // namespace tabrix::store

namespace tabrix::core {
namespace json {
struct RecordForm;
}
class FrameError;
}

namespace tabrix::engine {

struct EngineError {
  enum class Kind : std::uint8_t {
    NotFound,          ///< a missing document, dataset, report, query, calculation or connection
    Gone,              ///< what was asked for existed once and is no longer available
    VersionConflict,   ///< someone else saved first; the caller reads again and decides
    Lock,              ///< an edit lock the caller does not hold, or that someone else holds
    Invalid,           ///< the request or a setting is refused; the text is the refusal sentence
    Forbidden,         ///< the caller may not do this; the text says who may
    Busy,              ///< another writer holds the dataset's lease
    ConcurrentUpdate,  ///< a read-modify-write lost its race on every attempt, or a lease was lost
    Corrupt,           ///< stored data that cannot be read back, or a failed shared commit
    SnapshotBlank,     ///< rows without a snapshot date; `SnapshotBlankCounts` in `data`
    SnapshotExists,    ///< snapshot dates already stored; the colliding dates in `data`
    SnapshotJoin,
    TooLarge,
    TargetInUse,
    PublicNotAllowed,  ///< datasets that may not be shown publicly; their ids in `data`
    BindingProblem,    ///< the text is a short problem code that the API passes on as `code`
    ReloadRow,         ///< a reload row outside the window; `ReloadRowProblem` in `data`
    LiveResultExpired,
    ResendWait,        ///< seconds until an email may be sent again in `data`
    StorageLimit,      ///< the workspace's allowance refuses a write; `StorageUse` in `data`
    Store,             ///< a failure of the document store; `store` holds it whole
  };

  struct SnapshotBlankCounts {
    std::uint64_t uploaded = 0;  ///< uploaded rows without a snapshot date
    std::uint64_t stored = 0;    ///< stored rows without one
    friend bool operator==(const SnapshotBlankCounts&, const SnapshotBlankCounts&) = default;
  };
  struct ReloadRowProblem {
    std::uint32_t row_kind = 0;  ///< 1: the row lacks the field; anything else: outside the window
    std::uint64_t row = 0;
    std::string field;
    friend bool operator==(const ReloadRowProblem&, const ReloadRowProblem&) = default;
  };
  struct StorageUse {
    std::uint64_t used = 0;       ///< bytes stored now
    std::uint64_t allowance = 0;  ///< bytes allowed
    bool would_exceed = false;    ///< the write would pass the allowance (else storage is already full)
    friend bool operator==(const StorageUse&, const StorageUse&) = default;
  };
  /// One snapshot date that an append or a reload would add to rows already stored under it, or
  /// that stored dates would come to share when a change of date-time mode converts them.
  struct SnapshotCollision {
    std::string key;                ///< the snapshot date text, as the caller answers it
    /// The colliding row keys of a reload; empty for an append; for a change of date-time mode,
    /// the stored snapshot dates that fall together.
    std::vector<std::string> keys;
    std::uint64_t existing = 0;     ///< stored rows with the date (the first of `keys`, for a mode change)
    std::uint64_t incoming = 0;     ///< arriving rows with the date (under the others, for a mode change)
    friend bool operator==(const SnapshotCollision&, const SnapshotCollision&) = default;
  };
  /// The numbers of the kinds that carry more than a text.
  using Data = std::variant<std::monostate, SnapshotBlankCounts, std::vector<std::string>, std::vector<std::uint64_t>,
                            ReloadRowProblem, std::int64_t, StorageUse, std::vector<SnapshotCollision>>;

  Kind kind = Kind::Invalid;
  std::string text;  ///< the display after the kind's prefix
  std::optional<store::StoreError> store;  ///< set for the Store kind only
  Data data;

  static EngineError not_found(std::string text) { return make(Kind::NotFound, std::move(text)); }
  static EngineError gone(std::string text) { return make(Kind::Gone, std::move(text)); }
  static EngineError version_conflict(std::string text) { return make(Kind::VersionConflict, std::move(text)); }
  static EngineError lock(std::string text) { return make(Kind::Lock, std::move(text)); }
  static EngineError invalid(std::string text) { return make(Kind::Invalid, std::move(text)); }
  static EngineError forbidden(std::string text) { return make(Kind::Forbidden, std::move(text)); }
  static EngineError busy(std::string text) { return make(Kind::Busy, std::move(text)); }
  static EngineError concurrent_update(std::string text) { return make(Kind::ConcurrentUpdate, std::move(text)); }
  static EngineError corrupt(std::string text) { return make(Kind::Corrupt, std::move(text)); }
  static EngineError snapshot_blank(std::uint64_t uploaded, std::uint64_t stored);
  static EngineError snapshot_exists(std::vector<std::string> dates);
  /// SnapshotExists carrying each colliding date with its counts, in the order given.
  static EngineError snapshot_collisions(std::vector<SnapshotCollision> collisions);
  static EngineError snapshot_join(std::string text) { return make(Kind::SnapshotJoin, std::move(text)); }
  static EngineError too_large(std::string text) { return make(Kind::TooLarge, std::move(text)); }
  static EngineError target_in_use(std::string text) { return make(Kind::TargetInUse, std::move(text)); }
  static EngineError public_not_allowed(std::vector<std::uint64_t> datasets);
  static EngineError binding_problem(std::string code) { return make(Kind::BindingProblem, std::move(code)); }
  static EngineError reload_row(std::uint32_t row_kind, std::uint64_t row, std::string field);
  static EngineError live_result_expired(std::string text) { return make(Kind::LiveResultExpired, std::move(text)); }
  static EngineError resend_wait(std::int64_t seconds);
  static EngineError storage_limit(std::uint64_t used, std::uint64_t allowance, bool would_exceed);
  /// The text is the store error's own text.
  static EngineError from_store(store::StoreError error);
  /// A lease not taken: Busy with the lease's path when it stayed held, else as `from_store`.
  static EngineError from_lease(store::LeaseError error);

  /// The kind's prefix followed by the text, as in "invalid: 'x' is not a field of Sales". A
  /// reload row and a storage limit have no prefix: their sentence stands alone.
  [[nodiscard]] std::string to_string() const;

 private:
  static EngineError make(Kind kind, std::string text) { return {kind, std::move(text), std::nullopt, {}}; }
};

/// The sentence of a storage-limit refusal, sizes in GB (2^30 bytes) with one decimal. With
/// `would_exceed` it names the level the write would pass: the allowance plus a tenth of it.
[[nodiscard]] std::string storage_limit_message(std::uint64_t used, std::uint64_t allowance, bool would_exceed);

/// Corrupt, with the frame error's text: stored bytes that do not decode are damaged data.
[[nodiscard]] EngineError corrupt_from_frame_error(const core::FrameError& error);

/// Each caller that waited on one failed commit gets its own, independent copy of the failure, of
/// the same kind, text and numbers: whatever a caller would do with the error had its own commit
/// met it (answer a conflict's 409, rerun a query batch on Gone), it does with the shared one.
[[nodiscard]] EngineError copy_commit_error(const EngineError& error);

/// A collision as the API's snapshotExists answer lists it: `key`, `existing`, `incoming`, then
/// `keys` only when it holds any.
const core::json::RecordForm& json_form(std::type_identity<EngineError::SnapshotCollision>);

/// Passes a found field through; an absent one is the refusal "'<name>' is not a field of
/// <dataset>". `field_name` is the name as the user wrote it, trimmed.
template <typename Field>
std::expected<Field, EngineError> field_not_in_dataset_error(std::optional<Field> found,
                                                             std::string_view field_name,
                                                             std::string_view dataset_name) {
  if (found) return std::move(*found);
  return std::unexpected(EngineError::invalid(core::not_a_field_text(field_name, dataset_name)));
}

}  // namespace tabrix::engine
