/*
 * Pins the exact JSON text of a query plan, member order included, by building a two-node tree
 * from the leaf up and comparing the whole string.
 */
#include "tabrix-query/select/run/plan_form.hpp"

#include <gtest/gtest.h>

namespace tabrix::query {
namespace {

TEST(PlanJson, MembersInOrderAndLeftOutWhenEmpty) {
  PlanNode scan = new_plan_node("Scan", "Sales AS s");
  scan.rows_out = 40;
  // Filled by position: the nullopt is the candidates, printed as null rather than dropped, then 2
  // of 9 chunks read, 200 rows parsed, 40 kept and manifest version 7.
  scan.scan = ScanStats{"Finance.Sales", {"Region =", "Id in 3 join keys"}, std::nullopt, 2, 9, 200, 40, 7};
  scan.notes = {"Index advice: an index on [Day] of Finance.Sales would let this read skip chunks (it read 9 of 9)"};
  PlanNode filter = new_plan_node("Filter", "WHERE across tables");
  filter.rows_in = 40;
  filter.rows_out = 3;
  // The scan is moved from here, so its fields must all be set before this.
  filter.children.push_back(std::move(scan));
  EXPECT_EQ(plan_json_text(filter),
            R"j({"op":"Filter","detail":"WHERE across tables","rowsIn":40,"rowsOut":3,"children":[)j"
            R"j({"op":"Scan","detail":"Sales AS s","rowsIn":null,"rowsOut":40,)j"
            R"j("scan":{"dataset":"Finance.Sales","indexes":["Region =","Id in 3 join keys"],"candidates":null,)j"
            R"j("chunksRead":2,"chunksTotal":9,"rowsParsed":200,"rowsOut":40,"manifestVersion":7},)j"
            R"j("notes":["Index advice: an index on [Day] of Finance.Sales would let this read skip chunks (it read 9 of 9)"]}]})j");
  // With nothing set, rowsIn stays as null and rowsOut as 0, while scan, notes and children
  // vanish.
  EXPECT_EQ(plan_json_text(new_plan_node("Top", "3")), R"({"op":"Top","detail":"3","rowsIn":null,"rowsOut":0})");
}

}  // namespace
}  // namespace tabrix::query
