#pragma once
// Datasets of text fields stored through the engine's own import, with or without an index on
// every field, and a catalog written as it is: what the row-access tests and benchmarks start from.
//
// Free of the test framework, so that benchmarks use it too.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine::test {

/// Dataset `dataset` of `tenant`: one text field per name of `fields` (ids from 1, in order), an
/// exact filter on each field alone when `indexed` (so the import writes an index per field), and
/// `rows` imported as its current version (record ids from 1, in order). A row is member name to
/// cell; members naming no field are refused by the import.
inline boost::asio::awaitable<std::expected<void, EngineError>> store_text_dataset(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::vector<std::string> fields, bool indexed,
    std::vector<core::json::Object> rows) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "D" + std::to_string(dataset);
  std::uint32_t id = 1;
  for (std::string& name : fields) {
    if (indexed) schema.filters.push_back(core::FilterDef{id, id, core::FieldType::Text, false, {}, {}});
    schema.fields.push_back({id++, std::move(name), core::FieldType::Text});
  }
  schema.next_field_id = id;
  schema.next_filter_id = id;
  const core::DatasetManifest first = core::new_manifest(1, "first", utc_now(engine));
  const store::DocumentStore& store = engine.store();
  if (auto put = co_await store::create_json(store, dataset_schema_path(tenant, dataset), schema); !put)
    co_return std::unexpected(EngineError::from_store(std::move(put.error())));
  if (auto put = co_await store::create_json(store, dataset_manifest_path(tenant, dataset, 1), first); !put)
    co_return std::unexpected(EngineError::from_store(std::move(put.error())));
  if (auto put = co_await store::create_json(store, dataset_pins_path(tenant, dataset), core::first_pins(first)); !put)
    co_return std::unexpected(EngineError::from_store(std::move(put.error())));
  auto begun = co_await import_into_dataset(engine, tenant, dataset, "rows", 0);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  PendingImport pending = std::move(std::get<PendingImport>(*begun));
  for (const core::json::Object& row : rows) {
    auto written = co_await write_import_chunks(engine, pending, row, std::nullopt);
    if (!written) {
      co_await abort_import(engine, std::move(pending));
      co_return std::unexpected(std::move(written.error()));
    }
  }
  auto published = co_await publish_import(engine, std::move(pending));
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return std::expected<void, EngineError>{};
}

/// A connection as the catalog holds it (no creator, epoch times).
inline core::DatasetConnectionSummary connection_summary(std::uint64_t id, std::uint64_t from, std::uint64_t to,
                                                         core::ConnectionKind kind,
                                                         std::vector<core::ConnectionField> fields) {
  return {.connection_id = id,
          .from_dataset_id = from,
          .to_dataset_id = to,
          .kind = kind,
          .fields = std::move(fields),
          .created_by = 0,
          .created_at = {},
          .updated_at = {}};
}

/// Writes `catalog` as the tenant's catalog document, replacing whatever was there.
inline boost::asio::awaitable<std::expected<void, EngineError>> store_catalog(const Engine& engine,
                                                                              std::uint64_t tenant,
                                                                              const core::Catalog& catalog) {
  auto put = co_await store::put_json(engine.store(), catalog_path(tenant), catalog);
  if (!put) co_return std::unexpected(EngineError::from_store(std::move(put.error())));
  co_return std::expected<void, EngineError>{};
}

/// Writes `document` as the dataset's row-access document, replacing whatever was there.
inline boost::asio::awaitable<std::expected<void, EngineError>> store_row_access(const Engine& engine,
                                                                                 std::uint64_t tenant,
                                                                                 std::uint64_t dataset,
                                                                                 const core::RowAccessDoc& document) {
  auto put = co_await store::put_json(engine.store(), dataset_row_access_path(tenant, dataset), document);
  if (!put) co_return std::unexpected(EngineError::from_store(std::move(put.error())));
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine::test
