#pragma once
// Staged appends and reloads: the working state of one upload while its rows are staged, and the
// results of publishing them.
//
// An upload's working state `AppendScratch` is stored as "state.json" in the upload's own folder
// under the dataset's appends folder; a published append's `AppendResult` is also stored as the
// dataset's import record and handed to the caller as a JSON value.
//
// JSON forms: compact, keys camelCase in declaration order.
//   - `AppendScratch`: every member always written (lists as [], "published" as null when there
//     is none) except "reloadPublished", "reloadSince" and "importId", left out when absent or
//     empty. "columns",
//     "rows", "chunks" and "complete" are required; the rest read as empty or absent when missing,
//     and null in "published", "reloadPublished" or "reloadSince" reads as absent. "reloadSince"
//     keeps the offset it was given ("Z" for zero).
//   - `ScratchColumn` requires "name", the four flags read false when missing; `AppendedKey` and
//     `TypeChange` require all three members. "from" and "to" are `FieldType` words.
//   - `CollisionAnswer` requires both members; "action" is a `CollisionMode` word ("add" or
//     "overwrite"). Only ever read: a list of them is the append request's "collisions" text.
//   - `AppendResult` and `ReloadResult`: the six `ImportResult` members first, in the same object,
//     then their own, all always written. Their own members read as empty or 0 when missing; every
//     other member goes to the `ImportResult`, whose refusals apply. They are read from objects only
//     ("invalid type: sequence, expected struct AppendResult").
// Unknown keys are skipped, a key given twice is refused, and the records other than the two
// results are also read from the array of their values in declaration order, which may end where
// every later member may be missing ("invalid length 3, expected struct AppendScratch with 10
// elements").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/storage/import_result.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}  // namespace json

/// What the values staged in one column were seen to be.
struct ScratchColumn {
  std::string name;
  bool numbers = false;
  bool dates = false;
  bool zoned_dates = false;  ///< dates that carried a zone
  bool texts = false;
  friend bool operator==(const ScratchColumn&, const ScratchColumn&) = default;
};

/// What an append did under one snapshot key.
struct AppendedKey {
  std::string key;
  std::uint64_t added = 0;
  std::uint64_t overwritten = 0;
  friend bool operator==(const AppendedKey&, const AppendedKey&) = default;
};

/// One field whose value type publishing changes.
struct TypeChange {
  std::string field;
  FieldType from = FieldType::Text;
  FieldType to = FieldType::Text;
  friend bool operator==(const TypeChange&, const TypeChange&) = default;
};

/// The caller's answer for one snapshot key that the dataset already holds and the appended rows
/// carry too.
struct CollisionAnswer {
  std::string key;
  CollisionMode action = CollisionMode::Add;  ///< add keeps the rows under the key; overwrite replaces them
  friend bool operator==(const CollisionAnswer&, const CollisionAnswer&) = default;
};

/// The result of publishing an append.
struct AppendResult {
  ImportResult import;
  std::vector<AppendedKey> snapshots;  ///< in the order the append met the keys
  std::uint64_t discarded = 0;         ///< rows discarded
  std::vector<TypeChange> type_changes;
  std::vector<std::string> new_fields;
  friend bool operator==(const AppendResult&, const AppendResult&) = default;
};

/// The result of publishing a reload.
struct ReloadResult {
  ImportResult import;
  std::uint64_t removed = 0;
  std::uint64_t added = 0;
  std::uint64_t dropped = 0;
  std::uint64_t deleted = 0;
  std::uint64_t duplicate_keys = 0;
  std::vector<TypeChange> type_changes;
  std::vector<std::string> new_fields;
  friend bool operator==(const ReloadResult&, const ReloadResult&) = default;
};

/// The working state of one staged upload.
struct AppendScratch {
  std::vector<ScratchColumn> columns;  ///< one per staged column
  std::uint64_t rows = 0;
  std::vector<ChunkRef> chunks;  ///< the staged chunk files
  bool complete = false;         ///< every row of the upload is staged
  std::vector<TypeChange> type_changes;
  std::vector<std::string> new_fields;
  std::vector<std::uint32_t> retyped_filters;  ///< filter ids
  std::optional<AppendResult> published;       ///< once the staged rows of an append are published
  std::optional<ReloadResult> reload_published;  ///< once the staged rows of a reload are published
  std::optional<OffsetDateTime> reload_since;    ///< where the reload's window starts
  /// The upload's own id, so that a state read through a store that folds case is known to be
  /// this upload's and not that of an id differing only in case. Empty in states that predate it.
  std::string import_id;
  friend bool operator==(const AppendScratch&, const AppendScratch&) = default;
};

const json::RecordForm& json_form(std::type_identity<ScratchColumn>);
const json::RecordForm& json_form(std::type_identity<AppendedKey>);
const json::RecordForm& json_form(std::type_identity<TypeChange>);
const json::RecordForm& json_form(std::type_identity<CollisionAnswer>);
const json::RecordForm& json_form(std::type_identity<AppendResult>);
const json::RecordForm& json_form(std::type_identity<ReloadResult>);
const json::RecordForm& json_form(std::type_identity<AppendScratch>);

/// The answers of an append request's "collisions" parameter: a JSON array of `CollisionAnswer`.
/// No parameter, an empty one or one of white space only gives no answers. A text that does not
/// read is refused with "collisions: " and the reader's message with its position, the sentence
/// the request is refused with as invalid.
[[nodiscard]] std::expected<std::vector<CollisionAnswer>, std::string> read_collision_answers(
    std::optional<std::string_view> parameter);

}  // namespace tabrix::core
