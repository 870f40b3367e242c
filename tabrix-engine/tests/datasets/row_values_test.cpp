// Staged rows by position as objects keyed by column name.
#include "datasets/row_values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/write.hpp"

namespace tabrix::engine {
namespace {

std::vector<core::ScratchColumn> columns_named(std::vector<std::string> names) {
  std::vector<core::ScratchColumn> out;
  for (auto& name : names) out.push_back({std::move(name)});
  return out;
}

// Values at 5, 2 and 0 against three columns: 0 becomes zeta and 2 becomes alpha, while 5 has no
// column and is dropped. Position 1 has no value, so beta gets no key, whereas a value that is
// null keeps its key.
TEST(RowValuesObject, NamesFollowAscendingPositionsAndPositionsPastTheColumnsAreLeftOut) {
  struct Case {
    std::vector<std::pair<std::uint32_t, core::CellValue>> values;
    std::vector<std::string> columns;
    const char* object;
  } cases[] = {
      {{{5, "f"}, {2, 12.5}, {0, "a"}}, {"zeta", "beta", "alpha"}, R"({"zeta":"a","alpha":12.5})"},
      // Insertion order, never sorted by name.
      {{{1, nullptr}, {0, true}}, {"b", "a"}, R"({"b":true,"a":null})"},
      {{{3, "x"}}, {"a", "b"}, "{}"},
      {{}, {"a"}, "{}"},
      {{{0, core::CellValue(core::json::Array{1, "two"})}}, {"list"}, R"({"list":[1,"two"]})"},
  };
  for (const auto& c : cases) {
    core::FieldValues values;
    // Positions go in as the case lists them, so ascending output cannot come from the order of
    // insertion.
    for (const auto& [position, value] : c.values) values.insert_or_assign(position, value);
    const auto columns = columns_named(c.columns);
    // Comparing the text and not the object also checks the order of the keys.
    EXPECT_EQ(core::json::to_compact(core::json::Value(row_values_object(values, columns))), c.object);
  }
}

}  // namespace
}  // namespace tabrix::engine
