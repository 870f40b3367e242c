// Row-access values grouped by their stored form, as a table of rules.
#include "access/row_access_value_forms.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tabrix::api::row_access_value_forms_test {
namespace {

// Runs row_access_value_forms over a schema of three fields and compares the whole result, a map
// from field to stored form to the spellings that differ from that form. The restricting entries
// decide which fields count, and the rules supply the values that are trimmed and grouped.
TEST(RowAccessValueForms, GroupsRestrictedFieldsValuesByTheirStoredForm) {
  core::DatasetSchema schema;
  schema.fields = {{1, "Region", core::FieldType::Text}, {2, "When", core::FieldType::Date},
                   {3, "Amount", core::FieldType::Number}};
  // Ghost is a rule field that the schema lacks, and the table's Other is in neither list, so both
  // reasons for passing over a field are covered.
  const std::vector<std::string> rule_fields = {"Region", "When", "Amount", "Ghost"};
  const std::string bom_north = "\xEF\xBB\xBFNorth";  // U+FEFF is not White_Space: the form drops it
  struct Case {
    const char* name;
    std::vector<core::RowAccessEntry> restricting;
    std::vector<core::RowAccessEntry> rules;
    RowAccessValueForms forms;
  };
  // A value other than * is enough to restrict a field, whatever it says: x is not even a date.
  const core::RowAccessEntry restrict_all = {{"Region", {"North"}}, {"When", {"x"}}, {"Amount", {"1"}}};
  // The date moves from 10:00 at +02:00 back two hours to 08:00Z, and bom_north is expected twice
  // because repeats are kept.
  const Case cases[] = {
      {"values already in their form add nothing",
       {restrict_all},
       {{{"Region", {" North ", "North", "*", " * ", "  "}}, {"Amount", {" 7 "}}}},
       {}},
      {"a differing form gathers its trimmed spellings in the order met, across rules",
       {restrict_all},
       {{{"Region", {" " + bom_north + " "}}, {"When", {" 2024-05-01T10:00:00+02:00"}}},
        {{"Region", {bom_north, "North"}}}},
       {{"Region", {{"North", {bom_north, bom_north}}}},
        {"When", {{"2024-05-01T08:00:00Z", {"2024-05-01T10:00:00+02:00"}}}}}},
      {"a field only ever given All values, or not given, is not restricted",
       {{{"Region", {"*"}}}, {{"Amount", {"1"}}}},
       {{{"Region", {bom_north}}, {"When", {"2024-05-01T10:00:00+02:00"}}}},
       {}},
      {"fields outside the rule fields, and rule fields outside the dataset, are not looked at",
       {{{"Other", {"a"}}, {"Ghost", {"b"}}, {"Region", {"South"}}}},
       {{{"Other", {bom_north}}, {"Ghost", {bom_north}}, {"Region", {bom_north}}}},
       {{"Region", {{"North", {bom_north}}}}}},
      {"no rules", {restrict_all}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_access_value_forms(schema, rule_fields, c.restricting, c.rules), c.forms);
  }
}

}  // namespace
}  // namespace tabrix::api::row_access_value_forms_test
