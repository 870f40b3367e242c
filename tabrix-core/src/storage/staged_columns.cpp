/*
 * Sorts the values of staged rows into numbers, plain dates, zoned dates and other texts, then
 * settles field types from what each column held. mark_staged_row takes one row at a time, sets
 * flags on the column of each kept value and strips the row to those values. Flags are set and
 * never cleared here, so they sum up all the rows marked so far. decide_published_fields
 * afterwards compares them with the existing fields and records new names, type changes and
 * affected filters in the scratch.
 */
#include "tabrix-core/storage/staged_columns.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tabrix-core/dataset/names.hpp"
#include "text/ascii.hpp"

namespace tabrix::core {
namespace {

// Whether `text` has `pattern`'s shape: a digit where the pattern has '9', the same byte elsewhere.
bool has_shape(std::string_view text, std::string_view pattern) noexcept {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !is_ascii_digit(text[i]) : text[i] != pattern[i]) return false;
  }
  return true;
}

constexpr std::string_view kPlainDateTime = "9999-99-99T99:99:99.999";

// The plain date and date-time forms are the prefixes of one pattern of these lengths.
bool is_plain_form(std::string_view text) noexcept {
  // 10 is the date alone, 16 adds hours and minutes, 19 seconds, and 21 to 23 one to three
  // fraction digits. Lengths such as 17 or 20 would end on a separator and are refused.
  switch (text.size()) {
    case 10:
    case 16:
    case 19:
    case 21:
    case 22:
    case 23:
      return has_shape(text, kPlainDateTime.substr(0, text.size()));
    default:
      return false;
  }
}

// Reads two characters unchecked, so the caller must have found digits there first; "05:30" gives
// 5.
unsigned zone_pair(std::string_view text) noexcept {
  return static_cast<unsigned>(text[0] - '0') * 10 + static_cast<unsigned>(text[1] - '0');
}

bool is_zone_suffix(std::string_view zone) noexcept {
  if (zone == "Z") return true;
  // The size test comes first because the later ones index into the zone. Its numbers have limits
  // too: "+23:59" passes, "+24:00" does not.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !has_shape(zone.substr(1), "99:99")) return false;
  return zone_pair(zone.substr(1)) < 24 && zone_pair(zone.substr(4)) < 60;
}

// A new name goes at the end, keeping first-seen order. The reference lasts only until the next
// append, which may reallocate the vector.
ScratchColumn& column_named(std::vector<ScratchColumn>& columns, std::string_view name) {
  auto found = std::ranges::find(columns, name, &ScratchColumn::name);
  if (found != columns.end()) return *found;
  return columns.emplace_back(ScratchColumn{.name = std::string(name)});
}

// Whether the column held a value that a field of `type` cannot hold.
bool outgrows(FieldType type, const ScratchColumn& c, bool zoned) noexcept {
  switch (type) {
    case FieldType::Number:
      return c.dates || c.zoned_dates || c.texts;
    case FieldType::Date:
      return c.numbers || c.texts || (c.zoned_dates && !zoned);
    case FieldType::Text:
      return false;
  }
  return false;
}

// Numbers mixed with any other kind leave Text as the one type that holds both. Plain and zoned
// dates together still make a Date when `zoned` is set. mark_staged_row flags every column it
// creates, so the last line is reached with dates only.
FieldType new_field_type(const ScratchColumn& c, bool zoned) noexcept {
  const bool others = c.dates || c.zoned_dates || c.texts;
  if (c.numbers) return others ? FieldType::Text : FieldType::Number;
  if (c.texts || (c.zoned_dates && !zoned)) return FieldType::Text;
  return FieldType::Date;
}

// The single field_id counts only while the list is empty; otherwise the list alone decides.
bool refers_to(const FilterDef& filter, std::uint32_t field_id) {
  if (filter.fields.empty()) return filter.field_id == field_id;
  return std::ranges::find(filter.fields, field_id, &FilterField::field_id) != filter.fields.end();
}

}  // namespace

StagedText classify_staged_text(std::string_view text) noexcept {
  if (is_plain_form(text)) return StagedText::Date;
  // The zone follows a plain form with a time: "Z" (one byte) or "±HH:MM" (six).
  for (const std::size_t zone : {std::size_t{1}, std::size_t{6}}) {
    // Keeps the subtraction below from wrapping, and leaves at least 16 characters so that a bare
    // date takes no zone: "2024-05-01Z" is Text, while "2024-05-01T10:30+02:00" splits into 16 and
    // 6.
    if (text.size() < 16 + zone) continue;
    const std::string_view plain = text.substr(0, text.size() - zone);
    if (plain.size() >= 16 && is_plain_form(plain) && is_zone_suffix(text.substr(plain.size())))
      return StagedText::ZonedDate;
  }
  return StagedText::Text;
}

std::expected<void, std::string> mark_staged_row(std::vector<ScratchColumn>& columns, json::Object& row,
                                                 std::uint64_t row_number) {
  // Checked whole first, so that a refused row marks nothing.
  for (const json::Member& m : row) {
    if (is_hidden_column_name(m.name.view()) || m.value.is_null() || m.value.is_number() || m.value.if_text()) continue;
    return std::unexpected(fmt::format("row {}: '{}' is not a text, number or date", row_number, m.name.view()));
  }
  json::Object staged;
  // Each member moves across at most once, so this is room enough for every unchecked push below.
  staged.reserve(row.size());
  for (json::Member& m : row) {
    // A column that has held only nulls is not created at all, so it never becomes a field.
    if (is_hidden_column_name(m.name.view()) || m.value.is_null()) continue;
    ScratchColumn& column = column_named(columns, m.name.view());
    if (m.value.is_number()) {
      column.numbers = true;
    } else {
      // The dereference relies on the first pass, which refused everything but nulls, numbers and
      // texts among the visible members.
      switch (classify_staged_text(*m.value.if_text())) {
        case StagedText::Date:
          column.dates = true;
          break;
        case StagedText::ZonedDate:
          column.zoned_dates = true;
          break;
        case StagedText::Text:
          column.texts = true;
          break;
      }
    }
    // Moved last, since the lookup and the classification above still read the name and the text.
    staged.push_back_unchecked(std::move(m.name), std::move(m.value));
  }
  row = std::move(staged);
  return {};
}

std::vector<NewField> decide_published_fields(AppendScratch& scratch, std::span<const FieldDef> fields,
                                              std::span<const FilterDef> filters, DateTimeMode mode) {
  const bool zoned = mode == DateTimeMode::Zoned;
  std::vector<NewField> added;
  for (const ScratchColumn& column : scratch.columns) {
    const auto field = std::ranges::find(fields, column.name, &FieldDef::name);
    if (field == fields.end()) {
      added.push_back({column.name, new_field_type(column, zoned)});
      // The returned list is built afresh on each call, but the scratch keeps its names between
      // calls, so a repeated decision must not add one twice.
      if (std::ranges::find(scratch.new_fields, column.name) == scratch.new_fields.end())
        scratch.new_fields.push_back(column.name);
      continue;
    }
    if (!outgrows(field->type, column, zoned)) continue;
    // A field already recorded is skipped whole, which also keeps its filters from being listed
    // again.
    if (std::ranges::find(scratch.type_changes, field->name, &TypeChange::field) != scratch.type_changes.end()) continue;
    scratch.type_changes.push_back({field->name, field->type, FieldType::Text});
    for (const FilterDef& filter : filters)
      if (refers_to(filter, field->field_id)) scratch.retyped_filters.push_back(filter.filter_id);
  }
  return added;
}

}  // namespace tabrix::core
