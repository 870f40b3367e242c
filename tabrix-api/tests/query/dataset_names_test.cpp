// Which datasets of a catalog a name in a script can mean: ASCII letters without case, every other
// byte exactly, never a deleted entry or id 0, and only what an Ask scope lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/dataset_tables.hpp"

namespace tabrix::api {
namespace {

core::DatasetSummary summary(std::uint64_t id, std::string name, bool deleted = false) {
  core::DatasetSummary s;
  s.dataset_id = id;
  s.name = std::move(name);
  s.deleted = deleted;
  return s;
}

TEST(DatasetsWithName, AsciiCaseOnlyAndNeverDeleted) {
  core::Catalog catalog;
  for (core::DatasetSummary s : {summary(1, "sales"), summary(2, "Sales "), summary(3, "SALÉS"), summary(4, "salés"),
                                 summary(5, "Sales", true), summary(0, "Sales"), summary(7, "SALES"), summary(8, "Costs")}) {
    // The entry under key 6 is a damaged one that names dataset 0.
    catalog.datasets.insert_or_assign(s.dataset_id == 0 ? 6 : s.dataset_id, s);
  }
  const auto ask_of = [](std::vector<std::uint64_t> ids) {
    core::AskScope ask;
    for (std::uint64_t id : ids) ask.datasets[id] = {};
    return std::optional<core::AskScope>(ask);
  };
  struct Case {
    const char* name;
    std::optional<core::AskScope> ask;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {"Sales", std::nullopt, {1, 7}},
      {"sALES", std::nullopt, {1, 7}},
      {"Sales ", std::nullopt, {2}},
      {"Salés", std::nullopt, {4}},  // É and é are not ASCII letters
      {"SALÉS", std::nullopt, {3}},
      {"Sale", std::nullopt, {}},
      {"", std::nullopt, {}},
      {"Sales", ask_of({7, 8}), {7}},
      {"Sales", ask_of({}), {}},
      {"Sales", ask_of({5}), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datasets_with_name(catalog, c.name, c.ask), c.ids) << c.name;
  }
}

}  // namespace
}  // namespace tabrix::api
