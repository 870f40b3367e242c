#pragma once
// A library built with the real engine for the tests of the Workbench host: datasets created,
// indexed, imported and committed through the engine's own paths. The store counts its reads and
// the engine keeps no chunks in memory, so a chunk a read skips shows as a file nobody read.
//
// The library (tenant 5): "sales" (9,000 rows in two chunks, Region indexed, a calculated field
// and one that does not parse), "SALES" in folder Archive (the caller may not read it), "Costs"
// (the dataset commits change), "Sales by region" (a query dataset), "Linked" (drawing from a
// gateway) and "Sales" in folder Old (deleted).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/datasets/dataset_delete.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/engine_test_support.hpp"

namespace tabrix::api::host_library {

namespace asio = boost::asio;
using core::json::Object;
using core::json::Value;

inline constexpr std::uint64_t kTenant = 5;
inline constexpr std::uint64_t kUser = 7;
inline constexpr std::size_t kSalesRows = 9000;  // one full chunk of 8,192 and a second of 808
inline const std::vector<std::string> kRegions = {"North", "South", "East", "West"};

// Rows 1 to 8,192 take the four regions in turn; the rest, all in the second chunk, are "Coast".
inline std::string region_of(std::uint64_t id) { return id > 8192 ? "Coast" : kRegions[id % 4]; }

inline core::FieldInput field(std::string name, core::FieldType type) { return {std::move(name), type}; }

inline engine::EngineSettings settings_without_chunk_cache() {
  engine::CacheSettings caches;
  caches.chunk_cache_bytes = 0;
  return engine::EngineSettings(caches);
}

inline core::Principal person(std::vector<core::Membership> memberships, std::vector<std::uint64_t> tenants = {}) {
  core::Principal p;
  p.user_id = kUser;
  p.name = "Pat";
  p.memberships = std::move(memberships);
  p.tenants = std::move(tenants);
  return p;
}

inline core::Membership member(core::AccountRole role) {
  core::Membership m;
  m.tenant_id = kTenant;
  m.role = role;
  return m;
}

// The library, built once for every test of the file: reads leave it as it was, and the one test
// that commits works on a dataset of its own.
struct HostLibrary : engine::test::StoreFixture {
  HostLibrary() {
    sales = create("sales", std::nullopt,
                   {field("Region", core::FieldType::Text), field("Amount", core::FieldType::Number),
                    field("Day", core::FieldType::Date), field("Email", core::FieldType::Text)});
    index(sales, "Region");
    edit(sales, [](core::DatasetSchema& s) {
      s.display.calculated_fields = {{"Double", "[Amount] * 2", core::FieldType::Number, ""},
                                     {"Broken", "((", core::FieldType::Number, ""}};
    });
    std::vector<Object> rows;
    for (std::uint64_t id = 1; id <= kSalesRows; ++id) {
      rows.push_back(Object{{"Region", Value(region_of(id))},
                            {"Amount", Value(static_cast<double>(id))},
                            {"Day", Value(fmt::format("2024-01-{:02}", 1 + id % 28))},
                            {"Email", Value(fmt::format("user{}@example.com", id))}});
    }
    import(sales, rows);

    archive = create("SALES", "Archive", {field("Region", core::FieldType::Text)});
    import(archive, {Object{{"Region", Value("North")}}});

    costs = create("Costs", std::nullopt, {field("Region", core::FieldType::Text), field("Cost", core::FieldType::Number)});
    index(costs, "Region");
    import(costs, {Object{{"Region", Value("North")}, {"Cost", Value(10.0)}},
                   Object{{"Region", Value("South")}, {"Cost", Value(20.0)}}});

    core::QueryDefinition definition;
    definition.text = "SELECT [Region], SUM([Amount]) AS [Total] FROM [sales] GROUP BY [Region]";
    definition.owner_user_id = kUser;
    query_dataset = create("Sales by region", std::nullopt,
                           {field("Region", core::FieldType::Text), field("Total", core::FieldType::Number)},
                           std::move(definition));

    linked = create("Linked", std::nullopt, {field("Region", core::FieldType::Text)});
    edit(linked, [](core::DatasetSchema& s) {
      core::QuerySource query;
      query.connection = core::GatewayConnection{3, false};
      s.binding.source = core::BindingSource(std::move(query));
    });

    old = create("Sales", "Old", {field("Region", core::FieldType::Text)});
    EXPECT_TRUE(run(engine::delete_dataset(*engine, kTenant, old)));

    // Summary calculations of sales, in the order of their ids; the last one's document is gone.
    calculation("Total", {sales});
    calculation("Versus archive", {sales, archive});
    calculation("Versus costs", {sales, costs});
    calculation("Free", {});
    const std::uint64_t gone = calculation("Gone", {sales});
    EXPECT_TRUE(run(store.delete_object(engine::summary_calc_path(kTenant, gone))));
  }

  std::uint64_t create(std::string name, std::optional<std::string> folder, std::vector<core::FieldInput> fields,
                       std::optional<core::QueryDefinition> definition = std::nullopt) {
    core::DatasetInput input;
    input.name = std::move(name);
    input.folder = std::move(folder);
    input.fields = std::move(fields);
    input.query_definition = std::move(definition);
    auto made = run(engine::create_dataset(*engine, kTenant, 0, kUser, std::move(input)));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? made->dataset_id : 0;
  }
  void index(std::uint64_t dataset, std::string field_name) {
    const std::vector<std::string> names{std::move(field_name)};
    auto added = run(engine::add_index_source(*engine, kTenant, dataset, names, core::FilterSource::Manual));
    EXPECT_TRUE(added) << added.error().to_string();
  }
  template <class Edit>
  void edit(std::uint64_t dataset, Edit change) {
    auto stored = run(engine::update_dataset_schema(*engine, kTenant, dataset,
                                                    [&](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
                                                      change(s);
                                                      return {};
                                                    }));
    EXPECT_TRUE(stored) << stored.error().to_string();
  }
  std::uint64_t calculation(std::string name, std::vector<std::uint64_t> datasets) {
    engine::SummaryCalcInput input;
    input.name = std::move(name);
    input.formula = "SUM([Amount])";
    input.primary_dataset_id = sales;
    input.dataset_ids = std::move(datasets);
    auto saved = run(engine::save_summary_calc(*engine, kTenant, 0, std::move(input), kUser));
    EXPECT_TRUE(saved) << saved.error().to_string();
    return saved ? saved->summary_calc_id : 0;
  }
  void import(std::uint64_t dataset, const std::vector<Object>& rows) {
    auto begun = run(engine::import_into_dataset(*engine, kTenant, dataset, fmt::format("fixture-{}", dataset), kUser));
    ASSERT_TRUE(begun) << begun.error().to_string();
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    for (const Object& row : rows) {
      auto added = run(engine::write_import_chunks(*engine, pending, row, std::nullopt));
      ASSERT_TRUE(added) << added.error().to_string();
    }
    auto published = run(engine::publish_import(*engine, std::move(pending)));
    ASSERT_TRUE(published) << published.error().to_string();
  }

  /// Reads of the chunk files of the dataset's current version so far.
  int chunk_reads(std::uint64_t dataset) {
    auto manifest = run(engine::current_manifest(*engine, kTenant, dataset, std::nullopt));
    EXPECT_TRUE(manifest);
    int reads = 0;
    if (manifest) {
      for (const core::ChunkRef& chunk : manifest->chunks)
        reads += counting->reads(engine::dataset_subpath(kTenant, dataset, chunk.path));
    }
    return reads;
  }

  std::shared_ptr<engine::test::ReadCountingStore> counting = std::make_shared<engine::test::ReadCountingStore>(racing);
  store::DocumentStore counted = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(counting), pool);
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'709'647'629)});
  std::shared_ptr<engine::Engine> engine =
      std::make_shared<engine::Engine>(counted, settings_without_chunk_cache(), clock);
  std::uint64_t sales = 0, archive = 0, costs = 0, query_dataset = 0, linked = 0, old = 0;
};

/// A suite over one library, built once for all its tests (one suite at a time holds one).
class HostLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { library_ = new HostLibrary(); }
  static void TearDownTestSuite() {
    delete library_;
    library_ = nullptr;
  }

  static HostLibrary& lib() { return *library_; }
  template <class T>
  static T run(asio::awaitable<T> a) {
    return lib().run(std::move(a));
  }

 private:
  inline static HostLibrary* library_ = nullptr;
};

}  // namespace tabrix::api::host_library
