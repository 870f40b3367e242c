#pragma once
// What an append's staged columns held, and what publishing makes of them.
//
// Staging marks each column of a staged row in the upload's `AppendScratch::columns` with the
// kinds of values it has held (`ScratchColumn`'s flags only ever turn on). Publishing reads those
// marks against the dataset's fields: a field whose column held values its type cannot hold
// becomes a text field, and a column without a field becomes a new field of the type its marks
// allow. Both are pure: the caller stores the working state and changes the schema.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

/// Which flag of a `ScratchColumn` a staged text sets.
enum class StagedText : std::uint8_t {
  Date,       ///< a plain date or date-time without zone: `dates`
  ZonedDate,  ///< a date-time with "Z" or a ±HH:MM offset: `zonedDates`
  Text,       ///< anything else: `texts`
};

/// How a staged text counts. Plain forms, by length: YYYY-MM-DD (10), then "T" HH:MM (16), then
/// ":" SS (19), then "." and one to three digits (21 to 23); only the digit positions and the
/// separators are checked, not the ranges. Zoned: a plain form of 16 characters or more followed by
/// "Z" or by a sign, HH ":" MM with HH below 24 and MM below 60.
[[nodiscard]] StagedText classify_staged_text(std::string_view text) noexcept;

/// Marks the columns of one staged row and drops what is not staged: members whose name begins
/// with "__" (hidden) and members whose value is null, neither of which registers a column. A
/// column not yet in `columns` goes last with every flag false; a number sets `numbers`, a text the
/// flag `classify_staged_text` names. A boolean, list or object refuses the row with "row {n}:
/// '{name}' is not a text, number or date" (`row_number` counted from 1 over the whole append);
/// a refused row changes neither `row` nor `columns`.
[[nodiscard]] std::expected<void, std::string> mark_staged_row(std::vector<ScratchColumn>& columns, json::Object& row,
                                                               std::uint64_t row_number);

/// A column that publishing makes a new field of, with the field's value type.
struct NewField {
  std::string name;
  FieldType type = FieldType::Text;
  friend bool operator==(const NewField&, const NewField&) = default;
};

/// Publishing's reading of `scratch.columns` against the dataset's `fields` and `filters`, in
/// column order. A field of the column's exact name is changed to text when the column held what
/// its type cannot hold (a number field: dates, zoned dates or texts; a date field: numbers, texts,
/// or zoned dates outside `DateTimeMode::Zoned`); the first change of a field name appends its
/// `TypeChange` (to text) to `scratch.type_changes` and the ids of the filters that refer to the
/// field (through their `fields` when not empty, else their own `field_id`) to
/// `scratch.retyped_filters`. A column without a field becomes a new field: number when it held
/// only numbers, text when numbers came with anything else, when it held texts, or zoned dates
/// outside zoned mode, else date; its name is appended to `scratch.new_fields` once. Gives the new
/// fields in column order; `fields` itself is the caller's to change.
[[nodiscard]] std::vector<NewField> decide_published_fields(AppendScratch& scratch, std::span<const FieldDef> fields,
                                                            std::span<const FilterDef> filters, DateTimeMode mode);

}  // namespace tabrix::core
