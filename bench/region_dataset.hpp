#pragma once
// An empty dataset of one text field, "Region", stored as its first version: what the commit
// benchmarks commit into.

#include <cstdint>

#include "bench_library.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::bench {

/// Creates the schema, the first manifest and the pins of (tenant, dataset) in `library`; false
/// when any of them cannot be written.
inline bool create_region_dataset(BenchLibrary& library, std::uint64_t tenant, std::uint64_t dataset) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "Sales";
  schema.fields = {{1, "Region", core::FieldType::Text}};
  schema.next_field_id = 2;
  const core::DatasetManifest first = core::new_manifest(1, "first", engine::utc_now(*library.engine));
  auto& io = library.io;
  const auto& store = library.store;
  return run_until_answered(io, store::create_json(store, engine::dataset_schema_path(tenant, dataset), schema)) &&
         run_until_answered(io, store::create_json(store, engine::dataset_manifest_path(tenant, dataset, 1), first)) &&
         run_until_answered(io, store::create_json(store, engine::dataset_pins_path(tenant, dataset),
                                                   core::first_pins(first)));
}

}  // namespace tabrix::bench
