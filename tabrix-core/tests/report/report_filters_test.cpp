// The filter fields of a whole report definition: which places count, which shapes do not, and
// which dataset a name stands for.

#include <gtest/gtest.h>

#include <string_view>

#include "tabrix-core/report/field_use.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace report_filters_test {

// "S" is dataset 3, "T" dataset 5 in every definition that starts with it.
#define REPORT_FILTERS_NAMES R"("datasets":[{"datasetName":"S","datasetId":3},{"datasetName":"T","datasetId":5}])"

// One definition and the filter fields it must yield. Rows are independent of each other, so a new
// place or shape gets its own row.
struct Case {
  // Printed when the row fails, in place of the long definition.
  std::string_view name;
  // Full JSON text. The names macro supplies one member without braces, which is why rows using it
  // open with a separate "{" literal and continue with a comma.
  std::string_view definition;
  // Field names grouped by dataset id, not by dataset name. An empty value means that nothing was
  // collected; no row expects an error, since shapes that do not fit are passed over.
  UsedFields expected;
};

// Names resolve through the definition's own "datasets" list. An id must be written as a whole
// number above 0, so 3.0 and 3e0 are dropped although they equal 3. Two entries named "S" with ids
// 4 and 9 give 9. Names and fields are matched exactly: " S" and "s" are not "S", while " Region "
// and "Region" are two fields. A visual's own type goes before the one in its config, so "bar"
// outside hides "slicer" inside and the "field" binding is left out.
const Case kCases[] = {
    {"not an object", R"([{"datasets":[{"datasetName":"S","datasetId":3}]}])", {}},
    {"no name table",
     R"({"pages":[{"filters":[{"datasetName":"S","fieldName":"A"}]}],)"
     R"("parameters":[{"appliesTo":[{"kind":"rows","datasetName":"S","field":"B"}]}]})",
     {}},
    {"a dataset the table lacks", "{" REPORT_FILTERS_NAMES R"(,"pages":[{"filters":[{"datasetName":"U","fieldName":"A"}]}]})", {}},
    {"the last of equal names wins",
     R"({"datasets":[{"datasetName":"S","datasetId":4},{"datasetName":"S","datasetId":9}],)"
     R"("pages":[{"filters":[{"datasetName":"S","fieldName":"A"}]}]})",
     {{9, {"A"}}}},
    {"ids that are no plain whole number above 0",
     R"({"datasets":[{"datasetName":"Z","datasetId":0},{"datasetName":"F","datasetId":3.0},)"
     R"({"datasetName":"N","datasetId":-3},{"datasetName":"X","datasetId":"3"},{"datasetName":"M"},)"
     R"({"datasetId":6},7,{"datasetName":"E","datasetId":3e0},{"datasetName":"S","datasetId":3}],)"
     R"("pages":[{"filters":[{"datasetName":"Z","fieldName":"A"},{"datasetName":"F","fieldName":"A"},)"
     R"({"datasetName":"N","fieldName":"A"},{"datasetName":"X","fieldName":"A"},{"datasetName":"M","fieldName":"A"},)"
     R"({"datasetName":"E","fieldName":"A"},{"datasetName":"S","fieldName":"B"}]}]})",
     {{3, {"B"}}}},
    {"empty and non-text fields; spaces and case kept",
     "{" REPORT_FILTERS_NAMES R"(,"pages":[{"filters":[{"datasetName":"S","fieldName":""},{"datasetName":"S","fieldName":4},)"
     R"({"datasetName":"S","fieldName":" Region "},{"datasetName":"S","fieldName":"Region"},)"
     R"({"datasetName":" S","fieldName":"X"},{"datasetName":"s","fieldName":"Y"}]}]})",
     {{3, {" Region ", "Region"}}}},
    {"page and visual filters name the field by fieldName only",
     "{" REPORT_FILTERS_NAMES R"(,"pages":[{"filters":[{"datasetName":"S","field":"No"},{"datasetName":"S","fieldName":"P"}],)"
     R"("visuals":[{"filters":[{"datasetName":"T","fieldName":"V"}]},)"
     R"({"datasetName":"S","config":[],"filters":[{"datasetName":"S","fieldName":"W"}]}]},)"
     R"({"filters":{"datasetName":"S","fieldName":"NotAList"}}]})",
     {{3, {"P", "W"}}, {5, {"V"}}}},
    {"a slicer's field binding counts, a table's does not",
     "{" REPORT_FILTERS_NAMES R"(,"pages":[{"visuals":[)"
     R"({"datasetName":"S","visualType":"slicer","config":{"fields":{"field":{"field":"Sliced"}}}},)"
     R"({"datasetName":"T","visualType":"table","config":{"fields":{"field":{"field":"Shown"},)"
     R"("dimension":[{"field":"D1"},{"field":"D2"}],"rowDimension":{"field":"R"},"columnDimension":{"field":"C"}}}}]}]})",
     {{3, {"Sliced"}}, {5, {"C", "D1", "D2", "R"}}}},
    {"a visual type read from the config",
     "{" REPORT_FILTERS_NAMES R"(,"pages":[{"visuals":[{"datasetName":"S","config":{"visualType":"slicer","fields":{"field":[{"field":"F"}]}}},)"
     R"({"datasetName":"T","visualType":"bar","config":{"visualType":"slicer","fields":{"field":{"field":"No"}}}}]}]})",
     {{3, {"F"}}}},
    {"parameters: rows targets and dataset values",
     "{" REPORT_FILTERS_NAMES R"(,"parameters":[)"
     R"({"appliesTo":[{"kind":"rows","datasetName":"S","field":"Limited"},{"kind":"columns","datasetName":"S","field":"Col"}],)"
     R"("available":{"kind":"dataset","datasetName":"T","field":"Value","filterBy":{"field":"By"}}},)"
     R"({"available":{"kind":"list","datasetName":"T","field":"Listed","filterBy":{"field":"ListBy"}}},)"
     R"({"available":{"kind":"dataset","datasetName":"T","field":"Alone","filterBy":"Text"}},)"
     R"({"appliesTo":{"kind":"rows","datasetName":"S","field":"NotAList"}}]})",
     {{3, {"Limited"}}, {5, {"Alone", "By", "Value"}}}},
    {"print tables and bands; row filters are an object of predicates",
     "{" REPORT_FILTERS_NAMES R"(,"print":{"header":{"kind":"table","datasetName":"S","groups":[{"fields":["G",1]}],)"
     R"("rowFilters":{"predicates":[{"field":"P"},{"field":""}]}},)"
     R"("footer":{"repeat":{"datasetName":"T","groupBy":["By"],"rowFilters":[{"field":"ListedNot"}]},)"
     R"("boxes":[{"kind":"text","visual":{"datasetName":"T","config":{"fields":{"dimension":{"field":"TextBox"}}}}},)"
     R"({"kind":"chart"},{"kind":"chart","visual":{"datasetName":"T","config":{"fields":{"dimension":{"field":"Chart"}}}}}]},)"
     R"("body":[{"kind":"table","datasetName":"S","rowFilters":[{"field":"ListedNot"}]}]}})",
     {{3, {"G", "P"}}, {5, {"By", "Chart"}}}},
    {"a header that is an array; body items three levels down",
     "{" REPORT_FILTERS_NAMES R"(,"print":{"header":[{"kind":"table","datasetName":"S","groups":[{"fields":["No"]}]}],)"
     R"("body":[{"children":[{"kind":"table","children":[{"children":[)"
     R"({"kind":"table","datasetName":"S","groups":[{"fields":["Deep"]}]}]}]}]}]}})",
     {{3, {"Deep"}}}},
    {"print that is no object", "{" REPORT_FILTERS_NAMES R"(,"print":[{"kind":"table","datasetName":"S","groups":[{"fields":["No"]}]}]})",
     {}},
    {"one field from many places, in byte order",
     "{" REPORT_FILTERS_NAMES R"(,"parameters":[{"appliesTo":[{"kind":"rows","datasetName":"S","field":"region"}]}],)"
     R"("pages":[{"filters":[{"datasetName":"S","fieldName":"Region"}],)"
     R"("visuals":[{"datasetName":"S","config":{"fields":{"dimension":{"field":"region"}}}}]}],)"
     R"("print":{"body":[{"kind":"table","datasetName":"S","groups":[{"fields":["Region","_x"]}]}]}})",
     {{3, {"Region", "_x", "region"}}}},
};

#undef REPORT_FILTERS_NAMES

// Several rows pair a shape that counts with a close one that does not. Page filters use
// "fieldName" and parameters use "field"; a "rows" target counts and a "columns" target does not;
// row filters are read from an object's "predicates" but not from a bare list. A "filterBy" that
// is plain text adds nothing, yet the field beside it is still taken.
TEST(ReportFilters, EachPlaceAndShapeOfADefinition) {
  // The comparison covers the merged result. In the last row "region" comes from a parameter and a
  // visual, and "Region" from a page filter and a print table, yet each appears once. Byte order
  // puts "R" before "_" and "_" before "r", which gives Region, _x, region.
  for (const Case& c : kCases) EXPECT_EQ(collect_report_filters(test::parsed(c.definition)), c.expected) << c.name;
}

}  // namespace report_filters_test
}  // namespace tabrix::core
