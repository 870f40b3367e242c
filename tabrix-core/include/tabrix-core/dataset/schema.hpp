#pragma once
// A dataset's schema: its stored fields, each with a permanent number and a value type, and its
// filters (the field indexes the engine keeps). The operations on these lists live in the schema
// module; the checks of a schema's user-edited settings live beside it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-core/writeback/write_action.hpp"

namespace tabrix::core {

namespace json {
class Object;
struct EnumForm;
struct RecordForm;
}  // namespace json

/// One stored field (column).
struct FieldDef {
  std::uint32_t field_id = 0;  ///< taken from the schema's next field number, never given twice
  std::string name;            ///< stored exactly as given
  FieldType type = FieldType::Text;
  friend bool operator==(const FieldDef&, const FieldDef&) = default;
};

/// Why a filter exists, named after the feature that needs it.
enum class FilterSource : std::uint8_t { Report, Manual, Key, RowAccess, Link, SnapshotField, Reload };

/// One field of a filter on a combination of fields.
struct FilterField {
  std::uint32_t field_id = 0;
  FieldType value_type = FieldType::Text;
  bool case_fold = false;  ///< text values are indexed without regard to case
  friend bool operator==(const FilterField&, const FilterField&) = default;
};

/// A field index: on one field (`fields` empty) or on a combination of two or more fields.
struct FilterDef {
  std::uint32_t filter_id = 0;
  std::uint32_t field_id = 0;  ///< the filtered field, or the first of a combination
  FieldType value_type = FieldType::Text;
  bool case_fold = false;
  std::vector<FilterField> fields;
  /// Why the filter is kept. The operations below add a source once; a stored list that repeats
  /// one reads as stored.
  std::vector<FilterSource> sources;
  friend bool operator==(const FilterDef&, const FilterDef&) = default;
};

/// The key fields of an input dataset, whose rows are addressed by key.
struct InputKeys {
  std::vector<std::string> key_fields;  ///< field names, in key order
  std::string source_dataset_name;  ///< the source dataset that goes with these keys
  friend bool operator==(const InputKeys&, const InputKeys&) = default;
};

/// How a dataset stores date-time texts: as written on the wall clock, or keeping a zone suffix.
enum class DateTimeMode : std::uint8_t { WallClock, Zoned };

/// How a dataset keeps its rows.
struct RowsPolicy {
  std::optional<InputKeys> input;
  std::optional<SnapshotSettings> snapshot;  ///< present for a snapshot dataset
  DateTimeMode date_time_mode = DateTimeMode::WallClock;
  friend bool operator==(const RowsPolicy&, const RowsPolicy&) = default;
};

// JSON forms of the schema's members. Records are read from an object (keys in any order, unknown
// keys skipped, a key given twice refused) or from an array of their members in declaration
// order; words from their text or from {"word":null}. Null stands only for an optional record
// (`input`, `snapshot`); lists must be arrays.
//
// `FieldDef` {"fieldId","name","type"} and `FilterField` {"fieldId","valueType","caseFold"}: every
// key required and written. `FilterDef` {"filterId","fieldId","valueType","caseFold","fields",
// "sources"}: the first four required; the two lists default to empty, are written only when not
// empty, and its array form may stop after "caseFold". `FilterSource`: "report", "manual", "key",
// "rowAccess", "link", "snapshotField", "reload". `InputKeys` {"keyFields","sourceDatasetName"}:
// both required. `DateTimeMode`: "wallClock" or "zoned". `RowsPolicy` {"input","snapshot",
// "dateTimeMode"}: every key optional ("wallClock" when absent); "input" and "snapshot" written
// only when present, "dateTimeMode" always.
const json::RecordForm& json_form(std::type_identity<FieldDef>);
const json::EnumForm& json_form(std::type_identity<FilterSource>);
const json::RecordForm& json_form(std::type_identity<FilterField>);
const json::RecordForm& json_form(std::type_identity<FilterDef>);
const json::RecordForm& json_form(std::type_identity<InputKeys>);
const json::EnumForm& json_form(std::type_identity<DateTimeMode>);
const json::RecordForm& json_form(std::type_identity<RowsPolicy>);

/// A dataset's settings document ("schema.json"). Members in the order of the stored document.
struct DatasetSchema {
  std::uint64_t dataset_id = 0;
  std::string name;
  bool deleted = false;
  std::vector<FieldDef> fields;
  std::uint32_t next_field_id = 0;
  std::vector<FilterDef> filters;
  std::uint32_t next_filter_id = 0;
  DatasetBinding binding;
  RowsPolicy rows;
  Display display;
  std::optional<AskSettings> ask;  ///< none: the dataset keeps no Ask settings
  std::optional<WritebackSettings> writeback;  ///< none: the dataset writes nothing back
  std::vector<std::uint64_t> query_editors;
  std::optional<QueryDefinition> query_definition;  ///< none: not a query dataset
  friend bool operator==(const DatasetSchema&, const DatasetSchema&) = default;
};

/// JSON form ("struct DatasetSchema"), keys in declaration order: "datasetId", "name", "deleted",
/// "fields", "nextFieldId", "filters", "nextFilterId", "binding", "rows", "display", "ask",
/// "writeback", "queryEditors", "queryDefinition". Required: "datasetId", "name", "fields",
/// "nextFieldId", "nextFilterId", "binding" (the first missing one named in that order). Absent,
/// "deleted" is false, "filters" and "queryEditors" empty, "rows" and "display" their defaults,
/// and "ask", "writeback" and "queryDefinition" none; null stands for none in those three only.
/// Written: "ask", "writeback" and "queryDefinition" only when present, "queryEditors" only when
/// not empty, every other key always. Also read from an array of the values in key order, which
/// may end once every value left has a default (eight values at least).
const json::RecordForm& json_form(std::type_identity<DatasetSchema>);

// Operations on a schema's fields and filters. They change the schema value that the caller holds;
// storing it is the caller's business. Field names are matched exactly, byte for byte: no trimming,
// case counts (the checks of schema_checks.hpp match names as users type them instead).
//
// New numbers: a new field takes `next_field_id` and a new filter `next_filter_id`, each of which
// then grows by one. Should a stored schema hold a field or filter whose number is not below its
// counter, the new number is taken past the largest one held instead, so that no number is ever
// given twice.

/// A column as an import or a dataset's creation gives it: its name and type.
using ColumnSpec = std::pair<std::string, FieldType>;

/// The first field whose name equals `name` byte for byte, or nullptr. The pointer is valid until
/// the schema's `fields` change.
[[nodiscard]] const FieldDef* find_field(const DatasetSchema& schema, std::string_view name);

/// Takes new columns into the schema, in order: a column whose name is a field of the same type is
/// already there; a new name is appended as a new field (a name given twice is appended once).
/// First, with nothing changed, a new name that no field may have refuses the merge
/// (`check_new_field_names` beside the stored fields: empty, too long, a control character, or
/// another field's name but for letter case). A name stored with another type refuses the merge
/// with "field '<name>' is <Stored> and cannot become <Given>" (types as "Text", "Number",
/// "Date"). Columns before the refused one stay applied: a caller that must not keep a
/// half-merged schema works on a copy. Also refused, with "the dataset has no field numbers left",
/// when the 32-bit field numbers are used up.
[[nodiscard]] std::expected<void, std::string> merge_schema_fields(
    DatasetSchema& schema, std::span<const ColumnSpec> columns);

/// Makes `columns` the schema's fields, in their order, and returns their number. A column keeps
/// the number of the field of its name (its type may change); a name given twice takes the number
/// of the second field of that name, if there is one, and so on, so that no two fields share a
/// number. Other columns get new numbers. Filters on a field that is no longer there, alone or in
/// a combination, are dropped; the others keep their order and are not otherwise changed. Refused,
/// with nothing changed, when a name that is no stored field cannot be given
/// (`check_new_field_names` beside the stored fields that the columns keep), and when the 32-bit
/// field numbers are used up.
[[nodiscard]] std::expected<std::size_t, std::string> replace_schema_fields(
    DatasetSchema& schema, std::span<const ColumnSpec> columns);

/// The field ids that a filter covers: those of its `fields` in order, or its one `field_id` when
/// `fields` is empty.
[[nodiscard]] std::vector<std::uint32_t> filter_key(const FilterDef& filter);

/// The first filter on exactly `field_ids`: for one id a single-field filter (at most one entry in
/// `fields`) on it, for several a combination on the same ids in the same order; nullptr for no
/// ids or no such filter. Valid until the schema's `filters` change.
[[nodiscard]] const FilterDef* find_filter(const DatasetSchema& schema,
                                           std::span<const std::uint32_t> field_ids);

/// What registering a source does with a single-field filter that lists no source at all (one made
/// by hand or by an older program): most sources leave it as it is; the report filters take it
/// over, so that it then lives as long as a report wants it.
enum class SourcelessFilter : std::uint8_t { Keep, Claim };

/// Registers `source`'s need for a filter on the field named `field_name`. Returns true when the
/// filters changed: the source was added to the field's filter, or a new filter was appended
/// (value type the field's type, case folded for text). Returns false when there is no such field,
/// when the filter already lists the source, when the filter has no sources at all and
/// `sourceless` keeps it, or when the 32-bit filter numbers are used up.
bool ensure_field_filter(DatasetSchema& schema, std::string_view field_name, FilterSource source,
                         SourcelessFilter sourceless = SourcelessFilter::Keep);

/// As `ensure_field_filter` for a combination of fields, in the given order (another order is
/// another filter). No names: false; one name: `ensure_field_filter`; a name that is no field:
/// false.
bool ensure_fields_filter(DatasetSchema& schema, std::span<const std::string> field_names,
                          FilterSource source);

/// Takes `source` away from every filter that lists it and whose key (`filter_key`) is not one of
/// `wanted_keys` (same ids, same order), every entry of it where a stored list repeats it; a
/// filter left without sources is deleted. Sets `changed` when a filter changed, and leaves it as
/// it was otherwise. Filters without sources are never touched. A feature that manages its own
/// filters first releases its source with the keys it still wants, then registers each of them.
void release_filter_source(DatasetSchema& schema, FilterSource source,
                           std::span<const std::vector<std::uint32_t>> wanted_keys, bool& changed);

/// Gives the field numbered `field_id` the type `type`, and makes every filter on it (alone, or
/// as an entry of a combination) index its values as that type: case-folded for text, without
/// folding otherwise, since a filter keyed by the old type would no longer match the stored
/// values. Returns the ids of the filters on the field, each once, in filter order.
std::vector<std::uint32_t> retype_field(DatasetSchema& schema, std::uint32_t field_id, FieldType type);

/// `retype_field` to text.
std::vector<std::uint32_t> make_field_text(DatasetSchema& schema, std::uint32_t field_id);

/// The key text of an input row (an object from field name to cell value): the cell text of each
/// key field's value in the field's type, joined with kKeySeparator in key order. Two rows have the
/// same key exactly when these texts are equal. Refused with "dataset has no key fields", "key
/// field '<name>' is not in the schema" or "key field '<name>' is missing" (no member, or null).
[[nodiscard]] std::expected<std::string, std::string> input_row_key(const DatasetSchema& schema,
                                                                    const json::Object& row);

}  // namespace tabrix::core
