// The fields a report uses, gathered from its visuals and printable layout, and the report value
// that the routes reading one report answer with.

#include "tabrix-core/report/field_use.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

const DatasetNameTable kNames{{"Sales", 1}, {"Stock", 2}};

std::string shown(const UsedFields& used) {
  std::string out;
  for (const auto& [id, fields] : used) {
    out += std::to_string(id) + ":";
    for (const std::string& f : fields) out += f + ",";
    out += " ";
  }
  return out;
}

std::string from_node(std::string_view node) {
  UsedFields used;
  collect_print_node_fields(test::parsed(node), kNames, used);
  return shown(used);
}

std::string from_visual(std::string_view visual) {
  UsedFields used;
  collect_visual_fields(test::parsed(visual), kNames, used);
  return shown(used);
}

TEST(FieldUse, PrintNodesAndVisuals) {
  const struct {
    std::string (*walk)(std::string_view);
    std::string_view json;
    std::string_view used;
  } cases[] = {
      // Only the text field names of a table node's groups count, and only for a known dataset.
      {from_node, R"({"kind":"table","datasetName":"Sales","groups":[{"fields":["Region",5,""]},{"fields":"x"},3]})",
       "1:Region, "},
      {from_node, R"({"kind":"table","datasetName":"Other","groups":[{"fields":["Region"]}]})", ""},
      // A table node's repeat and boxes are not read; its row filters and children are.
      {from_node,
       R"({"kind":"table","datasetName":"Sales","rowFilters":{"predicates":[{"field":"Year"},{"field":1}]},)"
       R"("repeat":{"datasetName":"Sales","groupBy":["Ignored"]},)"
       R"("boxes":[{"kind":"chart","visual":{"datasetName":"Sales","config":{"fields":{"dimension":{"field":"Ignored"}}}}}],)"
       R"("children":[{"kind":"table","datasetName":"Stock","groups":[{"fields":["Item"]}]}]})",
       "1:Year, 2:Item, "},
      // A repeat of an unknown dataset records nothing, but boxes and children are still walked;
      // no dataset passes down to them.
      {from_node,
       R"({"repeat":{"datasetName":"Gone","groupBy":["A"],"rowFilters":{"predicates":[{"field":"B"}]}},)"
       R"("boxes":[{"kind":"Chart","visual":{"datasetName":"Sales","config":{"fields":{"dimension":{"field":"No"}}}}},)"
       R"({"kind":"chart","visual":{"datasetName":"Sales","config":{"fields":{"dimension":{"field":"Yes"}}}}}],)"
       R"("children":[{"groups":[{"fields":["NotTable"]}]},{"repeat":{"datasetName":"Stock","groupBy":["Bin"],"rowFilters":{"predicates":[{"field":"Qty"}]}}}]})",
       "1:Yes, 2:Bin,Qty, "},
      {from_node, "[]", ""},
      {from_node, "{}", ""},
      {from_visual,
       R"({"datasetName":"Sales","visualType":5,"config":{"visualType":"slicer","fields":{"field":{"field":"Region"},)"
       R"("dimension":[{"field":"Year"},{"field":"Year"},{"other":1}],"rowDimension":7}}})",
       "1:Region,Year, "},
      {from_visual, R"({"datasetName":"Sales","visualType":"bar","config":{"fields":{"field":{"field":"Region"},"columnDimension":{"field":"C"}}}})",
       "1:C, "},
      {from_visual, R"({"datasetName":"Sales","config":{"fields":[{"field":"A"}]}})", ""},
      {from_visual, R"({"config":{"fields":{"dimension":{"field":"A"}}}})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.walk(c.json), c.used) << c.json;
}

TEST(FieldUse, ReportValueCarriesTheManifestThenTheDefinition) {
  ReportManifest manifest{8, 2, "Sales", {4}, {}, 9, test::utc(2024, 5, 1, 12), false};
  const json::Value definition = test::parsed(R"({"pages":[],"a":1})");
  const json::Value doc = report_document_to_value(manifest, definition);
  EXPECT_EQ(json::to_compact(doc),
            R"({"reportId":2,"version":8,"name":"Sales","datasetIds":[4],"savedBy":9,"savedAt":"2024-05-01T12:00:00Z",)"
            R"("deleted":false,"definition":{"pages":[],"a":1}})");
  EXPECT_EQ(doc.if_object()->size(), 8u);
  manifest.references = {DatasetRef{BindingHome::Web, 7, 11}};
  EXPECT_EQ(json::to_compact(report_document_to_value(manifest, json::Value())),
            R"({"reportId":2,"version":8,"name":"Sales","datasetIds":[4],"references":[{"home":"web","workspaceId":7,"datasetId":11}],)"
            R"("savedBy":9,"savedAt":"2024-05-01T12:00:00Z","deleted":false,"definition":null})");
}

}  // namespace
}  // namespace tabrix::core
