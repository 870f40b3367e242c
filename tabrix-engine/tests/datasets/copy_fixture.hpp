#pragma once
// What the dataset copy and support copy tests start from: stored datasets with rows imported
// through the engine's own import path, and the rows a dataset version shows, printed so that a
// copy and its source compare row for row whatever record ids each gave them.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/workspace/engine_event.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/queries/dataset_query.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/sales_schema.hpp"

namespace tabrix::engine::test {

using core::json::Object;
using core::json::Value;

/// "Sales" (Region text, Amount number, Day date; filters on Region, Amount and Region with Day)
/// as dataset `dataset`.
inline core::DatasetSchema copy_sales_schema(std::uint64_t dataset) { return core::test::sales_schema(dataset); }

/// `count` rows of a few regions, amounts and days, some values missing.
inline std::vector<Object> copy_sales_rows(std::size_t count, std::uint64_t seed = 48) {
  static const char* const regions[] = {"North", "north", "South", "East", "West", " "};
  static const char* const days[] = {"2024-03-01", "2024-03-02", "2024-03-03T10:00:00"};
  std::mt19937_64 random(seed);
  std::vector<Object> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Object row;
    row.insert("Region", Value(regions[random() % std::size(regions)]));
    if (random() % 9 != 0) row.insert("Amount", Value(static_cast<double>(random() % 1000) / 4));
    if (random() % 5 != 0) row.insert("Day", Value(days[random() % std::size(days)]));
    rows.push_back(std::move(row));
  }
  return rows;
}

struct CopyFixture : CatalogFixture {
  /// Lists dataset `schema.dataset_id` in `tenant`'s catalog (in `folder`) and stores its schema,
  /// an empty first version and its pins.
  void put_dataset(std::uint64_t tenant, const core::DatasetSchema& schema,
                   std::optional<std::string> folder = std::nullopt) {
    const std::uint64_t id = schema.dataset_id;
    ASSERT_TRUE(run(update_catalog(*engine, tenant, [&](core::Catalog& c) -> std::expected<void, EngineError> {
      core::DatasetSummary entry;
      entry.dataset_id = id;
      entry.name = schema.name;
      entry.folder = folder;
      c.datasets.insert_or_assign(id, entry);
      c.next_dataset_id = std::max(c.next_dataset_id, id + 1);
      return {};
    })));
    const core::DatasetManifest first = core::new_manifest(0, "first", utc_now(*engine));
    ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(tenant, id), schema)));
    ASSERT_TRUE(run(store::put_json(store, dataset_manifest_path(tenant, id, 1), first)));
    ASSERT_TRUE(run(store::put_json(store, dataset_pins_path(tenant, id), core::first_pins(first))));
  }

  /// Replaces the rows of (tenant, dataset) with `rows` through one whole import.
  void import_rows(std::uint64_t tenant, std::uint64_t dataset, const std::vector<Object>& rows) {
    auto begun = run(import_into_dataset(*engine, tenant, dataset, fmt::format("fill-{}", ++imports_), 0));
    ASSERT_TRUE(begun) << begun.error().to_string();
    PendingImport pending = std::move(std::get<PendingImport>(*begun));
    for (const Object& row : rows) ASSERT_TRUE(run(write_import_chunks(*engine, pending, row, std::nullopt)));
    auto published = run(publish_import(*engine, std::move(pending)));
    ASSERT_TRUE(published) << published.error().to_string();
  }

  /// The live rows of (tenant, dataset) at `version` (the current one when none) that `filter`
  /// lets by, in record-id order, each printed as its key and its values by field name.
  std::vector<std::string> rows_of(std::uint64_t tenant, std::uint64_t dataset,
                                   std::optional<std::uint64_t> version = std::nullopt,
                                   const core::RowFilter& filter = core::AllRows{}) {
    std::vector<std::string> out;
    std::uint64_t cursor = 0;
    for (;;) {
      auto page = run(query_dataset_with(engine, ReadScope{}, version, tenant, dataset, cursor, 1000, std::nullopt,
                                         filter));
      EXPECT_TRUE(page) << page.error().to_string();
      if (!page) return out;
      for (const core::Record& record : page->rows) {
        const core::DatasetSchema& schema = *ttl_schema(tenant, dataset);
        Object printed = core::row_object(record, schema.fields);
        printed.erase("__rowId");
        printed.erase("__version");
        if (record.key) printed.insert("__key", Value(*record.key));
        std::string text;
        core::json::write_compact(text, Value(std::move(printed)));
        out.push_back(std::move(text));
      }
      if (!page->next_cursor) return out;
      cursor = *page->next_cursor;
    }
  }

  std::shared_ptr<const core::DatasetSchema> ttl_schema(std::uint64_t tenant, std::uint64_t dataset) {
    return run(dataset_schema(*engine, tenant, dataset)).value();
  }

  core::Catalog catalog_of(std::uint64_t tenant) {
    return run(store::get_json<core::Catalog>(store, catalog_path(tenant))).value().value().document;
  }

  /// Every stored object under (tenant, dataset)'s folder.
  std::vector<std::string> objects_of(std::uint64_t tenant, std::uint64_t dataset) {
    const std::vector<store::ObjectEntry> listed = run(store.list_objects(dataset_dir_path(tenant, dataset))).value();
    std::vector<std::string> out;
    for (const auto& entry : listed) out.push_back(entry.path);
    return out;
  }

  int imports_ = 0;
};

}  // namespace tabrix::engine::test
