#pragma once
// The world of the tests of a workspace's connections and summary calculations: a route world
// with three datasets of workspace 7, requests over real HTTP, the stored catalog read back, and
// connections and calculations stored directly, bypassing the routes.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api::test::workspace_items {

inline constexpr std::uint64_t kWorkspace = 7;

/// Sales (1: "Region", "Name", "Amount" number, "Day" date), Stock (2: "Region", "Name", "Count"
/// number, "Day" date) and Prices (3: "Region", "Day" date), each with one row; the engine's clock
/// then 1.5 s on, so that answers show how a fraction is written.
struct ItemWorld {
  ItemWorld() {
    Seed seed(world);
    sales = seed.dataset("Sales", {"Region:text", "Name:text", "Amount:number", "Day:date"}, {R"({"Region":"North"})"});
    stock = seed.dataset("Stock", {"Region:text", "Name:text", "Count:number", "Day:date"}, {R"({"Region":"North"})"});
    prices = seed.dataset("Prices", {"Region:text", "Day:date"}, {R"({"Region":"North"})"});
    world.engine_clock->advance(std::chrono::milliseconds(1500));
  }

  /// `method` of "/v1{path}?owner=7" as `who`, with a JSON body when one is given.
  core::test::HttpAnswer send(const std::string& method, const std::string& path, const std::string& body = "",
                              const Headers& who = RouteWorld::launch_key()) {
    return world.http(method, "/v1" + path + "?owner=7", body.empty() ? who : with_json(who), body);
  }

  /// PUT "/v1{collection}/{id}?owner=7" with `body` as `who`.
  core::test::HttpAnswer put(std::string_view collection, std::uint64_t id, const std::string& body,
                             const Headers& who = RouteWorld::launch_key()) {
    return send("PUT", fmt::format("{}/{}", collection, id), body, who);
  }

  /// The stored catalog as the engine reads it.
  core::Catalog catalog() {
    auto read = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? std::move(*read) : core::Catalog{};
  }
  /// The stored catalog in its written form (the racing writer's blanks left out).
  std::string catalog_text() { return core::write_catalog(catalog()); }
  /// The values of a catalog map, in their written form, ascending id.
  template <class Map>
  static std::string written_values(const Map& map) {
    core::json::Array out;
    for (const auto& [id, value] : map) out.push_back(core::json::write_json_value(value));
    return core::json::to_compact(core::json::Value(std::move(out)));
  }
  /// The stored catalog's connections and calculation entries, written.
  std::string stored_connections() { return written_values(catalog().connections); }
  std::string stored_calcs() { return written_values(catalog().summary_calcs); }
  /// Fills the access caches, so that the catalog reads a race counts are the change's own.
  void warm() { ASSERT_TRUE(world.run(world.state.access->cached_catalog(kWorkspace))); }

  /// Gives `dataset` the snapshot column "Day".
  void snapshot_by_day(std::uint64_t dataset) {
    auto saved = world.run(engine::update_dataset_schema(
        *world.state.engine, kWorkspace, dataset,
        [](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
          schema.rows.snapshot.emplace().field = "Day";
          return {};
        }));
    ASSERT_TRUE(saved) << saved.error().to_string();
  }

  /// Connection `id` from `from` to `to` matching `field` with itself, by user 3 now, stored as
  /// given (no rule checked).
  void store_connection(std::uint64_t id, std::uint64_t from, std::uint64_t to, core::ConnectionKind kind,
                        const std::string& field = "Region") {
    Seed(world).catalog([&](core::Catalog& c) {
      const core::UtcDateTime now = engine::utc_now(*world.state.engine);
      c.connections[id] = {id, from, to, kind, {{field, field}}, 3, now, now};
      c.next_connection_id = std::max(c.next_connection_id, id + 1);
    });
  }

  /// A calculation `name` with formula "1" on `primary` and `more`, saved by user 1; its id.
  std::uint64_t store_calc(const std::string& name, std::uint64_t primary, std::vector<std::uint64_t> more = {}) {
    engine::SummaryCalcInput input;
    input.name = name;
    input.formula = "1";
    input.primary_dataset_id = primary;
    input.dataset_ids = std::move(more);
    auto saved = world.run(engine::save_summary_calc(*world.state.engine, kWorkspace, 0, std::move(input), 1));
    EXPECT_TRUE(saved) << saved.error().to_string();
    return saved ? saved->summary_calc_id : 0;
  }
  /// The stored document of calculation `id`.
  [[nodiscard]] std::optional<std::string> calc_document(std::uint64_t id) const {
    return world.file(fmt::format("u7/summary-calcs/{}.json", id));
  }

  RouteWorld world;
  std::uint64_t sales = 0;
  std::uint64_t stock = 0;
  std::uint64_t prices = 0;
};

/// A connection's body.
inline std::string connection_body(std::uint64_t from, std::uint64_t to, std::string_view kind,
                                   std::string_view fields = R"([{"fromField":"Region","toField":"Region"}])") {
  return fmt::format(R"({{"kind":"{}","fromDatasetId":{},"toDatasetId":{},"fields":{}}})", kind, from, to, fields);
}

/// A calculation's body with the formula "SUM([Amount])"; `datasets` a JSON array text.
inline std::string calc_body(std::string_view name, std::uint64_t primary, std::string_view datasets = "[]") {
  return fmt::format(R"~({{"name":"{}","formula":"SUM([Amount])","primaryDatasetId":{},"datasetIds":{}}})~", name,
                     primary, datasets);
}

}  // namespace tabrix::api::test::workspace_items
