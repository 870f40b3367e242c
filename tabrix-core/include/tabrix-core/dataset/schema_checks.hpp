#pragma once
// The checks that a dataset's user-edited settings pass before they are stored: its display
// settings (calculated fields, column formats) and its Ask settings (notes, field policy).
//
// Each check takes the settings as submitted and, where field names are involved, the dataset's
// current schema, and returns either the normalised settings to store or one refusal sentence
// (lower case, no final full stop, named items in single quotes). The first refusal wins and no
// partial result is returned; the caller stores nothing of the change and carries the sentence to
// the user unchanged. Texts are trimmed of Unicode White_Space before they are checked; lengths are
// counted in Unicode code points after trimming, and nothing is cut to fit.
//
// Field names that users write here match without regard to letter case (full Unicode lower-case
// mapping) and surrounding white space, and are stored in the field's stored spelling.
//
// Where several are saved together they run in this order, and the first refusal stops the save:
// calculated fields, column formats, notes, field policy. All functions are pure and safe to call
// from any thread; none changes the schema.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {

/// "'<field>' is not a field of <dataset>": the refusal of a name that names no field.
[[nodiscard]] std::string not_a_field_text(std::string_view field_name, std::string_view dataset_name);

/// The stored name of the field, or else of the calculated field, that `name` means: the first one
/// in stored order whose stored name, lower-cased, equals `name` trimmed and lower-cased. None when
/// there is none. A stored field wins over a calculated field of the same name.
[[nodiscard]] std::optional<std::string> resolve_field_name(const DatasetSchema& schema,
                                                            std::string_view name);

/// One calculated field with its name, formula and description trimmed, or the refusal "a
/// calculated field needs a name", "calculated field '<name>': the name cannot contain [ or ]" or
/// "calculated field '<name>' needs a formula". The type passes unchanged.
[[nodiscard]] std::expected<CalculatedField, std::string> check_calculated_field(
    const CalculatedField& field);

/// The calculated fields, each checked with `check_calculated_field`, in the submitted order.
/// Refused besides when a name matches a stored field ("calculated field '<name>' has the name of
/// a column of <dataset>") or an earlier calculated field of the list ("two calculated fields are
/// named '<later name>'"). There is no limit on their number.
[[nodiscard]] std::expected<std::vector<CalculatedField>, std::string> check_calculated_fields(
    const DatasetSchema& schema, std::span<const CalculatedField> fields);

/// Whether `format`, under the trimmed `column_name`, may be stored: its style and negative style
/// must be among the known words (compared exactly as given), its decimals 0 to 10, its currency
/// symbol up to 8 characters and its date pattern up to 60. The refusal is "column format of
/// '<column>': " followed by what is wrong.
[[nodiscard]] std::expected<void, std::string> check_column_format(const ColumnFormat& format,
                                                                   std::string_view column_name);

/// The column formats under their trimmed names, empty formats dropped; when two names trim to the
/// same text, the later one in key order wins. Refused when more than 1000 are submitted ("a
/// dataset keeps at most 1000 column formats", before anything else), when a trimmed name is empty
/// or longer than 256 characters, or by `check_column_format`. Names are not checked against the
/// schema: a format may name any column.
[[nodiscard]] std::expected<ColumnFormats, std::string> check_column_formats(
    const ColumnFormats& formats);

/// The notes with every text trimmed and each field note keyed by the stored name of its field;
/// field notes with neither description nor unit are dropped. None when nothing is left: the
/// dataset then keeps no notes. Refused, in this order, when the row grain is longer than 500
/// characters or the rules longer than 2000 ("<rowGrain|rules> is longer than <n> characters"),
/// then, in key order, when a key names no field ("'<key>' is not a field of <dataset>"), a
/// description or unit is too long ("the description of '<field>' is longer than 500 characters",
/// "the unit of '<field>' is longer than 40 characters"), or two keys with text name the same
/// field ("'<field>' has two notes").
[[nodiscard]] std::expected<std::optional<AiNotes>, std::string> check_ai_notes(
    const DatasetSchema& schema, const AiNotes& notes);

/// The field policy keyed by the stored names of the fields, values as given. Refused, in key
/// order, when a key names no field ("'<key>' is not a field of <dataset>") or two keys name the
/// same field ("'<field>' is named twice").
[[nodiscard]] std::expected<AiFieldPolicies, std::string> check_field_policy(
    const DatasetSchema& schema, const AiFieldPolicies& policy);

}  // namespace tabrix::core
