// Rewriting a copied report's definition: its own id, its datasets with their workspace, its
// summary calculations (mapped, or given fresh negative ids below every listed one) and the
// "summary:{id}" texts that name them, and nothing else.
#include "tabrix-engine/reports/support_copy_report.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::engine {
namespace {

constexpr std::uint64_t kWorkspace = 9;
constexpr std::uint64_t kReport = 77;

std::string rebound(const char* definition, const CopiedIds& datasets, const CopiedIds& calcs) {
  core::json::Value value = core::json::parse_value(definition).value();
  rebind_support_copy_report(value, kWorkspace, kReport, datasets, calcs);
  std::string out;
  core::json::write_compact(out, value);
  return out;
}

TEST(RebindSupportCopyReport, RewritesEveryIdTheDefinitionNames) {
  struct Case {
    const char* definition;
    CopiedIds datasets;
    CopiedIds calcs;
    const char* expected;
  } cases[] = {
      {"null", {}, {}, R"({"reportId":77})"},
      {R"({"name":"r","reportId":3})", {}, {}, R"({"name":"r","reportId":77})"},
      // Only whole ids above 0 are looked up; an unmapped one becomes 0, in the element and its
      // `dataset`; every element's own `reportId` follows the report.
      {R"({"datasets":[{"datasetId":5,"dataset":{"workspaceId":1,"datasetId":5,"x":1}},)"
       R"({"datasetId":6,"reportId":"r","dataset":{}},{"datasetId":"5","dataset":{"workspaceId":1}},)"
       R"({"datasetId":0,"reportId":null},{"datasetId":-4},{"datasetId":5.5},7,{"reportId":1},)"
       R"({"datasetId":5,"dataset":[1]}]})",
       {{5, 12}},
       {},
       R"({"datasets":[{"datasetId":12,"dataset":{"workspaceId":9,"datasetId":12,"x":1}},)"
       R"({"datasetId":0,"reportId":77,"dataset":{"workspaceId":9,"datasetId":0}},)"
       R"({"datasetId":"5","dataset":{"workspaceId":1}},{"datasetId":0,"reportId":77},{"datasetId":-4},)"
       R"({"datasetId":5.5},7,{"reportId":77},{"datasetId":12,"dataset":[1]}],"reportId":77})"},
      // 3 is mapped; 7 takes the first fresh id, the lowest listed (-2) less one; -2 stays. The
      // texts that name 3 or 7 whole follow them, anywhere but in member names.
      {R"({"summaryCalculations":[{"summaryCalcId":3},{"summaryCalcId":-2},{"summaryCalcId":7}],)"
       R"("layout":[{"value":"summary:3","summary:3":"summary:7"},["summary:-2","summary:3 total"]],)"
       R"("title":"summary:7"})",
       {},
       {{3, 40}},
       R"({"summaryCalculations":[{"summaryCalcId":40},{"summaryCalcId":-2},{"summaryCalcId":-3}],)"
       R"("layout":[{"value":"summary:40","summary:3":"summary:-3"},["summary:-2","summary:3 total"]],)"
       R"("title":"summary:-3","reportId":77})"},
      {R"({"summaryCalculations":[{"summaryCalcId":4},{"summaryCalcId":9}],"a":"summary:9"})",
       {},
       {},
       R"({"summaryCalculations":[{"summaryCalcId":-1},{"summaryCalcId":-2}],"a":"summary:-2","reportId":77})"},
      // Ids that are no whole number fitting 64 signed bits, 0 and non-objects are left alone and
      // do not lower the fresh ids.
      {R"({"summaryCalculations":[{"summaryCalcId":"3"},{"summaryCalcId":-1.5},{"summaryCalcId":0},)"
       R"({"summaryCalcId":9223372036854775808},"summary:5",{"summaryCalcId":5}],"t":"summary:0"})",
       {},
       {},
       R"({"summaryCalculations":[{"summaryCalcId":"3"},{"summaryCalcId":-1.5},{"summaryCalcId":0},)"
       R"({"summaryCalcId":9223372036854775808},"summary:-1",{"summaryCalcId":-1}],"t":"summary:0","reportId":77})"},
      // Below the lowest signed id there is no fresh one: the calculation keeps its id.
      {R"({"summaryCalculations":[{"summaryCalcId":-9223372036854775808},{"summaryCalcId":5}]})",
       {},
       {},
       R"({"summaryCalculations":[{"summaryCalcId":-9223372036854775808},{"summaryCalcId":5}],"reportId":77})"},
      // Anything but an object or null is no definition to rewrite.
      {R"(["summary:3"])", {}, {{3, 4}}, R"(["summary:3"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(rebound(c.definition, c.datasets, c.calcs), c.expected) << c.definition;
}

TEST(ReplaceTextsDeep, ReplacesWholeTextsOnlyAndLeavesOtherValues) {
  core::json::Value value =
      core::json::parse_value(R"({"a":"x","x":["x",1,true,null,{"x":"xx"},"y"],"b":{"c":[["x"]]}})").value();
  replace_texts_deep(value, {});
  replace_texts_deep(value, TextReplacements{{"x", "z"}, {"y", "x"}, {"1", "2"}});
  std::string out;
  core::json::write_compact(out, value);
  // One pass: a replacement is not looked up again.
  EXPECT_EQ(out, R"({"a":"z","x":["z",1,true,null,{"x":"xx"},"x"],"b":{"c":[["z"]]}})");

  core::json::Value text("x");
  replace_texts_deep(text, TextReplacements{{"x", "summary:-3"}});
  EXPECT_EQ(text, core::json::Value("summary:-3"));
}

}  // namespace
}  // namespace tabrix::engine
