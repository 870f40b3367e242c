#pragma once
// The world of the index routes' tests: dataset 1 "Sales" of workspace 7 with seven text, number
// and date fields, dataset 2 "Other", and helpers to seed filters, reports and row access and to
// send the two routes over real HTTP as the launch key (the workspace's owner) or anyone else.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace tabrix::api::test {

struct IndexWorld {
  static constexpr std::uint64_t kWorkspace = 7;

  IndexWorld() {
    Seed seed(world);
    sales = seed.dataset("Sales", {"Region", "Amount:number", "Day:date", "City", "Team", "Store", "Channel"});
    other = seed.dataset("Other", {"Region"});
    // Members reach a dataset through the reports granted to them.
    const std::uint64_t desk = seed.report("Desk", {sales});
    for (const std::uint64_t user : kGranted) seed.grant_report(desk, user, core::AccessLevel::Edit);
  }

  /// The users granted edit on a report reading Sales.
  static constexpr std::uint64_t kGranted[] = {20, 21, 22, 23, 26};

  /// Rows imported into Sales now: the filters it has then are built in the new version.
  void import_sales_rows() {
    std::vector<core::json::Object> rows;
    rows.push_back(core::json::Object{{"Region", "North"}, {"Amount", 3}, {"City", "Oslo"}});
    rows.push_back(core::json::Object{{"Region", "South"}, {"Amount", 5}, {"City", "Rome"}});
    route_world_detail::expect_done(
        world.run(route_world_detail::import_rows(*world.state.engine, kWorkspace, sales, 1, std::move(rows))),
        "the rows");
  }

  /// `source`'s filter on `columns` of Sales (a combination for several).
  void add_filter(std::vector<std::string> columns, core::FilterSource source) {
    const engine::SchemaEdit edit = [&](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
      EXPECT_TRUE(core::ensure_fields_filter(schema, columns, source));
      return {};
    };
    route_world_detail::expect_done(world.run(engine::update_dataset_schema(*world.state.engine, kWorkspace, sales, edit)),
                                    "the filter");
  }

  /// A filter of Sales on field id `field`, which the schema lacks, listing `source`.
  void add_lost_field_filter(std::uint32_t field, core::FilterSource source) {
    const engine::SchemaEdit edit = [&](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
      core::FilterDef filter;
      filter.filter_id = schema.next_filter_id++;
      filter.field_id = field;
      filter.sources = {source};
      schema.filters.push_back(std::move(filter));
      return {};
    };
    route_world_detail::expect_done(world.run(engine::update_dataset_schema(*world.state.engine, kWorkspace, sales, edit)),
                                    "the filter");
  }

  /// Sales's row access saved enabled with `columns` and their `access`, as user 1.
  void save_row_access(std::vector<std::string> columns, std::map<std::string, core::StartingAccess> access = {}) {
    engine::RowAccessInput input;
    input.enabled = true;
    input.field_names = std::move(columns);
    input.starting_access = std::move(access);
    Seed(world).row_access(sales, std::move(input));
  }

  /// A report named `name` reading `datasets` (id and name), whose page filters name `filters`
  /// (dataset name, field name) in order; its id.
  std::uint64_t report(std::string name, std::vector<std::pair<std::uint64_t, std::string>> datasets,
                       std::vector<std::pair<std::string, std::string>> filters) {
    core::json::Array table;
    for (auto& [id, dataset] : datasets) table.push_back(core::json::Object{{"datasetId", id}, {"datasetName", dataset}});
    core::json::Array used;
    for (auto& [dataset, field] : filters) used.push_back(core::json::Object{{"datasetName", dataset}, {"fieldName", field}});
    core::json::Value definition = core::json::Object{
        {"reportName", name}, {"datasets", std::move(table)}, {"pages", core::json::Array{core::json::Object{{"filters", std::move(used)}}}}};
    const auto saved =
        world.run(engine::save_report(*world.state.engine, kWorkspace, 0, 0, 1, std::nullopt, std::move(definition)));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().to_string());
    return saved ? saved->manifest.report_id : 0;
  }

  core::test::HttpAnswer get(const Headers& headers = RouteWorld::launch_key(), std::uint64_t dataset = 1) {
    return world.http("GET", "/v1/datasets/" + std::to_string(dataset) + "/indexes?owner=7", headers);
  }
  core::test::HttpAnswer put(std::string body, const Headers& headers = RouteWorld::launch_key(),
                             std::uint64_t dataset = 1) {
    return world.http("PUT", "/v1/datasets/" + std::to_string(dataset) + "/indexes?owner=7", with_json(headers),
                      std::move(body));
  }

  /// Sales's stored schema and row-access document, as bytes.
  std::string stored() {
    return world.file("u7/datasets/1/schema.json").value_or("") + "|" +
           world.file("u7/datasets/1/row-access.json").value_or("");
  }
  core::RowAccessDoc row_access() {
    auto read = world.run(engine::read_row_access_doc(world.state.engine->store(), kWorkspace, sales));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? read->doc : core::RowAccessDoc{};
  }
  core::DatasetSchema schema() {
    auto read = world.run(engine::load_dataset_schema(*world.state.engine, kWorkspace, sales));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : core::DatasetSchema{};
  }

  /// `body` with every built index's size written as N, which depends on the index format.
  static std::string sizes_hidden(const std::string& body) {
    return std::regex_replace(body, std::regex(R"("bytes":[0-9]+)"), R"("bytes":N)");
  }

  RouteWorld world;
  std::uint64_t sales = 0;
  std::uint64_t other = 0;
};

}  // namespace tabrix::api::test
