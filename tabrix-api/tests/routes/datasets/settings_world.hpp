#pragma once
// The world of the dataset settings routes' tests: workspace 7 with dataset 5, "Sales", whose
// fields are Region (text), Amount (number), Email (text) and Day (date), holding two rows; the
// settings routes called over real HTTP, and what they store read back.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "routes/route_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"

namespace tabrix::api::test {

inline constexpr std::uint64_t kSettingsWorkspace = 7;
inline constexpr std::uint64_t kSettingsSales = 5;

/// `piece` `times` times over: texts at a limit counted in characters.
inline std::string repeated_text(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct SettingsWorld {
  SettingsWorld() {
    Seed(world).catalog([](core::Catalog& c) { c.next_dataset_id = kSettingsSales; });
    const std::uint64_t sales =
        Seed(world).dataset("Sales", {"Region:text", "Amount:number", "Email:text", "Day:date"},
                            {R"({"Region":"North","Amount":1,"Email":"ann@example.test","Day":"2030-01-02"})",
                             R"({"Region":"South","Amount":2,"Email":"bob@example.test","Day":"2030-01-03"})"});
    EXPECT_EQ(sales, kSettingsSales);
    world.engine_clock->advance(std::chrono::milliseconds(1500));
  }

  /// PUT "/v1/datasets/{dataset}/{setting}?owner=7" with `body` as JSON, over HTTP.
  core::test::HttpAnswer put(std::string_view setting, std::string body, const Headers& who = RouteWorld::launch_key(),
                             std::uint64_t dataset = kSettingsSales) {
    return world.http("PUT", fmt::format("/v1/datasets/{}/{}?owner=7", dataset, setting), with_json(who),
                      std::move(body));
  }

  /// The stored "schema.json" of `dataset`, as bytes.
  std::string schema_text(std::uint64_t dataset = kSettingsSales) {
    return world.file(fmt::format("u7/datasets/{}/schema.json", dataset)).value_or("");
  }

  /// The member `name` of the stored schema, as compact JSON; "absent" when it has none.
  std::string schema_member(std::string_view name, std::uint64_t dataset = kSettingsSales) {
    const auto parsed = core::json::parse_value(schema_text(dataset));
    const core::json::Object* schema = parsed ? parsed->if_object() : nullptr;
    const core::json::Value* member = schema == nullptr ? nullptr : schema->find(name);
    return member == nullptr ? "absent" : core::json::to_compact(*member);
  }

  std::string catalog_text() { return world.file("u7/catalog.json").value_or(""); }

  /// The catalog entry of `dataset` as the engine reads it.
  core::DatasetSummary entry(std::uint64_t dataset = kSettingsSales) {
    auto catalog = world.run(engine::load_catalog(*world.state.engine, kSettingsWorkspace));
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    if (!catalog || !catalog->datasets.contains(dataset)) return {};
    return catalog->datasets.at(dataset);
  }

  RouteWorld world;
};

}  // namespace tabrix::api::test
