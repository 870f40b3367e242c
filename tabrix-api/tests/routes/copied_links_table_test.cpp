// Which summary calculations go with a support copy: those whose primary dataset and every listed
// dataset were copied, in their order, unchanged; a calculation listing no datasets goes only when
// its primary dataset was copied, and with nothing copied none goes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tabrix-engine/datasets/support_copy.hpp"

namespace tabrix::api::copied_links_table_test {
namespace {

core::SummaryCalcSummary copied_links_calc(std::uint64_t id, std::uint64_t primary, std::vector<std::uint64_t> datasets) {
  core::SummaryCalcSummary calc;
  calc.summary_calc_id = id;
  calc.name = "calc " + std::to_string(id);
  calc.formula = "sum([Amount])";
  calc.primary_dataset_id = primary;
  calc.dataset_ids = std::move(datasets);
  return calc;
}

TEST(CopiedLinksTable, SummaryCalculationsThatGoWithASupportCopy) {
  const std::vector<core::SummaryCalcSummary> calcs = {
      copied_links_calc(1, 1, {1, 2}),  // over copied datasets
      copied_links_calc(2, 1, {1, 3}),  // one listed dataset stays behind
      copied_links_calc(3, 1, {}),      // no list, its primary copied
      copied_links_calc(4, 3, {}),      // no list, its primary left behind
      copied_links_calc(5, 3, {1, 2}),  // listed ones copied, the primary not
      copied_links_calc(6, 2, {2, 2}),  // a dataset listed twice
  };
  struct Case {
    const char* what;
    engine::CopiedIds copies;  // source id to the copy's id
    std::vector<std::uint64_t> kept;
  };
  const std::vector<Case> cases = {
      {"datasets 1 and 2 copied", {{1, 10}, {2, 11}}, {1, 3, 6}},
      {"datasets 1, 2 and 3 copied", {{1, 10}, {2, 11}, {3, 12}}, {1, 2, 3, 4, 5, 6}},
      {"dataset 3 alone", {{3, 12}}, {4}},
      {"nothing copied", {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<core::SummaryCalcSummary> kept = engine::support_copy_summary_calcs(calcs, c.copies);
    std::vector<std::uint64_t> ids;
    for (const core::SummaryCalcSummary& calc : kept) {
      ids.push_back(calc.summary_calc_id);
      EXPECT_EQ(calc, calcs[calc.summary_calc_id - 1]) << c.what << ": taken along unchanged";
    }
    EXPECT_EQ(ids, c.kept) << c.what;
  }
}

}  // namespace
}  // namespace tabrix::api::copied_links_table_test
