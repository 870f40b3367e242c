/*
 * Checks submitted parts of a dataset schema: calculated fields, column formats, AI notes and
 * field policies. Apart from check_column_format, which only accepts or refuses, a check leaves
 * its input alone and returns either a tidied copy or, at the first fault, a sentence saying what
 * is wrong. Field names are compared trimmed and lower-cased, and notes and policies come back
 * keyed by the schema's own spelling. Column formats differ: their names are trimmed but not
 * looked up in a schema.
 */
#include "tabrix-core/dataset/schema_checks.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::core {
namespace {

constexpr std::size_t kMaxColumnFormats = 1000;
// The messages for this limit and for the symbol, date pattern and decimals limits spell their
// numbers out as text, so changing one of these constants means changing its message too.
constexpr std::size_t kMaxColumnNameChars = 256;
constexpr std::size_t kMaxSymbolChars = 8;
constexpr std::size_t kMaxDatePatternChars = 60;
constexpr std::uint8_t kMaxDecimals = 10;
constexpr std::size_t kMaxRowGrainChars = 500;
constexpr std::size_t kMaxRulesChars = 2000;
constexpr std::size_t kMaxDescriptionChars = 500;
constexpr std::size_t kMaxUnitChars = 40;

constexpr std::array<std::string_view, 5> kStyles = {"number", "general", "percent", "currency",
                                                     "scientific"};
constexpr std::array<std::string_view, 4> kNegativeStyles = {"red", "minus", "parentheses",
                                                             "redParentheses"};

std::string_view trimmed(std::string_view text) { return trim_white_space(text); }

std::unexpected<std::string> too_long(std::string_view what, std::size_t limit) {
  return std::unexpected(fmt::format("{} is longer than {} characters", what, limit));
}

std::unexpected<std::string> not_a_field(std::string_view key, const DatasetSchema& schema) {
  return std::unexpected(not_a_field_text(key, schema.name));
}

// resolve_field_name for many keys: the schema's names are lower-cased once, not once per key.
class FieldNames {
 public:
  // Stored fields go in before calculated ones and try_emplace keeps the first entry, so a name
  // that both carry resolves to the stored field, just as in resolve_field_name. The map holds
  // pointers into the schema, which must outlive this object with its field lists unchanged.
  explicit FieldNames(const DatasetSchema& schema) {
    by_lower_.reserve(schema.fields.size() + schema.display.calculated_fields.size());
    for (const FieldDef& f : schema.fields) by_lower_.try_emplace(lower_case(f.name), &f.name);
    for (const CalculatedField& f : schema.display.calculated_fields)
      by_lower_.try_emplace(lower_case(f.name), &f.name);
  }

  // Gives the schema's spelling, not the caller's: with a field "Amount", the key " AMOUNT "
  // becomes "amount" and yields "Amount". Null means that no field matches.
  [[nodiscard]] const std::string* resolve(std::string_view name) const {
    const auto it = by_lower_.find(lower_case(trimmed(name)));
    return it == by_lower_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string, const std::string*> by_lower_;  // first of each lower-cased name
};

bool is_one_of(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}

}  // namespace

std::string not_a_field_text(std::string_view field_name, std::string_view dataset_name) {
  return fmt::format("'{}' is not a field of {}", field_name, dataset_name);
}

// Lower-cases the names again on each call, which suits a single lookup. The result is a copy, so
// it does not depend on the schema staying alive.
std::optional<std::string> resolve_field_name(const DatasetSchema& schema, std::string_view name) {
  const std::string wanted = lower_case(trimmed(name));
  for (const FieldDef& f : schema.fields)
    if (lower_case(f.name) == wanted) return f.name;
  for (const CalculatedField& f : schema.display.calculated_fields)
    if (lower_case(f.name) == wanted) return f.name;
  return std::nullopt;
}

// Judges the field by itself; clashes with other names are left to check_calculated_fields. A name
// or formula of white space alone trims to nothing and is refused, while an empty description is
// accepted.
std::expected<CalculatedField, std::string> check_calculated_field(const CalculatedField& field) {
  const std::string_view name = trimmed(field.name);
  if (name.empty()) return std::unexpected(std::string("a calculated field needs a name"));
  if (name.find_first_of("[]") != std::string_view::npos)
    return std::unexpected(
        fmt::format("calculated field '{}': the name cannot contain [ or ]", name));
  const std::string_view formula = trimmed(field.formula);
  if (formula.empty())
    return std::unexpected(fmt::format("calculated field '{}' needs a formula", name));
  return CalculatedField{std::string(name), std::string(formula), field.type,
                         std::string(trimmed(field.description))};
}

// Treats the span as a complete list: the calculated fields already in schema.display are not
// consulted, so their names may be submitted again. The order of the input is kept.
std::expected<std::vector<CalculatedField>, std::string> check_calculated_fields(
    const DatasetSchema& schema, std::span<const CalculatedField> fields) {
  std::unordered_set<std::string> columns;
  columns.reserve(schema.fields.size());
  for (const FieldDef& f : schema.fields) columns.insert(lower_case(f.name));

  std::vector<CalculatedField> result;
  result.reserve(fields.size());
  std::unordered_set<std::string> accepted;
  for (const CalculatedField& submitted : fields) {
    auto field = check_calculated_field(submitted);
    if (!field) return std::unexpected(std::move(field.error()));
    std::string lower = lower_case(field->name);
    if (columns.contains(lower))
      return std::unexpected(fmt::format("calculated field '{}' has the name of a column of {}",
                                         field->name, schema.name));
    // The insert is also the duplicate test: after "Margin", a second " margin" finds "margin"
    // present and is refused. It moves from `lower`, so the comparison with the columns has to
    // come first.
    if (!accepted.insert(std::move(lower)).second)
      return std::unexpected(fmt::format("two calculated fields are named '{}'", field->name));
    result.push_back(std::move(*field));
  }
  return result;
}

// A setting that is absent passes, so a format with nothing set is valid. The column name serves
// only to word the messages.
std::expected<void, std::string> check_column_format(const ColumnFormat& format,
                                                     std::string_view column_name) {
  if (format.style && !is_one_of(*format.style, kStyles))
    return std::unexpected(
        fmt::format("column format of '{}': unknown style '{}'", column_name, *format.style));
  if (format.decimals && *format.decimals > kMaxDecimals)
    return std::unexpected(
        fmt::format("column format of '{}': decimals must be 0 to 10", column_name));
  if (format.symbol && char_count(*format.symbol) > kMaxSymbolChars)
    return std::unexpected(fmt::format(
        "column format of '{}': the currency symbol is longer than 8 characters", column_name));
  if (format.negative && !is_one_of(*format.negative, kNegativeStyles))
    return std::unexpected(fmt::format("column format of '{}': unknown negative style '{}'",
                                       column_name, *format.negative));
  if (format.date && char_count(*format.date) > kMaxDatePatternChars)
    return std::unexpected(fmt::format(
        "column format of '{}': the date pattern is longer than 60 characters", column_name));
  return {};
}

std::expected<ColumnFormats, std::string> check_column_formats(const ColumnFormats& formats) {
  if (formats.size() > kMaxColumnFormats)
    return std::unexpected(
        fmt::format("a dataset keeps at most {} column formats", kMaxColumnFormats));
  ColumnFormats result;
  for (const auto& [submitted_name, format] : formats) {
    const std::string_view name = trimmed(submitted_name);
    if (name.empty() || char_count(name) > kMaxColumnNameChars)
      return std::unexpected(
          std::string("a column format needs a column name of up to 256 characters"));
    // Runs before empty formats are skipped, and with the trimmed name so that messages show the
    // name that would be kept.
    if (auto checked = check_column_format(format, name); !checked)
      return std::unexpected(std::move(checked.error()));
    if (format.empty()) continue;
    // Two submitted names can trim to the same one, such as "Price" and "Price ". That is not an
    // error here: the one met later in the iteration replaces the earlier.
    result.insert_or_assign(std::string(name), format);
  }
  return result;
}

// Has three outcomes: an error, the tidied notes, or a success holding an empty optional when
// nothing is left after trimming. The last tells the caller that there are no notes to keep.
std::expected<std::optional<AiNotes>, std::string> check_ai_notes(const DatasetSchema& schema,
                                                                  const AiNotes& notes) {
  const std::string_view row_grain = trimmed(notes.row_grain);
  if (char_count(row_grain) > kMaxRowGrainChars) return too_long("rowGrain", kMaxRowGrainChars);
  const std::string_view rules = trimmed(notes.rules);
  if (char_count(rules) > kMaxRulesChars) return too_long("rules", kMaxRulesChars);

  AiFieldNotes kept;
  if (!notes.fields.empty()) {
    const FieldNames names(schema);
    for (const auto& [key, note] : notes.fields) {
      const std::string* field = names.resolve(key);
      if (field == nullptr) return not_a_field(trimmed(key), schema);
      const std::string_view description = trimmed(note.description);
      if (char_count(description) > kMaxDescriptionChars)
        return too_long(fmt::format("the description of '{}'", *field), kMaxDescriptionChars);
      const std::string_view unit = trimmed(note.unit);
      if (char_count(unit) > kMaxUnitChars)
        return too_long(fmt::format("the unit of '{}'", *field), kMaxUnitChars);
      // A note with neither text is dropped before the duplicate test, so an empty note for
      // "amount" beside a filled one for "Amount" is no conflict.
      if (description.empty() && unit.empty()) continue;
      // Keys that differ as submitted can resolve to one field, so duplicates can be seen only
      // here, on the schema's spelling.
      if (!kept.try_emplace(*field, AiFieldNote{std::string(description), std::string(unit)})
               .second)
        return std::unexpected(fmt::format("'{}' has two notes", *field));
    }
  }
  if (row_grain.empty() && rules.empty() && kept.empty()) return std::optional<AiNotes>();
  return std::optional<AiNotes>(
      AiNotes{std::string(row_grain), std::move(kept), std::string(rules)});
}

// Re-keys the policies to the schema's spelling and copies their values unexamined. Unlike an
// empty AI note, a repeated field is refused whatever its value, since two policies for one field
// would leave it open which applies.
std::expected<AiFieldPolicies, std::string> check_field_policy(const DatasetSchema& schema,
                                                               const AiFieldPolicies& policy) {
  AiFieldPolicies result;
  if (policy.empty()) return result;
  const FieldNames names(schema);
  for (const auto& [key, value] : policy) {
    const std::string* field = names.resolve(key);
    if (field == nullptr) return not_a_field(trimmed(key), schema);
    if (!result.try_emplace(*field, value).second)
      return std::unexpected(fmt::format("'{}' is named twice", *field));
  }
  return result;
}

}  // namespace tabrix::core
