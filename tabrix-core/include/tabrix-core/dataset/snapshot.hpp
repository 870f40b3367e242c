#pragma once
// A dataset's snapshot settings and the retention of its dated snapshots.
//
// A snapshot dataset adds each read of its source as a further snapshot, every row carrying its
// snapshot date in the snapshot field. Its retention policy says which snapshots stay: every
// snapshot of a recent period, then only those of chosen weekdays or days of the month, and none
// older than a limit. The retention job asks `retention_keeps` for each snapshot date on the day
// it runs; the settings change refuses a policy that `check_retention` refuses.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/source/reload.hpp"

namespace tabrix::core {

struct DatasetSchema;
struct FieldDef;

namespace json {
struct RecordForm;
struct UnionForm;
}  // namespace json

/// A day of the month to keep: a day number (1 to 31 when checked) or the text "last".
struct MonthDay : std::variant<std::uint32_t, std::string> {
  using variant::variant;
};

/// Which snapshots older than `keepAll` are kept; exactly one list must be given.
struct ThenKeep {
  std::optional<std::vector<std::uint8_t>> weekdays;  ///< 0 (Sunday) to 6 (Saturday) when checked
  std::optional<std::vector<MonthDay>> month_days;
  friend bool operator==(const ThenKeep&, const ThenKeep&) = default;
};

/// A retention policy; every part is optional.
struct SnapshotRetention {
  std::optional<Span> keep_all;         ///< every snapshot of this period before today is kept
  std::optional<ThenKeep> then_keep;    ///< which older snapshots are kept
  std::optional<Span> drop_older_than;  ///< snapshots older than this period before today are removed
  friend bool operator==(const SnapshotRetention&, const SnapshotRetention&) = default;
};

/// A snapshot dataset's settings, kept as `snapshot` in the schema's rows policy.
struct SnapshotSettings {
  std::string field;      ///< the snapshot field, holding each row's snapshot date
  bool stamped = false;   ///< carried for the append
  bool lock_older = false;  ///< rows of older snapshots refuse edits
  std::optional<SnapshotRetention> retention;
  friend bool operator==(const SnapshotSettings&, const SnapshotSettings&) = default;
};

// JSON forms. Every member of these records is optional, and null reads as none; each record is
// also read from an array of its members in order, which may end early. `SnapshotRetention`
// writes all three keys (none as null); `ThenKeep` writes each list only when present, so one
// with neither is `{}`; `SnapshotSettings` writes "field", "stamped" and "lockOlder" always and
// "retention" only when present ("field" defaults to "", the flags to false). A `MonthDay` is a
// JSON number or a JSON text, tried in that order: a fraction or a negative number is neither
// ("data did not match any variant of untagged enum MonthDay"), and digits in quotes are a text.
// What the rules mean is checked by `check_retention`, not by the readers.
const json::UnionForm& json_form(std::type_identity<MonthDay>);
const json::RecordForm& json_form(std::type_identity<ThenKeep>);
const json::RecordForm& json_form(std::type_identity<SnapshotRetention>);
const json::RecordForm& json_form(std::type_identity<SnapshotSettings>);

/// Refusals, the first that applies: "a retention period needs a count of at least 1";
/// "weekdays are 0 (Sunday) to 6 (Saturday)"; "month days are 1 to 31, or \"last\"";
/// "thenKeep needs exactly one of weekdays or monthDays, with at least one day";
/// "dropOlderThan must be longer than keepAll" (the two cut-offs compared from 2001-01-01, so
/// that the answer does not change with the day the policy is saved).
[[nodiscard]] std::expected<void, std::string> check_retention(const SnapshotRetention& policy);

/// Whether the snapshot whose key text is `snapshot` stays on `today` (only its date counts).
/// The date is the key's first 10 characters read as YYYY-MM-DD; a key without one is kept.
/// A date before the `drop_older_than` cut-off goes; one on or after the `keep_all` cut-off
/// stays; an older one stays when `then_keep` is absent or lists its weekday, its day of the
/// month, or "last" for the last day of its month.
[[nodiscard]] bool retention_keeps(const SnapshotRetention& policy, std::string_view snapshot,
                                   const NaiveDateTime& today) noexcept;

/// The first field of the schema named exactly as its snapshot settings' field; null when the
/// schema has no snapshot settings or no such field. Points into `schema`.
[[nodiscard]] const FieldDef* snapshot_field_entry(const DatasetSchema& schema) noexcept;

}  // namespace tabrix::core
