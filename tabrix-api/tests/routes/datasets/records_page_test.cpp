// The records read step over the application's state on a file store: the read it opens, then one
// page of it; the opening's refusal is the answer without a page query, and a refused page query
// answers as the engine error table says.
#include <gtest/gtest.h>

#include <string>

#include "routes/datasets/records_page.hpp"
#include "routes/route_world.hpp"

namespace tabrix::api::records_page_test {
namespace {

using test::RouteWorld;
using test::Seed;

TEST(ReadRecordsPage, OpensThenReadsOnePageOrAnswersTheFirstRefusal) {
  RouteWorld world;
  const std::uint64_t sales = Seed(world).dataset(
      "Sales", {"Region", "Amount:number"},
      {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})", R"({"Region":"North","Amount":3})"});
  const auto read = [&](std::uint64_t dataset, RecordsPageParams params) -> std::string {
    const RecordsReadTarget target{engine::ReadScope::for_request(), std::nullopt, std::nullopt, 7, dataset};
    auto got = world.run(read_records_page(world.state, target, params));
    if (!got) return std::to_string(got.error().status) + " " + std::string(got.error().code) + " " + got.error().message;
    std::string out = "v" + std::to_string(got->page.manifest_version) + " view v" +
                      std::to_string(got->read.view->manifest->version) + ":";
    for (const core::Record& row : got->page.rows) out += " " + std::to_string(row.record_id);
    return out + (got->page.next_cursor ? " next " + std::to_string(*got->page.next_cursor) : " end");
  };
  EXPECT_EQ(read(sales, {}), "v2 view v2: 1 2 3 end");
  EXPECT_EQ(read(sales, {core::AllRows{}, 1, 1, std::nullopt}), "v2 view v2: 2 next 2");
  EXPECT_EQ(read(sales, {core::AllRows{}, 0, 5, engine::FieldValues{{"Region", {"North"}}}}), "v2 view v2: 1 3 end");
  EXPECT_EQ(read(sales, {core::NoRows{}, 0, 5, std::nullopt}), "v2 view v2: end");
  EXPECT_EQ(read(sales, {core::AllRows{}, 0, 5, engine::FieldValues{{"Nope", {"x"}}}}),
            "400 invalid invalid: unknown field 'Nope'");
  const int before = world.reads();
  EXPECT_EQ(read(99, {}), "404 notFound not found: dataset 99");
  EXPECT_GT(world.reads(), before);
}

}  // namespace
}  // namespace tabrix::api::records_page_test
