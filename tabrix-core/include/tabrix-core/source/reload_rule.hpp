#pragma once
// Reload rules: how the rows of a new read meet the rows a dataset keeps. A `ReloadRule` replaces
// them all, adds the read as one more snapshot (`SnapshotOptions`), or reloads incrementally
// (`IncrementalRule`); the rule is stored with the dataset's binding and travels in report files.
//
// An incremental reload reads part of the source again and puts it in place of part of the stored
// rows. Its rule names that part: a date window over one field, a set of key fields, or both; and
// optionally a field of the incoming rows that marks a row as a deletion. The reload checks the
// rule, decides for each incoming row whether it takes part (`classify_incoming_row`), tallies
// the rows it accepts (`tally_incoming_row`), and then decides for each stored row whether it is
// replaced, dropped as too old, or kept (`stored_row_fate`).
//
// Rows are JSON objects from field name to cell value (a missing member is no value); the reload
// builds them from source rows and stored records. Only the fields that `reload_rule_field_names`
// lists are read. Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/reload.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
struct UnionForm;
}  // namespace json

/// When a row's value of the deletion flag's field marks the row as a deletion.
enum class DeletedWhen : std::uint8_t {
  True,      ///< true, the number 1, or a text "1" or "true" (any ASCII case, trimmed)
  NotBlank,  ///< any value but null and a text that is blank
};

/// A field of the incoming rows that marks a row as a deletion.
struct DeletedFlag {
  std::string field;
  DeletedWhen when = DeletedWhen::True;
  friend bool operator==(const DeletedFlag&, const DeletedFlag&) = default;
};

/// The most key fields a rule may name.
inline constexpr std::size_t kMaxReloadKeys = 8;

/// The fields that identify a row, on which incoming rows meet stored ones.
struct ReloadKeys {
  std::vector<std::string> fields;  ///< the key fields, in key order
  friend bool operator==(const ReloadKeys&, const ReloadKeys&) = default;
};

/// An incremental rule as stored with a dataset; at least one of `window` and `keys` is needed.
struct IncrementalRule {
  std::optional<ReloadWindow> window;
  std::optional<ReloadKeys> keys;
  std::optional<DeletedFlag> deleted;
  friend bool operator==(const IncrementalRule&, const IncrementalRule&) = default;
};

/// A reload replaces all kept rows.
struct ReplaceRule {
  friend bool operator==(const ReplaceRule&, const ReplaceRule&) = default;
};

/// What a snapshot append does when its snapshot date is already kept.
enum class CollisionMode : std::uint8_t { Add, Overwrite };

/// A reload adds the rows read as one more snapshot. The append settles what a blank setting and an
/// absent `blanks` or `on_collision` mean; the rule keeps the texts as given.
struct SnapshotOptions {
  std::optional<std::string> fill;            ///< the snapshot date given to the new rows
  std::optional<std::string> blanks;          ///< "discard": new rows without snapshot date are left out
  std::optional<std::string> snapshot_field;  ///< the read's column holding the snapshot dates
  std::optional<std::string> existing_fill;   ///< the date the kept rows get with a new snapshot column
  std::optional<CollisionMode> on_collision;
  friend bool operator==(const SnapshotOptions&, const SnapshotOptions&) = default;
};

/// How the rows of a new read meet the kept ones ("replace", "snapshot", "incremental").
struct ReloadRule : std::variant<ReplaceRule, SnapshotOptions, IncrementalRule> {
  using variant::variant;
};

// JSON forms.
//
// A `ReloadRule` is one object tagged by "kind", written first: {"kind":"replace"} alone (keys
// beside that tag are ignored), or "snapshot" and "incremental" with the members of
// `SnapshotOptions` ("fill", "blanks", "snapshotField", "existingFill", "onCollision") or of
// `IncrementalRule` ("window", "keys", "deleted") beside the tag. Members are written in that
// order, each left out when absent; null reads as absent. Readers find the tag anywhere and also
// take the array form, tag first. `ReloadKeys` is {"fields":[…]} (required), `DeletedFlag`
// {"field":…,"when":…} (both required, `when` "true" or "notBlank"), `CollisionMode` "add" or
// "overwrite". Every record is also read from an array of its members in order, which may end
// after the last required member.
const json::EnumForm& json_form(std::type_identity<DeletedWhen>);
const json::RecordForm& json_form(std::type_identity<DeletedFlag>);
const json::RecordForm& json_form(std::type_identity<ReloadKeys>);
const json::RecordForm& json_form(std::type_identity<IncrementalRule>);
const json::EnumForm& json_form(std::type_identity<CollisionMode>);
const json::RecordForm& json_form(std::type_identity<SnapshotOptions>);
const json::UnionForm& json_form(std::type_identity<ReloadRule>);

// The rule's operations as the desktop and the engine call them. Readers name a found null "unit
// value" (`json::kRecordDialect`); a refusal from text carries its line and column, one from a
// parsed value or from buffered content (members held aside while an enclosing union finds its
// tag; a repeated key is kept and refused, a tag may be given as its index) has none.
void write_reload_rule(std::string& out, const ReloadRule& rule);
[[nodiscard]] json::Value reload_rule_to_value(const ReloadRule& rule);
[[nodiscard]] std::expected<ReloadRule, json::Error> read_reload_rule_json(std::string_view text);
[[nodiscard]] std::expected<ReloadRule, json::Error> read_reload_rule(const json::Value& value);
[[nodiscard]] std::expected<ReloadRule, json::Error> read_reload_rule_buffered(const json::Value& held);

/// The rule a reload runs with: the stored rule with its window resolved for the day.
struct ResolvedIncrementalRule {
  std::optional<ResolvedWindow> window;
  std::optional<std::vector<std::string>> keys;
  std::optional<DeletedFlag> deleted;
  friend bool operator==(const ResolvedIncrementalRule&, const ResolvedIncrementalRule&) = default;
};

/// A row: values by field name.
using ReloadRow = json::Object;

/// The type in which a key field's values print; the caller's answer for each field name.
using FieldTypeLookup = std::function<FieldType(std::string_view field)>;

/// The key field whose text was empty, ending a key.
struct EmptyKeyPart {
  std::string field;
  friend bool operator==(const EmptyKeyPart&, const EmptyKeyPart&) = default;
};

namespace verdict {
/// The row takes part in the reload.
struct Accepted {
  std::optional<std::string> key;  ///< its key text, when the rule has keys
  bool deleted = false;            ///< the row stands for a deletion
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
/// The row's date lies outside the window.
struct Outside {
  std::uint64_t row = 0;
  std::string field;  ///< the window's field
  friend bool operator==(const Outside&, const Outside&) = default;
};
/// The row has no readable date in the window's field.
struct Unreadable {
  std::uint64_t row = 0;
  std::string field;
  friend bool operator==(const Unreadable&, const Unreadable&) = default;
};
/// The row's key has an empty part.
struct KeyMissing {
  std::uint64_t row = 0;
  std::string field;  ///< the first key field whose text is empty
  friend bool operator==(const KeyMissing&, const KeyMissing&) = default;
};
}  // namespace verdict

/// What becomes of one incoming row. The reload stops at the first row that is not accepted.
struct IncomingRowVerdict
    : std::variant<verdict::Accepted, verdict::Outside, verdict::Unreadable, verdict::KeyMissing> {
  using variant::variant;
};

/// What the reload keeps across incoming rows.
struct ReloadTally {
  std::vector<ReloadRow> rows;                     ///< rows to write, in arrival order
  std::unordered_set<std::string> incoming_keys;   ///< keys of all accepted rows, deletions included
  std::unordered_set<std::string> written_keys;    ///< keys of written rows; the caller may seed it
  std::uint64_t deleted = 0;                       ///< accepted deletions
  std::uint64_t repeated_keys = 0;                 ///< written rows whose key was already written
};

/// What becomes of a stored row.
enum class StoredRowFate : std::uint8_t { Replaced, Dropped, Kept };

/// Refusals, in this order: "an incremental reload needs a window, keys or both"; the messages of
/// `check_resolved_window`; "an incremental reload names 1 to 8 distinct key fields" (keys empty,
/// more than 8, blank or repeated, names compared exactly); "the deleted flag needs a field".
[[nodiscard]] std::expected<void, std::string> check_incremental_rule(const ResolvedIncrementalRule& rule);

/// The first issue of a stored rule that cannot work, as a code: "reloadEmpty" (no window and no
/// keys), "reloadKeys" (keys as `check_incremental_rule` refuses them), "reloadBounds" (a bound
/// that cannot resolve to a date by its kind, type, token or shape; a window parameter that names
/// no parameter of the source query, compared without leading "@" and ASCII case; a
/// `drop_older_than` of 0), "reloadField" (a blank field name, or one that is not exactly a column
/// of the source query when `columns` is not empty). Nothing when the rule can work.
[[nodiscard]] std::optional<std::string_view> reload_rule_issue(const IncrementalRule& rule,
                                                                std::span<const std::string> columns,
                                                                std::span<const std::string> parameters);

/// Whether the row's value of the flag's field marks it as a deletion (see `DeletedWhen`).
[[nodiscard]] bool is_deleted_row(const DeletedFlag& flag, const ReloadRow& row);

/// The row's key: the cell text of each key field in the type `types` gives for it, joined by
/// `kKeySeparator`. The first field whose text is empty (no value, null, or a blank text) is the
/// refusal.
[[nodiscard]] std::expected<std::string, EmptyKeyPart> row_key_text(std::span<const std::string> keys,
                                                                    const ReloadRow& row,
                                                                    const FieldTypeLookup& types);

/// Whether an incoming row takes part: rows that cannot be keyed are refused; deletions, and every
/// row of a rule without window, are accepted; other rows are accepted when their date lies inside
/// the window (`window_test` with `utc`). `row_number` is the caller's, carried into refusals.
[[nodiscard]] IncomingRowVerdict classify_incoming_row(const ResolvedIncrementalRule& rule,
                                                       const ReloadRow& row, std::uint64_t row_number,
                                                       const FieldTypeLookup& types, bool utc);

/// Counts an accepted row: its key joins the incoming keys; a deletion counts as deleted and is not
/// written; any other row is written, counting a repeated key when its key was written before.
void tally_incoming_row(ReloadTally& tally, ReloadRow row, const verdict::Accepted& accepted);

/// A stored row is replaced when it lies inside the window or its key is among the incoming keys
/// (a key with an empty part is never found); otherwise, with a window, it is dropped when it is
/// older than the window's `drop_before`; every other row is kept.
[[nodiscard]] StoredRowFate stored_row_fate(const ResolvedIncrementalRule& rule, const ReloadRow& row,
                                            const std::unordered_set<std::string>& incoming_keys,
                                            const FieldTypeLookup& types, bool utc);

/// The field names a rule reads, as stored: the window's field, the key fields in order, the
/// deletion flag's field. A name used twice is listed twice. The texts point into `rule`.
[[nodiscard]] std::vector<std::string_view> reload_rule_field_names(const IncrementalRule& rule);

}  // namespace tabrix::core
