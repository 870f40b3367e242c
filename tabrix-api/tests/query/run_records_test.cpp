// How a run reports a bound statement: member order, nulls for what is absent, a column's source
// only when it has one, and the names the runner's records take in the report.
#include "query/run_records.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::query {
namespace {

using core::json::write_json_text;

TEST(BoundStatementForm, EveryMemberInOrder) {
  StatementBinding binding;
  binding.statement = 2;
  binding.canonical_text = "SELECT [Region], COUNT(*) AS [n] FROM [Sales] GROUP BY [Region]";
  binding.reads = {DatasetRead{"Sales", {"Region", "Amount"}, "Finance", 12},
                   DatasetRead{"Costs", {}, std::nullopt, 15}};
  binding.columns = {ResultColumn{"Region", ColumnOrigin{"Region", 12}, ValueKind::Text},
                     ResultColumn{"n", std::nullopt, ValueKind::Number},
                     ResultColumn{"When", std::nullopt, ValueKind::Date},
                     ResultColumn{"Flag", std::nullopt, ValueKind::Boolean},
                     ResultColumn{"Mixed", std::nullopt, ValueKind::Mixed}};
  binding.row_level = true;
  binding.indexes = {DatasetIndexes{{"Region"}, 12}};
  EXPECT_EQ(write_json_text(binding),
            R"({"statement":2,"canonicalText":"SELECT [Region], COUNT(*) AS [n] FROM [Sales] GROUP BY [Region]",)"
            R"("reads":[{"datasetId":12,"folder":"Finance","name":"Sales","fields":["Region","Amount"]},)"
            R"({"datasetId":15,"folder":null,"name":"Costs","fields":[]}],)"
            R"("columns":[{"name":"Region","type":"text","source":{"datasetId":12,"field":"Region"}},)"
            R"({"name":"n","type":"number"},{"name":"When","type":"date"},{"name":"Flag","type":"boolean"},)"
            R"({"name":"Mixed","type":"any"}],)"
            R"("rowLevel":true,"estimatedRows":null,"indexes":[{"datasetId":12,"fields":["Region"]}]})");

  binding.estimated_rows = 0;
  binding.reads.clear();
  binding.columns.clear();
  binding.indexes.clear();
  binding.row_level = false;
  // The value form holds the same members in the same order as the text.
  EXPECT_EQ(core::json::to_compact(core::json::write_json_value(binding)),
            R"({"statement":2,"canonicalText":"SELECT [Region], COUNT(*) AS [n] FROM [Sales] GROUP BY [Region]",)"
            R"("reads":[],"columns":[],"rowLevel":false,"estimatedRows":0,"indexes":[]})");
}

}  // namespace
}  // namespace tabrix::query
