#pragma once
// The values of row-access rules: checking one person's or group's rule and bringing its values to
// one form, checking and numbering the values editors add to a filter column's choices, carrying
// renames and removals of a column's values into every rule, and recording how people typed the
// values the rules store.
//
// A filter column's values are compared by their key form, the column's text form of the value
// (`access_value_text`): a text field's value trimmed of White_Space and U+FEFF, a number field's
// value exactly as given (spaces included), a date field's value as its normal UTC date-time text
// when it reads as one and as given otherwise. The one value "*" (`core::kAllValues`) stands for
// every value of a column and is only ever stored alone.
//
// Refusals are Invalid with the sentences below; a refusal changes nothing the caller handed over
// (`assign_added_value_ids` excepted, as it says). Everything here reads only its arguments and is
// safe to call from any thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// The key form of `value` in a field of `type` (see the header comment).
[[nodiscard]] std::string access_value_text(core::FieldType type, std::string_view value);

/// One user's or group's rule checked against the schema and the filter columns (`filter_columns`,
/// names of schema fields, no repeats), for a save. `label` ("user 7", "group 12") starts the
/// messages. In this order, the first refusal ending it:
/// 1. every key of `rule` (in key order) must be a filter column or a schema field: else
///    "{label}: '{key}' is not a filter column", whatever its list holds;
/// 2. a rule whose lists are all empty (or that has none) gives nothing: the rule is dropped;
/// 3. the non-empty lists of keys that are schema fields but not filter columns are kept as they
///    came (neither trimmed nor sorted);
/// 4. every filter column, in `filter_columns` order, gets a list (empty when the rule has none):
///    it must be a schema field, else "unknown field '{column}'"; a list holding exactly "*" and
///    nothing else stays ["*"]; "*" beside any other value is "{label}: '{column}' mixes All values
///    with other values"; otherwise the values in key form, sorted by bytes, each once. A value
///    whose key form is "*" (" * " in a text column) counts as "*" in that test, so a stored list
///    never holds "*" beside another value.
[[nodiscard]] std::expected<std::optional<core::RowAccessEntry>, EngineError> normalise_access_rule(
    const core::DatasetSchema& schema, std::span<const std::string> filter_columns, const core::RowAccessEntry& rule,
    std::string_view label);

/// A value an editor adds, as shown and as compared.
struct AddedValueKey {
  std::string value;  ///< trimmed of White_Space at both ends (U+FEFF kept)
  std::string key;    ///< `access_value_text` of `value` for the field's type
  friend bool operator==(const AddedValueKey&, const AddedValueKey&) = default;
};

/// Checks a value added to the choices of the field named `field_name` (exact name): no such field
/// is "unknown field '{field_name}'"; a value that is empty or "*" once trimmed, or whose key form
/// is, is "'{value}' can't be added as a value" with the value as sent.
[[nodiscard]] std::expected<AddedValueKey, EngineError> added_value_key(const core::DatasetSchema& schema,
                                                                        std::string_view field_name,
                                                                        std::string_view value);

/// One added value as a request gives it.
struct AddedValueInput {
  /// The id of a value the document already holds; 0 for a new one (ids start at 1), which is what
  /// a request that leaves the id out carries.
  std::uint64_t value_id = 0;
  std::string field_name;
  std::string value;
  friend bool operator==(const AddedValueInput&, const AddedValueInput&) = default;
};

/// Appends the new values of `inputs` (those with `value_id` 0, in order) to `document`'s
/// `added_values`: each goes through `added_value_key`, whose refusal ends the call at once (the
/// values appended before it stay in `document`: the caller drops its copy); one whose field and
/// key equal those of a value already there adds nothing; any other is appended with the next id,
/// `last_added_value_id` raised to it. Ids run on from `last_added_value_id`, or from the largest
/// id the document holds should a hand-edited document hold one past its counter, so an id is
/// never given twice. Inputs with an id are left alone. Gives whether a value was appended.
[[nodiscard]] std::expected<bool, EngineError> assign_added_value_ids(core::RowAccessDoc& document,
                                                                      const core::DatasetSchema& schema,
                                                                      std::span<const AddedValueInput> inputs);

/// Carries the renames (old value to new value, the new one taken as it comes) and removals of the
/// values of the field `field_name` into every user's and then every group's list for that field:
/// each list is rewritten value by value (a renamed value becomes its new value, else a removed one
/// is dropped), then sorted by bytes without repeats; rules without a list for the field are left
/// alone. The field's `written` entry loses the old values of the renames and the removed values.
/// Never fails.
void apply_value_changes(core::RowAccessDoc& document, std::string_view field_name,
                         const std::map<std::string, std::string>& renames, const std::set<std::string>& removals);

/// How people typed the values the rules store: for a filter column.
using WrittenSpellings = std::map<std::string, std::map<std::string, std::set<std::string>>>;

/// The `written` record of a save: for every (filter column, value) that a rule of `users` or
/// `groups` (the rules as normalised) stores, "*" excepted, the spellings of that value: the texts
/// this request's `raw_users` and `raw_groups` lists gave for the column which, trimmed of
/// White_Space, are neither empty nor "*" and whose key form is the value but differs from them
/// (recorded trimmed), together with the spellings `stored` holds for the pair; the value itself
/// when there are none. Pairs no rule stores any more are dropped.
[[nodiscard]] WrittenSpellings collect_written_spellings(
    const core::DatasetSchema& schema, std::span<const std::string> filter_columns,
    const std::map<std::uint64_t, core::RowAccessEntry>& raw_users,
    const std::map<std::uint64_t, core::RowAccessEntry>& raw_groups,
    const std::map<std::uint64_t, core::RowAccessEntry>& users,
    const std::map<std::uint64_t, core::RowAccessEntry>& groups, const WrittenSpellings& stored);

}  // namespace tabrix::engine
