#pragma once
// The values that a running write action passes: for each changed row, one cell value per binding,
// taken from the row, from the binding's constant or from the facts of the run.
//
// Field names of the row match without regard to ASCII letter case: the row's members come from
// the grid and the source, whose spelling of a field may differ in case from the stored one.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::core {

/// One changed row as a write-back run sees it.
struct ChangeRowValues {
  json::Object key_values;                  ///< the row's key, by key field
  json::Object old_values;                  ///< the values before the edit
  json::Object new_values;                  ///< the edited values
  std::vector<std::string> cleared_fields;  ///< the fields that the user emptied
  std::uint64_t record_id = 0;
  friend bool operator==(const ChangeRowValues&, const ChangeRowValues&) = default;
};

/// What the running side supplies about the run.
struct WritebackRunFacts {
  std::string invoker_email;  ///< of the person who runs the action
  std::string invoker_name;   ///< that person's display name
  std::uint64_t run_id = 0;
  std::uint64_t invoker_user_id = 0;
  UtcDateTime run_time;  ///< the run's current time
  friend bool operator==(const WritebackRunFacts&, const WritebackRunFacts&) = default;
};

/// A copy of the value of the first member of `object`, in member order, whose name equals `name`
/// with A–Z and a–z compared without regard to case (every other byte, non-ASCII letters included,
/// must be equal); none when there is none.
[[nodiscard]] std::optional<CellValue> find_row_value(const json::Object& object, std::string_view name);

/// The value that `binding` passes for `row`, in an action doing `operation`:
/// - key, old: the field's key or old value; new: the field's new value, and with `patch` false a
///   value not given is the old one unless the field was cleared; missing values are null;
/// - cleared: the number 1 when the field was cleared, else 0;
/// - const: the binding's value (null without one); user: the invoker's display name or e-mail as a
///   text for "displayName" and "email", else the user id; run, recordId: the numbers; operation:
///   "update", "insert" or "delete"; now: the run time as YYYY-MM-DDTHH:MM:SS in UTC.
/// Numbers are unsigned integers. With `listMode` delimited, a list becomes one text: its items'
/// texts (null: empty, a text: itself, other values: their compact JSON) joined by the binding's
/// delimiter, "," without one. Refused, when an item's text holds the delimiter (an empty delimiter
/// is held by every text), with "the value '<item>' holds the delimiter '<delimiter>' of
/// <parameter>".
[[nodiscard]] std::expected<CellValue, std::string> resolve_binding_value(const Binding& binding,
                                                                          WriteOperation operation,
                                                                          const ChangeRowValues& row,
                                                                          const WritebackRunFacts& run);

}  // namespace tabrix::core
