#pragma once
// An empty dataset of one text field, "Region", stored as its first version: what the commit
// benchmarks commit into.

#include <cstdint>

#include "bench_library.hpp"
#include "first_version.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/manifest.hpp"

namespace tabrix::bench {

/// Creates the schema, the first manifest and the pins of (tenant, dataset) in `library`; false
/// when any of them cannot be written.
inline bool create_region_dataset(BenchLibrary& library, std::uint64_t tenant, std::uint64_t dataset) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "Sales";
  schema.fields = {{1, "Region", core::FieldType::Text}};
  schema.next_field_id = 2;
  return create_first_version(library, tenant, dataset, schema,
                              core::new_manifest(1, "first", engine::utc_now(*library.engine)));
}

}  // namespace tabrix::bench
