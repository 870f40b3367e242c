// Formulas from text to value: parsed, checked against a small set of datasets and evaluated over
// in-memory rows. The function table's own help examples serve as a table of cases.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eval_fixture.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-formula/check.hpp"
#include "tabrix-formula/eval.hpp"
#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/js.hpp"

namespace tabrix::formula {
namespace {

using test::describe_value;
using test::FakeCell;
using test::FakeData;
using test::FakeRow;
using test::FakeRowContext;

// The current dataset Sales, its child Orders and its parent Customers.
class EndToEndCheckContext final : public CheckContext {
 public:
  std::string dataset_name() const override { return "Sales"; }
  std::optional<std::vector<CheckField>> dataset_fields(std::string_view dataset) const override {
    auto it = datasets_.find(std::string(dataset));
    if (it == datasets_.end()) return std::nullopt;
    return it->second.first;
  }
  DatasetRelation dataset_relation(std::string_view dataset) const override {
    auto it = datasets_.find(std::string(dataset));
    return it == datasets_.end() ? DatasetRelation::NotConnected : it->second.second;
  }
  std::vector<SummaryCalcDef> summary_calculations() const override { return {}; }
  std::optional<std::uint64_t> column_slot(std::string_view, std::string_view) const override { return std::nullopt; }

 private:
  std::map<std::string, std::pair<std::vector<CheckField>, DatasetRelation>> datasets_{
      {"Sales",
       {{{"Qty", FormulaType::Number},
         {"Sales", FormulaType::Number},
         {"Days", FormulaType::Number},
         {"X", FormulaType::Number},
         {"Flag", FormulaType::Boolean},
         {"Region", FormulaType::Text},
         {"Created", FormulaType::Date},
         {"Ordered", FormulaType::Date},
         {"Shipped", FormulaType::Date}},
        DatasetRelation::Matched}},
      {"Orders", {{{"Qty", FormulaType::Number}}, DatasetRelation::Child}},
      {"Customers", {{{"Rate", FormulaType::Number}}, DatasetRelation::Parent}},
  };
};

CompiledNode e2e_checked(std::string_view formula, bool summary_mode) {
  CheckResult checked = check_formula(formula, EndToEndCheckContext(), summary_mode);
  for (const FormulaError& e : checked.errors) ADD_FAILURE() << formula << ": " << e.message;
  return std::move(checked.node);
}

// ---- the help examples --------------------------------------------------------------------------

// A help example's result as a reader would take it: a quoted text, TRUE or FALSE, "blank", a date
// YYYY-MM-DD (the date-time text at midnight) or a number. None for a sentence.
std::optional<FormulaValue> e2e_concrete(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return FormulaValue::text(std::string(text.substr(1, text.size() - 2)));
  }
  if (text == "TRUE" || text == "FALSE") return FormulaValue::boolean(text == "TRUE");
  if (text == "blank") return FormulaValue::blank();
  if (text.size() == 10 && text[4] == '-' && text[7] == '-') return FormulaValue::text(std::string(text) + "T00:00:00");
  if (text.empty() || text.find(' ') != std::string_view::npos) return std::nullopt;
  const double x = js_string_to_number(text);
  if (std::isnan(x)) return std::nullopt;
  return FormulaValue::number(x);
}

// A result stated over rows, "<result> when [Field] is a, b and c": the field and its values.
struct E2eRows {
  FormulaValue result;
  std::string field;
  std::vector<FakeCell> cells;
};

std::optional<E2eRows> e2e_over_rows(std::string_view text) {
  const std::size_t when = text.find(" when [");
  const std::size_t is = text.find("] is ");
  if (when == std::string_view::npos || is == std::string_view::npos || is < when) return std::nullopt;
  auto result = e2e_concrete(text.substr(0, when));
  if (!result) return std::nullopt;
  E2eRows rows{*result, std::string(text.substr(when + 7, is - when - 7)), {}};
  std::string list(text.substr(is + 5));
  if (std::size_t last = list.rfind(" and "); last != std::string::npos) list.replace(last, 5, ", ");
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(", ", start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    const double x = js_string_to_number(item);
    rows.cells.push_back(std::isnan(x) ? FakeCell(item) : FakeCell(x));
    start = end + 2;
  }
  return rows;
}

TEST(FormulaEndToEnd, EveryConcreteHelpExampleEvaluatesToItsResult) {
  // Examples without one result of their own: TODAY and NOW read the clock; COUNT and COUNTROWS
  // describe their rows in words; PERCENTILE names no result; the across-rows functions give one
  // value per month or category of a list. Every other example must read as a case.
  const std::vector<std::string_view> skipped = {"TODAY", "NOW",      "COUNT", "COUNTROWS", "PERCENTILE",
                                                 "RUNNINGTOTAL", "PREVIOUS", "RANK",  "PERCENTOFTOTAL"};
  for (const FunctionSpec& spec : function_table()) {
    if (spec.example.empty()) continue;
    if (std::find(skipped.begin(), skipped.end(), spec.name) != skipped.end()) continue;
    SCOPED_TRACE(std::string(spec.example) + " -> " + std::string(spec.example_result));
    FakeData data;
    if (auto expected = e2e_concrete(spec.example_result)) {
      const CompiledNode node = e2e_checked(spec.example, false);
      EXPECT_EQ(describe_value(evaluate_formula(node, FakeRowContext(data, {}))), describe_value(*expected));
    } else if (auto rows = e2e_over_rows(spec.example_result)) {
      // A summary totals one row per value; a row function reads its one row.
      const bool summary = spec.kind == FunctionKind::Summary;
      for (const FakeCell& cell : rows->cells) data.rows.push_back({{rows->field, cell}});
      ASSERT_TRUE(summary || data.rows.size() == 1);
      const CompiledNode node = e2e_checked(spec.example, summary);
      const FakeRow current = summary ? FakeRow{} : data.rows[0];
      EXPECT_EQ(describe_value(evaluate_formula(node, FakeRowContext(data, current))), describe_value(rows->result));
    } else {
      ADD_FAILURE() << spec.name << ": the example's result reads as no case";
    }
  }
}

// ---- branches not taken -------------------------------------------------------------------------

// Neither a field nor a total in a branch that is not taken is read.
TEST(FormulaEndToEnd, BranchesNotTakenAreNeverEvaluated) {
  struct Case {
    std::string formula;
    std::string expected;
    std::vector<std::string> reads;
  };
  const Case cases[] = {
      {"IF(TRUE(), 1, [X])", "number 1", {}},
      {"IF(FALSE(), [X])", "blank", {}},
      {"IF([Flag], SUM(Orders[Qty]), [X] + 1)", "number 6", {"Flag"}},
      {"IF(NOT([Flag]), SUM(Orders[Qty]), [X] + 1)", "number 8", {"Flag", "X"}},
      {"CASE(7 > 10, [X], 7 > 5, \"Medium\", [X])", "text 'Medium'", {}},
      {"CASE(1 > 2, [X], [Region])", "text 'East'", {"Region"}},
      {"SWITCH(\"B\", \"A\", [X], \"B\", 2, [X])", "number 2", {}},
      {"SWITCH([Region], [X], 1, \"east\", 2, SUM(Orders[Qty]))", "number 2", {"Region", "X"}},
      {"COALESCE(\"a\", [X], SUM(Orders[Qty]))", "text 'a'", {}},
      {"IFNULL(0, [X])", "number 0", {}},
      {"AND(FALSE(), [X])", "FALSE", {}},
      {"OR(TRUE(), [X], SUM(Orders[Qty]) > 0)", "TRUE", {}},
      {"1 > 2 AND [X] > 0", "FALSE", {}},
      {"1 < 2 OR [X] > 0", "TRUE", {}},
      {"\"abc\" + [X]", "blank", {}},
      {"BLANK() * SUM(Orders[Qty])", "blank", {}},
  };
  for (const Case& c : cases) {
    FakeData data;
    data.children["Orders"] = {{{"Qty", 1.0}}, {{"Qty", 5.0}}};
    const FakeRow row{{"X", 7.0}, {"Flag", true}, {"Region", std::string("East")}};
    const FormulaValue got = evaluate_formula(e2e_checked(c.formula, false), FakeRowContext(data, row));
    EXPECT_EQ(describe_value(got), c.expected) << c.formula;
    // Orders' rows read "Qty" only when the total was taken.
    std::vector<std::string> own_reads;
    for (const std::string& r : data.reads)
      if (r != "Qty") own_reads.push_back(r);
    EXPECT_EQ(own_reads, c.reads) << c.formula;
    const bool total_taken = c.expected == "number 6";
    EXPECT_EQ(std::count(data.reads.begin(), data.reads.end(), "Qty") > 0, total_taken) << c.formula;
  }
}

// ---- linked datasets and long chains ------------------------------------------------------------

TEST(FormulaEndToEnd, LinkedDatasetsThroughTheChecker) {
  FakeData data;
  data.children["Orders"] = {{{"Qty", 2.0}}, {{"Qty", std::string("3")}}, {{"Qty", std::string("n/a")}}};
  const FakeRow row{{"X", 10.0}};
  const FakeRow parent{{"Rate", 0.5}};
  struct Case {
    std::string formula;
    bool has_row;
    std::string expected;
  };
  const Case cases[] = {
      {"SUM(Orders[Qty] * [X])", true, "number 50"},
      {"COUNT(Orders[Qty])", true, "number 2"},
      {"Customers[Rate] * [X]", true, "number 5"},
      {"Customers[Rate] * [X]", false, "blank"},
      {"SUM(Orders[Qty])", false, "number 0"},
  };
  for (const Case& c : cases) {
    const FormulaValue got = evaluate_formula(e2e_checked(c.formula, false), FakeRowContext(data, row, c.has_row, parent));
    EXPECT_EQ(describe_value(got), c.expected) << c.formula << (c.has_row ? "" : " without a row");
  }
}

TEST(FormulaEndToEnd, AChainAsLongAsTheParserTakes) {
  std::string formula = "[X]";
  for (int i = 0; i < 100000; ++i) formula += "+1";
  FakeData data;
  const FakeRow row{{"X", 2.0}};
  EXPECT_EQ(describe_value(evaluate_formula(e2e_checked(formula, false), FakeRowContext(data, row))), "number 100002");
}

}  // namespace
}  // namespace tabrix::formula
