// The examples object of a dataset's description, keeping a repeated name's first place.
#include "records/dataset_examples.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/json/write.hpp"

namespace tabrix::api::dataset_examples_test {
namespace {

namespace json = core::json;

TEST(DatasetExamples, ExamplesKeepEachNameAtItsFirstPlaceWithItsLastTexts) {
  using Field = std::vector<std::string>;  // a field whose examples are these texts
  const auto collect = [](const Field& field) { return field; };
  const std::vector<std::pair<std::string, Field>> none;
  EXPECT_EQ(json::to_compact(json::Value(examples_object(std::span(none), collect))), "{}");
  const std::vector<std::pair<std::string, Field>> fields = {
      {"Region", {"North", "South"}}, {"Amount", {}}, {"Region", {"East"}}};
  EXPECT_EQ(json::to_compact(json::Value(examples_object(std::span(fields), collect))),
            R"({"Region":["East"],"Amount":[]})");
}

}  // namespace
}  // namespace tabrix::api::dataset_examples_test
