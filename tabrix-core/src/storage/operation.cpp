/*
 * Resolves a submitted operation, whose edits go by field name, into one keyed by field id with a
 * definite target, and turns a plain JSON row into a fresh record. Both routes look each name up
 * in the schema and pass its value through `convert_value`, so they share the same rules on null
 * and on types. The first name or value that fails ends the work with an error, and no partial
 * result is returned. Whether the target record exists is not asked here.
 */
#include "tabrix-core/storage/operation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tabrix-core/dataset/names.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/cell/value.hpp"

namespace tabrix::core {
namespace {

// The edit that `value` makes of a field of `type`, or nothing when the value does not suit it.
std::optional<FieldEdit> convert_value(const CellValue& value, FieldType type, DateTimeMode mode) {
  // Null is tested before the type, so it clears a field of any type rather than failing as a bad
  // value.
  if (value.is_null()) return FieldEdit::removal();
  if (!value_suits_field(value, type, mode)) return std::nullopt;
  return FieldEdit::set(value);
}

using json::field;

constexpr json::FieldForm kOperationFields[] = {
    field<&Operation::operation_id>("operationId"),
    field<&Operation::dataset_id>("datasetId").defaulted(),
    field<&Operation::dataset_generation>("datasetGeneration"),
    field<&Operation::record_id>("recordId"),
    field<&Operation::key>("key"),
    field<&Operation::edited_from_version>("editedFromVersion").defaulted(),
    field<&Operation::fields>("fields").defaulted(),
    field<&Operation::delete_record>("delete").defaulted(),
};
constexpr json::RecordForm kOperation{"struct Operation", kOperationFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<Operation>) { return kOperation; }

bool value_suits_field(const CellValue& value, FieldType type, DateTimeMode mode) {
  if (mode == DateTimeMode::Zoned && type == FieldType::Date) {
    // In zoned mode a date field also takes a text from which a zone suffix can be split. The
    // suffix is only tested for here: `convert_value` keeps the text as it came.
    if (std::optional<std::string_view> text = value.if_text(); text && split_zone_suffix(*text)) return true;
  }
  return value_suits_type(type, value);
}

std::expected<ResolvedOperation, Rejection> resolve_operation(const Operation& operation,
                                                              const DatasetSchema& schema) {
  const DateTimeMode mode = schema.rows.date_time_mode;
  ResolvedOperation out;
  out.operation_id = operation.operation_id;
  out.edited_from_version = operation.edited_from_version;
  out.delete_record = operation.delete_record;

  for (const auto& [name, value] : operation.fields) {
    const FieldDef* field = find_field(schema, name);
    if (field == nullptr) return std::unexpected(Rejection::unknown_field(name.str()));
    auto edit = convert_value(value, field->type, mode);
    if (!edit) return std::unexpected(Rejection::invalid_value(name.str()));
    out.fields.insert_or_assign(field->field_id, std::move(*edit));
  }

  const bool input_dataset = schema.rows.input.has_value();
  // A record id takes precedence: when a key comes with it, the key is neither checked nor written
  // to the fields.
  if (operation.record_id) {
    out.target = TargetRecordId{*operation.record_id};
  } else if (!operation.key) {
    // A delete must say what it deletes. Without id or key, anything else is an insert, which only
    // a dataset without input rows accepts.
    if (operation.delete_record) return std::unexpected(Rejection::not_found());
    if (input_dataset) return std::unexpected(Rejection::invalid_key("input rows are addressed by key"));
    out.target = TargetNeither{};
  } else {
    if (!input_dataset) return std::unexpected(Rejection::invalid_key("only input datasets are addressed by key"));
    auto key = input_row_key(schema, *operation.key);
    if (!key) return std::unexpected(Rejection::invalid_key(std::move(key).error()));
    out.target = TargetKey{std::move(*key)};
    // The key's values are the row's values too: an insert by key writes its key fields.
    for (const std::string& name : schema.rows.input->key_fields) {
      const FieldDef* field = find_field(schema, name);
      const CellValue* value = operation.key->find(name);
      // A key field that the schema or the given key lacks is passed over here; `input_row_key`
      // has already had its chance to refuse the key.
      if (field == nullptr || value == nullptr) continue;
      auto edit = convert_value(*value, field->type, mode);
      if (!edit) return std::unexpected(Rejection::invalid_value(name));
      // The key wins over an edit of the same field: with key region "A" and an edit setting
      // region to "B", the record gets "A", so its cells agree with its key.
      out.fields.insert_or_assign(field->field_id, std::move(*edit));
    }
  }
  return out;
}

std::expected<Record, std::string> row_to_record(const json::Object& row, const DatasetSchema& schema,
                                                std::uint64_t record_id) {
  Record out;
  out.record_id = record_id;
  out.version = 1;
  // Room for every member at once rather than growing a member at a time: a record per row is
  // where an import spends most of its allocations.
  const std::size_t room = std::min(row.size(), schema.fields.size());
  // The smaller count is enough: a row of 5 members, 2 of them hidden, against a schema of 3
  // fields reserves 3.
  out.fields.reserve(room);
  out.field_versions.reserve(room);
  for (const auto& [name, value] : row) {
    const std::string_view member = name.view();
    // Hidden columns are skipped before the lookup, which would otherwise refuse the whole row as
    // having an unknown field.
    if (is_hidden_column_name(member)) continue;
    const FieldDef* field = find_field(schema, member);
    if (field == nullptr) return std::unexpected(fmt::format("unknown field '{}'", member));
    auto edit = convert_value(value, field->type, schema.rows.date_time_mode);
    if (!edit) return std::unexpected(fmt::format("'{}' is not a valid {}", member, field_type_label(field->type)));
    // A null cell leaves neither a value nor a field version, just as `insert_record` treats a
    // removal.
    if (edit->is_removal()) continue;
    out.fields.insert_or_assign(field->field_id, std::move(*edit->value));
    out.field_versions.insert_or_assign(field->field_id, 1);
  }
  return out;
}

}  // namespace tabrix::core
