#pragma once
// The world of the row-access route tests: workspace 7 with dataset 5, "Sales" (Region, Amount),
// of four rows: North 1, South 2, South 3, East 4; requests to its row-access routes over real
// HTTP and its document read back from the store.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "routes/route_world.hpp"
#include "tabrix-engine/row_access/row_access_docs.hpp"

namespace tabrix::api::test {

struct RowAccessWorld {
  explicit RowAccessWorld(ServerSettings settings = route_world_settings()) : world(std::move(settings)) {
    Seed(world).catalog([](core::Catalog& c) { c.next_dataset_id = 5; });
    sales = Seed(world).dataset("Sales", {"Region", "Amount:number"},
                                {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})",
                                 R"({"Region":"South","Amount":3})", R"({"Region":"East","Amount":4})"});
    EXPECT_EQ(sales, 5u);
  }

  /// `method` on "/v1/datasets/{dataset}/row-access{rest}?owner=7", a body sent as JSON.
  core::test::HttpAnswer send(const std::string& method, std::string_view rest = "", std::string body = {},
                              const Headers& who = RouteWorld::launch_key(), std::uint64_t dataset = 5) {
    const Headers headers = body.empty() ? who : with_json(who);
    return world.http(method, fmt::format("/v1/datasets/{}/row-access{}?owner=7", dataset, rest), headers,
                      std::move(body));
  }

  /// The stored bytes of the document.
  [[nodiscard]] std::optional<std::string> stored() const { return world.file("u7/datasets/5/row-access.json"); }

  /// The document as the engine reads it (the empty one when none is stored).
  core::RowAccessDoc document() {
    auto read = world.run(engine::read_row_access_doc(world.state.engine->store(), 7, sales));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? read->doc : core::RowAccessDoc{};
  }

  /// A PUT body switching the rules on for Region with user `user` seeing `regions` (JSON texts
  /// separated by commas), edited from version `from`.
  static std::string rules_for(std::uint64_t user, std::string_view regions, std::uint64_t from) {
    return fmt::format(R"({{"enabled":true,"fieldNames":["Region"],"users":{{"{}":{{"Region":[{}]}}}},)"
                       R"("editedFromVersion":{}}})",
                       user, regions, from);
  }

  RouteWorld world;
  std::uint64_t sales = 0;
};

}  // namespace tabrix::api::test
