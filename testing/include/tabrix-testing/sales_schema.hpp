#pragma once
// The dataset shape that import, append and benchmark fixtures share: three fields of the three
// kinds a row needs most, a case-folding filter, an exact one and a combination.

#include <cstdint>

#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core::test {

/// "Sales": Region text, Amount number, Day date; filters on Region (case-folded), on Amount, and
/// on Region with Day.
inline DatasetSchema sales_schema(std::uint64_t dataset) {
  DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "Sales";
  schema.fields = {{1, "Region", FieldType::Text}, {2, "Amount", FieldType::Number}, {3, "Day", FieldType::Date}};
  schema.next_field_id = 4;
  FilterDef region{1, 1, FieldType::Text, true, {}, {}};
  FilterDef amount{2, 2, FieldType::Number, false, {}, {}};
  FilterDef region_day{3, 1, FieldType::Text, false, {}, {}};
  region_day.fields = {{1, FieldType::Text, true}, {3, FieldType::Date, false}};
  schema.filters = {region, amount, region_day};
  schema.next_filter_id = 4;
  return schema;
}

}  // namespace tabrix::core::test
