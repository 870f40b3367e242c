#pragma once
// Row access: which rows of a dataset each reader sees.
//
// A dataset's row-access document ("row-access.json" in the dataset's folder) names the
// restricted fields and, per person and per group, the values of those fields that they may see;
// what a reader may see of a field that his rules do not mention is the field's starting access.
// `resolve_row_access` turns the document and one reader into that reader's `RowFilter`. It reads
// nothing but its arguments and is safe to call from any thread. A dataset without the document
// is treated as holding the default `RowAccessDoc` (row access off).
//
// JSON form (stored compact; the dataset routes answer with the same writer): keys in declaration
// order; "startingAccess" and "written" are left out when empty and "updatedAt" when absent, every
// other key is always written. On reading every key may be absent and takes the member's default
// (an empty object or an empty array reads as the default document); null is accepted only for
// "updatedAt". The keys of "users" and "groups" are ids as plain decimal digits ("42"); the inner
// lists of "written" are read as sets. Unknown keys are skipped, a key given twice is refused, and
// the array of the values in declaration order is read too. `AddedValue` requires all four keys.
// `StartingAccess` is its word, "noAccess" or "allValues".

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/dataset/row_filter.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// What a reader may see of a restricted field that his rules do not mention.
enum class StartingAccess : std::uint8_t { NoAccess, AllValues };

/// The rules of one person or group: for each field name, the value texts allowed. The list
/// ["*"] stands for every value of the field.
using RowAccessEntry = std::map<std::string, std::vector<std::string>>;

/// A value entered by hand for a row-access field.
struct AddedValue {
  std::uint64_t value_id = 0;  ///< new values are numbered on from the document's `last_added_value_id`
  std::string field_name;
  std::string value;  ///< as entered
  /// The matching key derived from `value` by the field's type; two values of one field with the
  /// same key are one value.
  std::string key;
  friend bool operator==(const AddedValue&, const AddedValue&) = default;
};

/// A dataset's row-access document. A save names the `version` it was edited from and is refused
/// when the stored one differs.
struct RowAccessDoc {
  std::uint64_t version = 0;
  bool enabled = false;                  ///< off: every reader sees every row
  std::vector<std::string> field_names;  ///< the restricted fields, in their order
  std::map<std::string, StartingAccess> starting_access;
  std::map<std::uint64_t, RowAccessEntry> users;   ///< by user id
  std::map<std::uint64_t, RowAccessEntry> groups;  ///< by group id
  std::vector<AddedValue> added_values;            ///< in document order
  std::uint64_t last_added_value_id = 0;           ///< the last number given to an added value
  /// Kept up by the row-access rules that own the document; carried here unchanged.
  std::map<std::string, std::map<std::string, std::set<std::string>>> written;
  std::uint64_t updated_by = 0;  ///< the user who saved the document last; 0 when never saved
  std::optional<UtcDateTime> updated_at;
  friend bool operator==(const RowAccessDoc&, const RowAccessDoc&) = default;
};

const json::EnumForm& json_form(std::type_identity<StartingAccess>);
const json::RecordForm& json_form(std::type_identity<AddedValue>);
const json::RecordForm& json_form(std::type_identity<RowAccessDoc>);

/// One starting access read from JSON text as the engine's row-access code reads a word: the word
/// as a JSON string, or an object whose one member is named by the word and holds null. Another
/// word is refused with "unknown variant `X`, expected one of `noAccess`, `allValues`" (unlike the
/// document's reader, which says "`noAccess` or `allValues`"); any other value with "expected
/// value"; both at their line and column.
[[nodiscard]] std::expected<StartingAccess, json::Error> read_starting_access_json(std::string_view text);

/// The text that stands for every value of a field in a rule.
inline constexpr std::string_view kAllValues = "*";

/// The reader's filter: `AllRows` when row access is off; `NoRows` when it restricts no field;
/// otherwise one rule for each entry that applies to the reader (his own under `user_id`, when
/// given, then each group's in the order of `group_ids`; one empty entry when none applies),
/// mapping every restricted field to the entry's allowed texts, or to ["*"] where the entry names
/// none and the field starts with `AllValues`. An entry that leaves a field starting with
/// `NoAccess` (or with no starting access) unnamed gives no rule. `ValueRules` when a rule is left,
/// else `NoRows`.
///
/// The ["*"] list is carried as it is: `filter_matches` knows no wildcard and lets no row by on it
/// (unless a cell holds "*"), so the caller that applies the filter decides what it means.
[[nodiscard]] RowFilter resolve_row_access(const RowAccessDoc& document,
                                           std::optional<std::uint64_t> user_id,
                                           std::span<const std::uint64_t> group_ids);

}  // namespace tabrix::core
