// Where an index's postings are stored: "gen{generation}/index/{filter}/{index generation}/
// postings.bin" in plain decimal, relative to the dataset's folder; and what an import over
// POST /v1/datasets/{id}/import records for each of the schema's indexes: its file at index
// generation 1 of the new generation, in the schema's order, the file there in the store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::api::index_postings_table_test {
namespace {

using test::route_answers::shown;
using test::RouteWorld;
using test::Seed;

TEST(IndexPostingsTable, ThePathOfAnIndexsPostings) {
  constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint32_t generation, filter, index_generation;
    const char* path;
  };
  const Case cases[] = {
      {12, 3, 2, "gen12/index/3/2/postings.bin"},
      {7, 5, 1, "gen7/index/5/1/postings.bin"},
      {0, 0, 0, "gen0/index/0/0/postings.bin"},
      {10, 100, 1000, "gen10/index/100/1000/postings.bin"},
      {kMost, kMost, kMost, "gen4294967295/index/4294967295/4294967295/postings.bin"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine::index_file_path(c.generation, c.filter, c.index_generation), c.path) << c.path;
}

TEST(IndexPostingsTable, AnImportWritesEachIndexAtIndexGenerationOne) {
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t dataset = seed.dataset("Sales", {"Region", "Amount:number", "Day:date"});
  auto edited = world.run(engine::update_dataset_schema(
      *world.state.engine, 7, dataset, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
        // Filter ids out of order and apart, so that a path made from a position would show.
        for (const auto& [filter, field] : {std::pair{5u, 0u}, std::pair{3u, 2u}}) {
          core::FilterDef index;
          index.filter_id = filter;
          index.field_id = s.fields[field].field_id;
          index.value_type = s.fields[field].type;
          s.filters.push_back(index);
        }
        return {};
      }));
  ASSERT_TRUE(edited) << edited.error().to_string();

  for (const char* import_id : {"first", "second"}) {
    const auto imported =
        world.http("POST", fmt::format("/v1/datasets/{}/import?owner=7&importId={}", dataset, import_id),
                   {{"authorization", "Bearer " + std::string(test::kLaunchKey)}, {"content-type", "application/x-ndjson"}},
                   "{\"Region\":\"North\",\"Amount\":3,\"Day\":\"2024-03-05\"}\n{\"Region\":\"South\",\"Amount\":5}\n");
    ASSERT_EQ(imported.status, 200) << shown(imported);
    auto manifest = world.run(engine::current_manifest(*world.state.engine, 7, dataset, std::nullopt));
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    std::vector<std::string> paths;
    for (const core::IndexRef& ref : manifest->indexes) {
      paths.push_back(ref.path);
      EXPECT_EQ(ref.index_generation, 1u) << import_id;
      EXPECT_TRUE(world.file(engine::dataset_subpath(7, dataset, ref.path))) << ref.path;
    }
    const std::uint32_t g = manifest->generation;
    EXPECT_EQ(paths, (std::vector<std::string>{fmt::format("gen{}/index/5/1/postings.bin", g),
                                               fmt::format("gen{}/index/3/1/postings.bin", g)}))
        << import_id;
  }
}

}  // namespace
}  // namespace tabrix::api::index_postings_table_test
