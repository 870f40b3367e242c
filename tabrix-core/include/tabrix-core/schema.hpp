#pragma once
// A dataset's schema: its stored fields, each with a permanent number and a value type, and its
// filters (the field indexes the engine keeps). The operations on these lists live in the schema
// module; the checks of a schema's user-edited settings live beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/field_type.hpp"

namespace tabrix::core {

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
  std::vector<FilterSource> sources;  ///< each source at most once
  friend bool operator==(const FilterDef&, const FilterDef&) = default;
};

/// The key fields of an input dataset, whose rows are addressed by key.
struct InputKeys {
  std::vector<std::string> key_fields;  ///< field names, in key order
  std::optional<std::string> source_dataset_name;
  friend bool operator==(const InputKeys&, const InputKeys&) = default;
};

/// How a dataset keeps its rows.
struct RowsPolicy {
  std::optional<InputKeys> input;
  friend bool operator==(const RowsPolicy&, const RowsPolicy&) = default;
};

/// A dataset's settings document. Members are added here as the features that own them arrive;
/// keep the declaration order of the stored document.
struct DatasetSchema {
  std::uint64_t dataset_id = 0;
  std::string name;
  bool deleted = false;
  std::vector<FieldDef> fields;
  std::uint32_t next_field_id = 0;
  std::vector<FilterDef> filters;
  std::uint32_t next_filter_id = 0;
  RowsPolicy rows;
  std::vector<std::uint64_t> query_editors;
  friend bool operator==(const DatasetSchema&, const DatasetSchema&) = default;
};

}  // namespace tabrix::core
