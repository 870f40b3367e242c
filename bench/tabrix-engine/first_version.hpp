#pragma once
// A dataset stored as benches set one up: its schema, its first manifest and the pins that make
// that manifest current, each created in the library's store.

#include <cstdint>

#include "bench_library.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::bench {

/// Creates the schema, `first` (at its version) and the first pins of (tenant, dataset) in
/// `library`; false when any of them cannot be written (one that exists already counts as that).
inline bool create_first_version(BenchLibrary& library, std::uint64_t tenant, std::uint64_t dataset,
                                 const core::DatasetSchema& schema, const core::DatasetManifest& first) {
  auto& io = library.io;
  const auto& store = library.store;
  return run_until_answered(io, store::create_json(store, engine::dataset_schema_path(tenant, dataset), schema)) &&
         run_until_answered(io, store::create_json(store, engine::dataset_manifest_path(tenant, dataset, first.version),
                                                   first)) &&
         run_until_answered(io, store::create_json(store, engine::dataset_pins_path(tenant, dataset),
                                                   core::first_pins(first)));
}

}  // namespace tabrix::bench
